// Small hand-made training cubes in the block layout for the residual and
// quality-metrics tests, evaluated by a stand-in model that predicts a
// constant, so every error is the target minus that constant.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/quality/field_evaluation.hpp"

namespace qorv::test {

struct FieldCube {
  std::int64_t T, H, W, C, bh, bw;
  core::Json meta_info;
  // (T * blocks, bh*bw*C), normalised. The data range is [0, 1 - 1e-6]:
  // normalisation divides by max - min + 1e-6, so a target is its own value.
  encoder::ValueArray values;
  core::NdArray<float> raw;          // the same values as float32
  core::NdArray<bool> mask;          // (T * blocks,)
  core::NdArray<bool> pixel_mask;    // (T*H*W,) or empty
  core::NdArray<float> xyz, time;
  float prediction = 0.0f;
  int forward_calls = 0;

  // Every target 0 (an exact fit); pixels all valid; no pixel mask unless
  // `with_pixel_mask`.
  FieldCube(std::int64_t T_, std::int64_t H_, std::int64_t W_, std::int64_t C_, std::int64_t bh_ = 1,
            std::int64_t bw_ = 1, bool with_pixel_mask = true)
      : T(T_), H(H_), W(W_), C(C_), bh(bh_), bw(bw_) {
    const std::int64_t Hb = (H + bh - 1) / bh, Wb = (W + bw - 1) / bw, S = Hb * Wb;
    meta_info = core::Json::object();
    meta_info["n_bands"] = C;
    core::Json range = core::Json::array();
    for (std::int64_t c = 0; c < C; ++c) range.push_back(core::Json::array({0.0, 1.0 - 1e-6}));
    meta_info["data_range"] = range;
    core::Json ts = core::Json::array();
    for (std::int64_t t = 0; t < T; ++t) ts.push_back("2024-01-01 00:00:00");
    meta_info["timestamps"] = ts;
    meta_info["height"] = Hb;
    meta_info["width"] = Wb;
    meta_info["original_shape"] = core::Json::array({T, H, W, C});
    raw = core::NdArray<float>({T * S, bh * bw * C}, 0.0f);
    values = raw;
    mask = core::NdArray<bool>({T * S}, true);
    if (with_pixel_mask) pixel_mask = core::NdArray<bool>({T * H * W}, true);
    xyz = core::NdArray<float>({S, 2}, 0.5f);
    time = core::NdArray<float>({std::max<std::int64_t>(T, 1)}, 0.0f);
  }
  std::int64_t blocks() const { return meta_info["height"].get<std::int64_t>() * meta_info["width"].get<std::int64_t>(); }
  // Target of pixel (t, y, x), band c.
  float& at(std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t c) {
    const std::int64_t Wb = meta_info["width"].get<std::int64_t>();
    const std::int64_t row = t * blocks() + (y / bh) * Wb + x / bw;
    const std::int64_t slot = (y % bh) * bw + x % bw;
    return raw[row * bh * bw * C + slot * C + c];
  }
  encoder::ForwardFn forward() {
    return [this](const core::NdArray<float>& coords) {
      ++forward_calls;
      return core::NdArray<float>({coords.shape(0), bh * bw * C}, prediction);
    };
  }
  encoder::InMemoryField field(const core::Json* meta = nullptr) {
    return encoder::InMemoryField{.meta_info = meta ? *meta : meta_info,
                                  .block_size = {bh, bw},
                                  .cpu_values = values,
                                  .cpu_mask = mask,
                                  .pixel_mask = pixel_mask,
                                  .xyz_cache = xyz,
                                  .time_lut = time,
                                  .forward = forward(),
                                  .engine = nullptr};
  }
  // The same cube read frame by frame, `chunk` frames per read.
  encoder::StreamingField streaming(std::int64_t chunk = 24) {
    const std::int64_t K = bh * bw * C;
    return encoder::StreamingField{.meta_info = meta_info,
                                   .block_size = {bh, bw},
                                   .n_bands = C,
                                   .n_timesteps = T,
                                   .read_frames =
                                       [this, K](const std::vector<std::int64_t>& frames) {
                                         const std::int64_t S = blocks();
                                         core::NdArray<float> out({static_cast<std::int64_t>(frames.size()), S, K});
                                         for (std::size_t i = 0; i < frames.size(); ++i) {
                                           std::copy(raw.data() + frames[i] * S * K, raw.data() + (frames[i] + 1) * S * K,
                                                     out.data() + static_cast<std::int64_t>(i) * S * K);
                                         }
                                         return out;
                                       },
                                   .chunk_size = chunk,
                                   .pixel_mask = pixel_mask,
                                   .xyz_cache = xyz,
                                   .time_lut = time,
                                   .forward = forward()};
  }
};

}  // namespace qorv::test
