// Helpers of the GPU compressor tests: a compressor on the CPU device, a
// small cube set on it directly, a tiny network and a fake device whose
// memory and failures the test chooses.
#pragma once

#include <torch/torch.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "support/test_helpers.hpp"

namespace qorv::test {

inline std::unique_ptr<encoder::gpugrid::QORVCompressor> cpu_compressor(
    const std::string& dtype = "float32", std::shared_ptr<encoder::gpugrid::DeviceServices> services = nullptr) {
  // The test batches are tiny: on a busy machine a pool of intra-op threads
  // costs far more than it gives.
  torch::set_num_threads(1);
  std::unique_ptr<encoder::gpugrid::QORVCompressor> c;
  captured_stdout([&] {
    c = std::make_unique<encoder::gpugrid::QORVCompressor>(
        encoder::CompressorOptions{.train_dtype = dtype}, "cpu", "test machine without CUDA", std::move(services));
  });
  return c;
}

// T frames of H x W x C smooth values; pixels where (t + y + x) % 5 == 4
// hold no data. Timestamps, t_norms and a north-up 0.5 degree transform.
inline void set_cube(encoder::gpugrid::QORVCompressor& c, std::int64_t T, std::int64_t H, std::int64_t W,
                     std::int64_t C) {
  core::NdArray<float> v({T, H, W, C});
  core::NdArray<bool> nodata({T, H, W}, false);
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t y = 0; y < H; ++y) {
      for (std::int64_t x = 0; x < W; ++x) {
        for (std::int64_t b = 0; b < C; ++b) {
          v(t, y, x, b) = static_cast<float>(10.0 + 5.0 * std::sin(0.3 * x + 0.2 * y + 0.5 * t) + b);
        }
        nodata(t, y, x) = (t + y + x) % 5 == 4;
      }
    }
  }
  c.volume = v;
  c.nodata_mask_vol = nodata;
  core::Json ts = core::Json::array(), tn = core::Json::array();
  for (std::int64_t t = 0; t < T; ++t) {
    ts.push_back(fmt::format("2020-01-{:02d} 00:00:00", t + 1));
    tn.push_back(T > 1 ? static_cast<double>(t) / static_cast<double>(T - 1) : 0.0);
  }
  c.meta_info.set("timestamps", ts);
  c.meta_info.set("t_norms", tn);
  c.meta_info.set("height", H);
  c.meta_info.set("width", W);
  c.meta_info.set("n_bands", C);
  c.trans_matrix = core::Json::array({0.5, 0.0, 10.0, 0.0, -0.5, 50.0});
  c.meta_info.set("trans_matrix", c.trans_matrix);
  c.meta_info.set("transform", c.trans_matrix);
  c.meta_info.set("crs", "EPSG:4326");
}

// A series of tests/data loaded into `c` between two global dates, with
// the cube and no-data mask as loaded (preparation consumes both).
struct LoadedSeries {
  core::NdArray<float> cube;     // (T, H, W, C)
  core::NdArray<bool> missing;   // (T, H, W)
};
inline LoadedSeries load_test_series(encoder::gpugrid::QORVCompressor& c, const std::string& name,
                                     const encoder::LoadFolderOptions& options, const std::string& start,
                                     const std::string& end) {
  c.global_start_date = core::from_isoformat(start);
  c.global_end_date = core::from_isoformat(end);
  captured_stdout([&] { c.load_dataset_folder(std::string(QORV_TEST_DATA) + "/" + name, options); });
  return {c.volume.to_f32().clone(), c.nodata_mask_vol.clone()};
}

inline encoder::ModelOptions tiny_model(std::vector<double> block = {1, 1}) {
  encoder::ModelOptions o;
  o.xy_hash_size = 10;
  o.xy_base_resolution = 4;
  o.xy_n_levels = 3;
  o.xy_per_level_scale = 1.6;
  o.xy_features_per_level = 2;
  o.t_hash_size = 10;
  o.t_base_resolution = 2;
  o.t_n_levels = 2;
  o.t_per_level_scale = 1.6;
  o.t_features_per_level = 2;
  o.spatial_scale = 1.0;
  o.decoder_hidden = 16;
  o.n_hidden_layers = 1;
  o.block_size = std::move(block);
  return o;
}

// A device the test describes: CUDA availability, memory, a failure on the
// n-th copy onto the device, and the host memory reported.
class FakeDevice : public encoder::gpugrid::DeviceServices {
 public:
  bool cuda = false;
  std::int64_t free_bytes = 0, total_bytes = 0;
  std::int64_t fail_on_copy = -1;  // the copy (counted from 0) that runs out of memory
  std::optional<std::int64_t> host_bytes;
  std::int64_t copies = 0, cache_releases = 0;

  bool cuda_available() override { return cuda; }
  std::optional<std::pair<std::int64_t, std::int64_t>> mem_get_info() override {
    return std::make_pair(free_bytes, total_bytes);
  }
  void empty_cache() override { ++cache_releases; }
  torch::Tensor to_device(const torch::Tensor& t, const torch::Device& d, bool non_blocking) override {
    if (copies++ == fail_on_copy) TORCH_CHECK_WITH(OutOfMemoryError, false, "CUDA out of memory (fake)");
    return t.to(d, non_blocking);
  }
  std::optional<std::int64_t> host_available_bytes() override { return host_bytes; }
};

// Silences progress bars for a test's lifetime.
struct QuietBars {
  QuietBars() { core::ProgressBar::set_global_enabled(false); }
  ~QuietBars() { core::ProgressBar::set_global_enabled(true); }
};

}  // namespace qorv::test
