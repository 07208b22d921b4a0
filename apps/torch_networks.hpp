// Start-up of programs built with LibTorch: its networks serve mode
// "tcnn_cuda" for reading and for training. Without LibTorch nothing is
// registered and that mode reports what it needs.
#pragma once

#ifdef QORV_HAVE_TORCH
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#endif

inline void register_torch_networks() {
#ifdef QORV_HAVE_TORCH
  qorv::encoder::gpugrid::register_torch_field_network();
  qorv::encoder::gpugrid::register_gpugrid_compressor();
#endif
}
