// Streaming frames -> block-laid-out float32 training targets.
#include "qorv/encoder/training/streaming_pool_transform.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

std::pair<std::int64_t, std::int64_t> config_block_size(const std::optional<core::Json>& config) {
  if (!config || !config->is_object()) return {1, 1};
  const core::Json* value = core::find(*config, "block_size");
  if (value == nullptr) return {1, 1};
  const core::Json items = core::list_copy(*value);
  if (items.size() != 2) {
    throw core::ValueError(items.size() > 2
                               ? "too many values to unpack (expected 2)"
                               : fmt::format("not enough values to unpack (expected 2, got {})", items.size()));
  }
  return {core::to_int(items[0]), core::to_int(items[1])};
}

namespace {

// The source normalised x to (x - vmin) / ((vmax - vmin) + 1e-6); undo that
// and normalise log1p(x) between log1p(vmin) and log1p(vmax), in place, all
// in float32 as the stored targets are.
void to_log_space(core::NdArray<float>& work, std::pair<double, double> range) {
  const double vmin = range.first;
  const double vmax = range.second;
  const float span = static_cast<float>((vmax - vmin) + 1e-6);
  const float low = static_cast<float>(vmin);
  const float lmin = std::log1p(static_cast<float>(vmin));
  const float lmax = std::log1p(static_cast<float>(vmax));
  const float lspan = static_cast<float>(static_cast<double>(lmax - lmin) + 1e-6);
  for (float& x : work) {
    float v = x * span;
    v = v + low;
    v = std::log1p(v);
    v = v - lmin;
    x = v / lspan;
  }
}

}  // namespace

core::NdArray<float> transform_streaming_pool(ValueArray pool, const StreamingPoolLayout& layout) {
  core::NdArray<float> work = pool.to_f32();
  pool = ValueArray();  // the caller hands the frames over; keep no second reference
  if (layout.use_log) {
    if (!layout.valid_range) throw core::TypeError("'NoneType' object is not subscriptable");
    to_log_space(work, *layout.valid_range);
  }
  const std::int64_t bh = layout.block_height;
  const std::int64_t bw = layout.block_width;
  if (bh == 1 && bw == 1) return work;
  if (work.ndim() != 4) {
    throw core::ValueError(work.ndim() > 4
                               ? "too many values to unpack (expected 4)"
                               : fmt::format("not enough values to unpack (expected 4, got {})", work.ndim()));
  }
  if (bh <= 0 || bw <= 0) throw core::ValueError("block size must be positive");
  const std::int64_t T = work.shape(0), H = work.shape(1), W = work.shape(2), C = work.shape(3);
  const std::int64_t rows = (H + bh - 1) / bh;
  const std::int64_t cols = (W + bw - 1) / bw;
  // One allocation instead of pad-then-regroup: every slot is written once,
  // padded slots with 0.0, so the result is the same as padding first.
  core::NdArray<float> out({T, rows, cols, bh * bw * C}, 0.0f);
  const float* src = work.data();
  float* dst = out.data();
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t y = 0; y < H; ++y) {
      const std::int64_t i = y / bh, r = y % bh;
      for (std::int64_t x = 0; x < W; ++x) {
        const std::int64_t j = x / bw, c = x % bw;
        const float* from = src + ((t * H + y) * W + x) * C;
        float* to = dst + (((t * rows + i) * cols + j) * bh * bw + (r * bw + c)) * C;
        std::memcpy(to, from, static_cast<std::size_t>(C) * sizeof(float));
      }
    }
  }
  return out;
}

}  // namespace qorv::encoder
