// The block layout of training values and validity, shared by every
// compressor's preparation.
#include "qorv/encoder/compressor/block_layout.hpp"

#include <algorithm>

#include "qorv/core/int_math.hpp"

namespace qorv::encoder {

// Each cell of the result is written exactly once, with a source value or with 0, so `storage` may
// arrive holding old contents. Sizes round up: a 3 x 5 frame in 2 x 2 blocks becomes 2 x 3 blocks.
template <typename T>
core::NdArray<T> block_values(const core::NdArray<T>& flat, std::int64_t t_count, std::int64_t h, std::int64_t w,
                              std::int64_t c_count, std::int64_t bh, std::int64_t bw, std::shared_ptr<T[]> storage) {
  const std::int64_t hb = core::ceil_div(h, bh), wb = core::ceil_div(w, bw);
  const std::int64_t k_count = bh * bw * c_count;
  core::NdArray<T> out = storage ? core::NdArray<T>({t_count * hb * wb, k_count}, std::move(storage))
                                 : core::NdArray<T>({t_count * hb * wb, k_count});
  for (std::int64_t t = 0; t < t_count; ++t) {
    for (std::int64_t r = 0; r < hb; ++r) {
      for (std::int64_t c = 0; c < wb; ++c) {
        // Samples run by frame, then block row, then block column; in the 3 x 5 example, row 1,
        // column 2 of frame 0 is sample 5.
        T* dst = out.data() + ((t * hb + r) * wb + c) * k_count;
        for (std::int64_t i = 0; i < bh; ++i) {
          const std::int64_t y = r * bh + i;
          for (std::int64_t j = 0; j < bw; ++j) {
            const std::int64_t x = c * bw + j;
            T* cell = dst + (i * bw + j) * c_count;
            // Sample 5 spans y 2 to 3 and x 4 to 5, so only pixel (2, 4) is copied and the other
            // three cells are filled.
            if (y < h && x < w) {
              std::copy_n(flat.data() + ((t * h + y) * w + x) * c_count, c_count, cell);
            } else {
              std::fill_n(cell, c_count, static_cast<T>(0.0f));
            }
          }
        }
      }
    }
  }
  return out;
}

// The template body is visible only here, so a new element type needs its own instantiation or its
// callers fail to link.
template core::NdArray<float> block_values(const core::NdArray<float>&, std::int64_t, std::int64_t, std::int64_t,
                                           std::int64_t, std::int64_t, std::int64_t, std::shared_ptr<float[]>);
template core::NdArray<core::float16> block_values(const core::NdArray<core::float16>&, std::int64_t, std::int64_t,
                                                   std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                                   std::shared_ptr<core::float16[]>);

core::NdArray<bool> block_validity(const core::NdArray<bool>& valid, std::int64_t t_count, std::int64_t h,
                                   std::int64_t w, std::int64_t bh, std::int64_t bw) {
  const std::int64_t hb = core::ceil_div(h, bh), wb = core::ceil_div(w, bw);
  core::NdArray<bool> out({t_count * hb * wb}, false);
  for (std::int64_t t = 0; t < t_count; ++t) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        // Flags are only ever raised, so pixel order does not matter, and padding is never
        // visited. Pixel (2, 4) lands on (0 * 2 + 1) * 3 + 2 = 5, the sample block_values gives
        // it.
        if (valid[(t * h + y) * w + x]) out[(t * hb + y / bh) * wb + x / bw] = true;
      }
    }
  }
  return out;
}

}  // namespace qorv::encoder
