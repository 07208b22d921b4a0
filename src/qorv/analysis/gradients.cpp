// Temporal differences and the Sobel operator. The Sobel window is applied as
// a correlation (kernel entry (a, b) weighs the neighbour at offset
// (a - 1, b - 1)) and all nine products are summed, zero weights included,
// so a NaN or an infinity anywhere in the window reaches the output.
#include "qorv/analysis/gradients.hpp"

#include <algorithm>
#include <cstdint>

#include "qorv/core/errors.hpp"

namespace qorv::analysis {

// Interior frames take half the difference of their two neighbours; the first and last frame take
// the plain difference to their single neighbour, so every result is a change per frame step. A
// series 1, 4, 9 gives 3, 4, 5.
template <typename T>
core::NdArray<T> compute_temporal_gradient(const core::NdArray<T>& x) {
  if (x.ndim() == 0) throw core::IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
  const std::int64_t t_count = x.shape(0);
  // The one-sided ends read frames 0 and 1, so two frames are the minimum. With exactly two, the
  // interior loop is skipped and both outputs hold the same difference.
  if (t_count < 2) {
    throw core::IndexError("index 1 is out of bounds for axis 0 with size " + std::to_string(t_count));
  }
  core::NdArray<T> g(x.shape());
  // Elements per step of axis 0. Treating each frame as one flat run lets the same loops serve any
  // rank from 1 up.
  const std::int64_t block = x.stride(0);
  const T* in = x.data();
  T* out = g.data();
  for (std::int64_t t = 1; t + 1 < t_count; ++t) {
    const T* next = in + (t + 1) * block;
    const T* prev = in + (t - 1) * block;
    T* dst = out + t * block;
    for (std::int64_t i = 0; i < block; ++i) {
      const T diff = next[i] - prev[i];
      dst[i] = diff / static_cast<T>(2);
    }
  }
  for (std::int64_t i = 0; i < block; ++i) out[i] = in[block + i] - in[i];
  const T* last = in + (t_count - 1) * block;
  const T* before = in + (t_count - 2) * block;
  T* dst = out + (t_count - 1) * block;
  for (std::int64_t i = 0; i < block; ++i) dst[i] = last[i] - before[i];
  return g;
}

namespace detail {

// The sums are not normalised: a ramp rising by 1 per column gives gx = 8 at inner columns and 4
// at the first and last, where the repeated edge halves the span.
template <typename T>
std::pair<core::NdArray<T>, core::NdArray<T>> _sobel_2d(const core::NdArray<T>& img) {
  if (img.ndim() < 2) throw core::IndexError("tuple index out of range");
  if (img.ndim() > 2) throw core::ValueError("Sobel input must be a 2D array, got shape " + core::shape_str(img.shape()));
  const std::int64_t h = img.shape(0), w = img.shape(1);
  if (h == 0 || w == 0) throw core::ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
  static constexpr int sx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
  static constexpr int sy[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
  core::NdArray<T> gx(img.shape()), gy(img.shape());
  const T* in = img.data();
  for (std::int64_t i = 0; i < h; ++i) {
    // Clamping repeats the border instead of padding the image: with h = 3, row 0 reads rows 0, 0,
    // 1. A single-row image reads row 0 three times.
    std::int64_t rows[3] = {std::max<std::int64_t>(i - 1, 0), i, std::min(i + 1, h - 1)};
    for (std::int64_t j = 0; j < w; ++j) {
      std::int64_t cols[3] = {std::max<std::int64_t>(j - 1, 0), j, std::min(j + 1, w - 1)};
      double ax = 0.0, ay = 0.0;
      for (int a = 0; a < 3; ++a) {
        const T* row = in + rows[a] * w;
        for (int b = 0; b < 3; ++b) {
          // Sums are kept in double and narrowed to T only when stored, so float input is not
          // rounded at each addition.
          const double v = static_cast<double>(row[cols[b]]);
          ax += v * sx[a][b];
          ay += v * sy[a][b];
        }
      }
      gx.data()[i * w + j] = static_cast<T>(ax);
      gy.data()[i * w + j] = static_cast<T>(ay);
    }
  }
  return {gx, gy};
}

}  // namespace detail

// Bands are filtered independently and never mix. Input that is not 3D goes straight to _sobel_2d,
// which rejects all but 2D.
template <typename T>
std::pair<core::NdArray<T>, core::NdArray<T>> compute_spatial_gradient(const core::NdArray<T>& x) {
  if (x.ndim() != 3) return detail::_sobel_2d(x);
  const std::int64_t h = x.shape(0), w = x.shape(1), c = x.shape(2);
  core::NdArray<T> grad_x(x.shape()), grad_y(x.shape());
  core::NdArray<T> plane({h, w});
  for (std::int64_t band = 0; band < c; ++band) {
    // Bands are interleaved, so pixel p of a band sits at p * c + band: with w = 4 and c = 2, row
    // 1, column 2, band 1 is 6 * 2 + 1 = 13. Each pass overwrites the whole of the reused plane.
    for (std::int64_t p = 0; p < h * w; ++p) plane.data()[p] = x.data()[p * c + band];
    auto [gx, gy] = detail::_sobel_2d(plane);
    for (std::int64_t p = 0; p < h * w; ++p) {
      grad_x.data()[p * c + band] = gx.data()[p];
      grad_y.data()[p * c + band] = gy.data()[p];
    }
  }
  return {grad_x, grad_y};
}

// The template bodies live in this source file, so other translation units can link only against
// the element types instantiated here.
#define QORV_INSTANTIATE(T)                                                                               \
  template core::NdArray<T> compute_temporal_gradient<T>(const core::NdArray<T>&);                       \
  template std::pair<core::NdArray<T>, core::NdArray<T>> compute_spatial_gradient<T>(const core::NdArray<T>&); \
  template std::pair<core::NdArray<T>, core::NdArray<T>> detail::_sobel_2d<T>(const core::NdArray<T>&);
QORV_INSTANTIATE(float)
QORV_INSTANTIATE(double)
#undef QORV_INSTANTIATE

}  // namespace qorv::analysis
