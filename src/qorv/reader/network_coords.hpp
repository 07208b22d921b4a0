// Spatial inputs of the "tcnn_cuda" network: where a cell of the stored grid
// (a pixel, or a block in block layout) lies in the coordinates of the
// chunk's normalisation mode. The GPU compressor builds its training
// coordinates and their parameter records here and a reader rebuilds them
// here, so a stored cell always meets the coordinates it was trained at.
#pragma once

#include <cstdint>
#include <span>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

// (N, S) coordinates of the cells (rows[k], cols[k]) of a div_h x div_w grid,
// by the "norm_mode" of `dataset_meta` as format::norm_mode_of reads it (2
// when absent, an unlisted value as 0):
//  3: S = 2, the cell centre in [0, 1] of the grid;
//  2: S = 2, the centre's longitude and latitude (from "transform", with the
//     cell indices in place of pixel indices) scaled by
//     "local_planar_params" and clamped to [0, 1];
//  otherwise: S = 3, the centre's point on the unit sphere, scaled by
//     "local_xyz_params" and clamped (mode 1 with those parameters) or
//     mapped from [-1, 1] to [0, 1].
// Every value is computed in double precision and rounded to float once.
// RuntimeError "GeoTransform is required for tcnn norm_mode 0, 1, or 2"
// without "transform", "local_planar_params are required for norm_mode=2"
// without those; KeyError for a parameter map lacking a key.
core::NdArray<float> network_spatial_coords(const core::Json& dataset_meta, std::span<const std::int64_t> rows,
                                            std::span<const std::int64_t> cols, std::int64_t div_h,
                                            std::int64_t div_w);

// The same coordinates for every cell of an H x W grid, row-major (row r,
// column c is row r*W + c of the result).
core::NdArray<float> network_grid_coords(const core::Json& dataset_meta, std::int64_t H, std::int64_t W);

// "local_planar_params" of an H x W grid under `transform` (six numbers
// a, b, c, d, e, f): the smaller of the first and last column-centre
// longitudes and their distance plus 1e-6, likewise for the row-centre
// latitudes.
core::Json local_planar_params(const core::Json& transform, std::int64_t H, std::int64_t W);

// "local_xyz_params" of an H x W grid under `transform`: per axis of the
// unit-sphere point of the cell centres, the minimum over the grid and the
// range plus 1e-6.
core::Json local_xyz_params(const core::Json& transform, std::int64_t H, std::int64_t W);

}  // namespace qorv::reader
