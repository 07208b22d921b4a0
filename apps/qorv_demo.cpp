// The demo, QORV's main job on the embedded sample: encodes a real series of
// 24 CBERS-4 composites (50 x 50 pixels, 4 bands) into one chunk with
// residual corrections, decodes it back through the reader and reports the
// compression ratio and the errors over every valid value.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/reader/reader.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

fs::path sample_folder(const char* argv0) {
  // Run from the repository root (make demo) or from anywhere via the binary's path.
  for (fs::path base : {fs::current_path(), fs::absolute(argv0).parent_path().parent_path()}) {
    const fs::path p = base / "data" / "demo" / "cbers4_awfi_24";
    if (fs::is_directory(p)) return p;
  }
  throw core::FileNotFoundError("sample folder data/demo/cbers4_awfi_24 not found");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const fs::path folder = sample_folder(argc > 0 ? argv[0] : "qorv_demo");
    const fs::path out_dir = fs::temp_directory_path() / "qorv_demo";
    fs::create_directories(out_dir);
    const fs::path container = out_dir / "cbers4_awfi_24.qorv";
    const double threshold = 0.015;  // reflectance units

    std::printf("demo: encoding %s\n", folder.c_str());
    core::ProgressBar::set_global_enabled(false);
    // The time axis spans the series: its first and last acquisition.
    encoder::QORVCompressor c({.train_dtype = "float32",
                               .global_start_date = core::from_isoformat("2017-08-29T10:30:00"),
                               .global_end_date = core::from_isoformat("2018-08-29T10:30:00"),
                               .train_mode = "native_cpu"});
    // Reflectance is stored as integers of 1e-4.
    c.load_dataset_folder(folder.string(), {.expected_bands = 4, .scale_factor = 1e-4});
    const core::NdArray<float> original = c.volume.to_f32().clone();
    const core::NdArray<bool> missing = c.nodata_mask_vol.clone();
    c.prepare_training_data_optimized();
    encoder::ModelOptions model;
    model.xy_hash_size = 12;
    model.xy_base_resolution = 8;
    model.xy_n_levels = 6;
    model.xy_per_level_scale = 1.5;
    model.xy_features_per_level = 2;
    model.t_hash_size = 12;
    model.t_base_resolution = 4;
    model.t_n_levels = 6;
    model.t_per_level_scale = 1.5;
    model.t_features_per_level = 2;
    model.spatial_scale = 1.0;
    model.decoder_hidden = 32;
    model.n_hidden_layers = 2;
    c.build_qorv_model(model);
    c.fit({.epochs = 40, .batch_size = 8192, .lr = 0.01, .early_stop = false});
    c.save_qorv(container.string(), {.save_residuals = true, .residual_threshold = threshold});
    std::printf("demo: encoded in %.1f s\n", seconds_since(t0));

    // Decode the container that carries the corrections (the standard one
    // when nothing needed correcting).
    fs::path decoded_from = out_dir / "cbers4_awfi_24-rectified.qorv";
    if (!fs::exists(decoded_from)) decoded_from = container;
    reader::QORVReader r("native_cpu");
    r.load(decoded_from);
    const auto& shape = original.shape();  // (T, H, W, C)
    const std::int64_t T = shape[0], H = shape[1], W = shape[2], C = shape[3];
    double sum_sq = 0, max_abs = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::int64_t n_valid = 0;
    for (std::int64_t t = 0; t < T; ++t) {
      const auto frame = r.reconstruct_single_frame(t);
      for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
          if (missing(t, y, x)) continue;
          for (std::int64_t b = 0; b < C; ++b) {
            const double want = original(t, y, x, b);
            if (!std::isfinite(want)) continue;
            const double err = static_cast<double>(frame(y, x, b)) - want;
            sum_sq += err * err;
            max_abs = std::max(max_abs, std::fabs(err));
            lo = std::min(lo, want);
            hi = std::max(hi, want);
            ++n_valid;
          }
        }
      }
    }
    const double rmse = n_valid ? std::sqrt(sum_sq / static_cast<double>(n_valid)) : 0.0;
    const double psnr = rmse > 0 ? 20.0 * std::log10((hi - lo) / rmse) : std::numeric_limits<double>::infinity();
    // The source stores 16-bit integers.
    const double raw_bytes = static_cast<double>(T * H * W * C) * 2.0;
    const double ratio = raw_bytes / static_cast<double>(fs::file_size(decoded_from));
    std::printf("demo: decoded %lld valid values from %s in %.1f s total\n", static_cast<long long>(n_valid),
                decoded_from.c_str(), seconds_since(t0));
    std::printf("demo: container=%s ratio=%.2f rmse=%.6f psnr=%.2f max_abs_err=%.6f threshold=%g\n",
                decoded_from.c_str(), ratio, rmse, psnr, max_abs, threshold);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", core::error_line(e).c_str());
    return 1;
  }
}
