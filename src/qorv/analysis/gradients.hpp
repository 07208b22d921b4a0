// Derivatives of decoded rasters: the frame-to-frame rate of change along the
// first axis, and horizontal and vertical Sobel gradients of an image or of
// every band of a multi-band image. Results are new arrays with the input's
// shape and element type; inputs are never modified.
#pragma once

#include <utility>

#include "qorv/core/ndarray.hpp"

namespace qorv::analysis {

// Central differences (X[t+1] - X[t-1]) / 2 inside, one-sided differences at
// both ends, in data units per frame step. IndexError for fewer than two
// frames or an input without axes.
template <typename T>
core::NdArray<T> compute_temporal_gradient(const core::NdArray<T>& time_series_data);

// (grad_x, grad_y) of an (H, W) image or, band by band, of an (H, W, C)
// image. grad_x grows to the right, grad_y downward; unnormalised sums.
template <typename T>
std::pair<core::NdArray<T>, core::NdArray<T>> compute_spatial_gradient(const core::NdArray<T>& image_data);

namespace detail {
// Sobel correlation of one (H, W) plane with edge padding, each output the
// double-precision sum of nine products rounded once to T. ValueError for an
// empty plane; IndexError for fewer than two axes.
template <typename T>
std::pair<core::NdArray<T>, core::NdArray<T>> _sobel_2d(const core::NdArray<T>& img);
}  // namespace detail

}  // namespace qorv::analysis
