// Start-up of programs built with LibTorch: its networks serve mode
// "tcnn_cuda" for reading and for training from the plugin beside the
// program, opened the first time such a path asks. Without LibTorch there is
// no plugin and that mode reports what it needs.
#pragma once

#include "qorv/core/network_plugin.hpp"

inline void register_torch_networks() {
#ifdef QORV_TORCH_PLUGIN
  qorv::core::use_network_plugin(QORV_TORCH_PLUGIN);
#endif
}
