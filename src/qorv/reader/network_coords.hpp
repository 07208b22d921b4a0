// Spatial inputs of the "tcnn_cuda" network: where a cell of the stored grid
// (a pixel, or a block in block layout) lies in the coordinates the GPU
// compressor trained with, by the chunk's normalisation mode.
#pragma once

#include <cstdint>
#include <span>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

// (N, S) coordinates of the cells (rows[k], cols[k]) of a div_h x div_w grid,
// by the "norm_mode" of `dataset_meta` (2 when absent):
//  3: S = 2, the cell centre in [0, 1] of the grid;
//  2: S = 2, the centre's longitude and latitude (from "transform", with the
//     cell indices in place of pixel indices) scaled by
//     "local_planar_params" and clamped to [0, 1];
//  otherwise: S = 3, the centre's point on the unit sphere, scaled by
//     "local_xyz_params" and clamped (mode 1 with those parameters) or
//     mapped from [-1, 1] to [0, 1].
// RuntimeError "GeoTransform is required for tcnn norm_mode 0, 1, or 2"
// without "transform", "local_planar_params are required for norm_mode=2"
// without those; KeyError for a parameter map lacking a key.
core::NdArray<float> network_spatial_coords(const core::Json& dataset_meta, std::span<const std::int64_t> rows,
                                            std::span<const std::int64_t> cols, std::int64_t div_h,
                                            std::int64_t div_w);

}  // namespace qorv::reader
