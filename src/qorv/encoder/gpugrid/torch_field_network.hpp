// What a program built with LibTorch registers at start-up: the reader's
// "tcnn_cuda" network and the GPU compressor. Where the GPU hash-grid library
// is absent, the chunk network runs on LibTorch's own device (CUDA when
// LibTorch has it, else the CPU). This header needs no LibTorch.
#pragma once

namespace qorv::encoder::gpugrid {

// Registers the network for every reader of mode "tcnn_cuda" in this
// program; idempotent.
void register_torch_field_network();

// Hands the GPU compressor to make_compressor(); idempotent.
void register_gpugrid_compressor();

}  // namespace qorv::encoder::gpugrid
