// What the LibTorch half registers when a program opens it: the reader's
// "tcnn_cuda" network and the GPU compressor. Where the GPU hash-grid library
// is absent, the chunk network runs on LibTorch's own device (CUDA when
// LibTorch has it, else the CPU). This header needs no LibTorch.
#pragma once

#include "qorv/core/network_plugin.hpp"

namespace qorv::encoder::gpugrid {

// Registers the network for every reader of mode "tcnn_cuda" in this
// program; idempotent.
void register_torch_field_network();

// Hands the GPU compressor to make_compressor(); idempotent.
void register_gpugrid_compressor();

}  // namespace qorv::encoder::gpugrid

// The LibTorch plugin's entry (core::NetworkPluginEntry): registers both of
// the above and returns LibTorch's CUDA runtime. A program or test linking
// this half directly hands it to core::use_linked_network_plugin().
extern "C" const qorv::core::NetworkPluginApi* qorv_network_plugin_entry(int abi);
