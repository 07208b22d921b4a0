// Element-wise evaluation of several arrays under broadcasting: shapes are
// aligned at their last axis, each pair of sizes must be equal or one of them
// 1, missing leading axes count as 1, and a zero-dimensional array is a plain
// number. The index functions combine their band planes this way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>
#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::analysis::detail {

template <std::size_t N>
core::Shape broadcast_shape(const std::array<const core::Shape*, N>& shapes) {
  std::size_t ndim = 0;
  for (const auto* s : shapes) ndim = std::max(ndim, s->size());
  core::Shape out(ndim, 1);
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    for (const auto* s : shapes) {
      const std::size_t off = ndim - s->size();
      if (axis < off) continue;
      const std::int64_t d = (*s)[axis - off];
      if (d == out[axis] || d == 1) continue;
      if (out[axis] != 1) {
        std::string text;
        for (const auto* t : shapes) text += (text.empty() ? "" : " ") + core::shape_str(*t);
        throw core::ValueError("operands could not be broadcast together with shapes " + text);
      }
      out[axis] = d;
    }
  }
  return out;
}

// out[i] = f(a[i'], b[i'], ...) over the broadcast shape of the inputs.
template <typename T, std::size_t N, typename F>
core::NdArray<T> broadcast_map(const std::array<const core::NdArray<T>*, N>& inputs, F&& f) {
  std::array<const core::Shape*, N> shapes{};
  for (std::size_t k = 0; k < N; ++k) shapes[k] = &inputs[k]->shape();
  const core::Shape shape = broadcast_shape(shapes);
  core::NdArray<T> out(shape);
  const std::int64_t n = out.size();
  bool same = true;
  for (const auto* in : inputs) same = same && in->shape() == shape;
  std::array<const T*, N> src{};
  for (std::size_t k = 0; k < N; ++k) src[k] = inputs[k]->data();
  T* dst = out.data();
  if (same) {
    for (std::int64_t i = 0; i < n; ++i) {
      std::array<T, N> v{};
      for (std::size_t k = 0; k < N; ++k) v[k] = src[k][i];
      dst[i] = std::apply(f, v);
    }
    return out;
  }
  // Per input, the stride of each output axis (0 where it is broadcast).
  const std::size_t ndim = shape.size();
  std::array<std::vector<std::int64_t>, N> strides;
  for (std::size_t k = 0; k < N; ++k) {
    const core::Shape& s = inputs[k]->shape();
    strides[k].assign(ndim, 0);
    const std::size_t off = ndim - s.size();
    std::int64_t stride = 1;
    for (std::size_t a = s.size(); a-- > 0;) {
      if (s[a] != 1) strides[k][a + off] = stride;
      stride *= s[a];
    }
  }
  std::vector<std::int64_t> idx(ndim, 0);
  std::array<std::int64_t, N> pos{};
  for (std::int64_t i = 0; i < n; ++i) {
    std::array<T, N> v{};
    for (std::size_t k = 0; k < N; ++k) v[k] = src[k][pos[k]];
    dst[i] = std::apply(f, v);
    for (std::size_t a = ndim; a-- > 0;) {
      for (std::size_t k = 0; k < N; ++k) pos[k] += strides[k][a];
      if (++idx[a] < shape[a]) break;
      for (std::size_t k = 0; k < N; ++k) pos[k] -= strides[k][a] * shape[a];
      idx[a] = 0;
    }
  }
  return out;
}

}  // namespace qorv::analysis::detail
