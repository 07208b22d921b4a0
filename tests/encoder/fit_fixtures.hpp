// Helpers of the training tests: a tiny network, a compressor with small
// prepared training arrays and a trainer on a chosen engine, the loss over
// every valid sample, output capture and a look at the process's threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/json.hpp"
#include "support/test_helpers.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"

namespace qorv::test {

// A network small enough that a 2005-step run takes well under a second.
inline encoder::ModelOptions tiny_model_options() {
  encoder::ModelOptions o;
  o.xy_hash_size = 12;
  o.xy_base_resolution = 4;
  o.xy_n_levels = 4;
  o.xy_per_level_scale = 1.6;
  o.xy_features_per_level = 2;
  o.t_hash_size = 12;
  o.t_base_resolution = 2;
  o.t_n_levels = 3;
  o.t_per_level_scale = 1.6;
  o.t_features_per_level = 2;
  o.spatial_scale = 1.0;
  o.decoder_hidden = 16;
  o.n_hidden_layers = 1;
  return o;
}

inline core::Json tiny_config(std::int64_t bands) {
  core::Json j = core::Json::object();
  j["type"] = "HashField";
  j["n_bands"] = bands;
  j["xy_hash_size"] = 12;
  j["xy_base_resolution"] = 4;
  j["xy_n_levels"] = 4;
  j["xy_per_level_scale"] = 1.6;
  j["xy_features_per_level"] = 2;
  j["t_hash_size"] = 12;
  j["t_base_resolution"] = 2;
  j["t_n_levels"] = 3;
  j["t_per_level_scale"] = 1.6;
  j["t_features_per_level"] = 2;
  j["spatial_scale"] = 1.0;
  j["decoder_hidden"] = 16;
  j["n_hidden_layers"] = 1;
  j["spatial_dims"] = 2;
  j["disable_temporal"] = false;
  j["block_size"] = core::Json::array({1, 1});
  j["temporal_mode"] = "hash3d";
  return j;
}

// A compressor holding T frames of H x W x C smooth values as prepared
// training arrays (block size 1); samples where (frame + row + col) % 7 == 3
// are invalid and hold NaN. The trainer runs on `device` of `engine`.
inline std::unique_ptr<encoder::QORVCompressor> synthetic_compressor(std::int64_t T, std::int64_t H, std::int64_t W,
                                                                     std::int64_t C, const std::string& device,
                                                                     const engine::Module* engine,
                                                                     const std::string& dtype = "float32") {
  auto c = std::make_unique<encoder::QORVCompressor>(
      encoder::CompressorOptions{.train_dtype = dtype, .train_mode = "native_cpu"});
  c->dtype_np = dtype == "float16" ? encoder::ValueType::float16 : encoder::ValueType::float32;
  c->train_dtype_str = dtype;
  const std::int64_t S = H * W;
  core::NdArray<float> values({T * S, C});
  core::NdArray<bool> mask({T * S});
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t y = 0; y < H; ++y) {
      for (std::int64_t x = 0; x < W; ++x) {
        const std::int64_t p = t * S + y * W + x;
        const bool valid = (t + y + x) % 7 != 3;
        mask[p] = valid;
        for (std::int64_t b = 0; b < C; ++b) {
          const double v = 0.5 + 0.3 * std::sin(0.4 * x + 0.3 * y + 0.5 * b) * std::cos(0.6 * t);
          values[p * C + b] = valid ? static_cast<float>(v) : std::nanf("");
        }
      }
    }
  }
  c->cpu_values =
      dtype == "float16" ? encoder::ValueArray(values.astype<core::float16>()) : encoder::ValueArray(values);
  c->cpu_mask = mask;
  c->xyz_cache = core::NdArray<float>({S, 2});
  for (std::int64_t y = 0; y < H; ++y) {
    for (std::int64_t x = 0; x < W; ++x) {
      c->xyz_cache(y * W + x, 0) = static_cast<float>((x + 0.5) / W);
      c->xyz_cache(y * W + x, 1) = static_cast<float>((y + 0.5) / H);
    }
  }
  c->time_lut = core::NdArray<float>({T});
  for (std::int64_t t = 0; t < T; ++t) c->time_lut[t] = T > 1 ? static_cast<float>(t) / (T - 1) : 0.0f;
  c->meta_info.set_height(H);
  c->meta_info.set_width(W);
  c->meta_info.set_n_bands(C);
  c->meta_info.set_data_range(std::vector<encoder::ValueRange>(static_cast<std::size_t>(C), {0.0, 10.0}));
  c->native_engine = engine;
  c->config = tiny_config(C);
  c->model = std::make_shared<encoder::NativeTrainer>(*c->config, device, engine);
  c->model->initialize_weights(42);
  return c;
}

// Mean squared error over every finite target of the valid samples.
inline double valid_sample_loss(encoder::QORVCompressor& c) {
  const std::int64_t S = c.xyz_cache.shape(0);
  const core::NdArray<float> values = c.cpu_values.to_f32();
  const std::int64_t K = values.shape(1);
  std::vector<std::int64_t> rows;
  for (std::int64_t p = 0; p < c.cpu_mask.size(); ++p) {
    if (c.cpu_mask[p]) rows.push_back(p);
  }
  core::NdArray<float> coords({static_cast<std::int64_t>(rows.size()), 3});
  encoder::TargetArray targets = core::NdArray<float>({static_cast<std::int64_t>(rows.size()), K});
  auto& t = std::get<core::NdArray<float>>(targets);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t p = rows[i];
    const auto n = static_cast<std::int64_t>(i);
    coords(n, 0) = c.xyz_cache(p % S, 0);
    coords(n, 1) = c.xyz_cache(p % S, 1);
    coords(n, 2) = c.time_lut[p / S];
    for (std::int64_t k = 0; k < K; ++k) t(n, k) = values(p, k);
  }
  return c.model->mse_loss(coords, targets);
}

// Names of this process's threads that start with "qorv-" (as the system
// keeps them: at most 15 characters).
inline std::vector<std::string> qorv_threads() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("qorv-", 0) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The threads once `done(names)` holds, or as they stand after the hang
// timeout: a thread names itself only once it runs, and the system lists it
// for a moment after its join has returned.
template <typename F>
std::vector<std::string> qorv_threads_once(F&& done) {
  std::vector<std::string> names;
  eventually([&] { return done(names = qorv_threads()); });
  return names;
}

// The threads left after every join: none, unless one really outlives its run.
inline std::vector<std::string> qorv_threads_after_join() {
  return qorv_threads_once([](const std::vector<std::string>& names) { return names.empty(); });
}


class QuietProgress : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }
};

}  // namespace qorv::test
