// The demo, QORV's main job on the embedded sample: encodes a real series of
// 24 CBERS-4 composites (50 x 50 pixels, 4 bands) with the tiled encoder
// into two chunks with residual corrections, decodes every chunk back
// through the reader and reports the compression ratio and the errors over
// every valid value. `qorv_demo --check CONTAINER` only decodes and checks a
// container made from the sample elsewhere (`make demo` makes it with
// `qorv auto-encode`).
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command_line.hpp"

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "torch_networks.hpp"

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

// The temporary folder the demo writes in, TMPDIR or else /tmp; one that is
// missing or no folder is named by its variable and value.
fs::path temporary_folder() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (!ec) return folder;
  const char* named = std::getenv("TMPDIR");
  throw core::OSError(fmt::format("TMPDIR {}: [Errno {}] {}", named != nullptr ? named : "/tmp", ec.value(), ec.message()));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: an interrupt takes away what the run made
  // and ends the program as the signal would.
  const qorv::core::InterruptCleanup interrupts;
  CLI::App app{
      "Encode the embedded sample (data/demo/cbers4_awfi_24) into a container of two chunks with residual "
      "corrections in the temporary folder, decode every chunk back and report the compression ratio and the "
      "errors over every valid value.",
      "qorv_demo"};
  std::string check;
  const CLI::Option* check_option =
      app.add_option("--check", check, "Only decode and check CONTAINER, made from the sample elsewhere")
          ->type_name("CONTAINER");
  if (const auto status = apps::parse_command_line(app, argc, argv)) return *status;

  register_torch_networks();
  const bool check_only = check_option->count() > 0;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const fs::path folder = sample_folder(argc > 0 ? argv[0] : "qorv_demo");
    const fs::path container = check_only ? fs::path(check) : temporary_folder() / "qorv_demo" / "cbers4_awfi_24.qorv";
    const double threshold = 0.015;  // reflectance units

    if (!check_only) {
      // A file or a loop of links where the folder goes is an error about
      // the container, naming what is in the way.
      core::check_output_path(container);
      core::CreatedFolders folders(container.parent_path(), container);
      folders.keep();
      std::printf("demo: encoding %s\n", folder.c_str());
      core::ProgressBar::set_global_enabled(false);
      // Two time segments of 12 frames; residual corrections keep every value
      // within the threshold.
      tiled::EncodeTiledOptions options;
      options.t_tile_size = 12;
      options.save_residuals = true;
      options.residual_threshold = threshold;
      options.bake_preview = false;
      options.params_override = core::loads(R"({
        "xy_hash_size": 12, "xy_base_resolution": 8, "xy_n_levels": 6, "xy_per_level_scale": 1.5,
        "xy_features_per_level": 2, "t_hash_size": 12, "t_base_resolution": 4, "t_n_levels": 6,
        "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 32,
        "n_hidden_layers": 2, "disable_temporal": false, "epochs": 40, "lr": 0.01, "batch_size": 8192,
        "early_stop": false, "train_mode": "native_cpu", "train_dtype": "float32"})");
      tiled::encode_tiled(folder, container, options);
      std::printf("demo: encoded in %.1f s\n", seconds_since(t0));
    }

    // Decode every chunk through the reader and compare with the source
    // (reflectance is stored as integers of 1e-4; -9999 is no data).
    auto source = encoder::open_source(folder);
    format::Container archive = format::Container::open(container);
    const std::int64_t T = source->T, H = source->H, W = source->W, C = source->C;
    double sum_sq = 0, max_abs = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::int64_t n_valid = 0;
    for (const format::ChunkEntry& entry : archive.manifest.chunks) {
      const core::Bytes blob = archive.read_chunk(entry.file);
      const format::ChunkSections sections = format::read_chunk_bytes(blob);
      // The native engine where it reads the chunk's model, else the network.
      const reader::ModeChoice mode = reader::reading_mode_for(
          sections.chunk_meta.model_config, core::find(sections.chunk_meta.extras, "norm_mode"), "native_cpu");
      reader::QORVReader r(mode.mode);
      r.load_chunk_bytes(blob, reader::build_legacy_dataset_meta(
                                   {.outer_meta = &archive.meta, .chunk_meta = &sections.chunk_meta, .chunk_entry = &entry}));
      const auto& b = entry.bounds;
      for (std::int64_t t = b.at("time").lo; t < b.at("time").hi; ++t) {
        const auto want = source->read_window(t, b.at("y").lo, b.at("y").hi, b.at("x").lo, b.at("x").hi);
        const auto frame = r.reconstruct_single_frame(t - b.at("time").lo);
        for (std::int64_t y = 0; y < want.shape(0); ++y) {
          for (std::int64_t x = 0; x < want.shape(1); ++x) {
            bool nodata = true;
            for (std::int64_t k = 0; k < C; ++k) nodata = nodata && want(y, x, k) == -9999.0f;
            if (nodata) continue;
            for (std::int64_t k = 0; k < C; ++k) {
              const double v = want(y, x, k) * 1e-4;
              const double err = static_cast<double>(frame(y, x, k)) - v;
              sum_sq += err * err;
              max_abs = std::max(max_abs, std::fabs(err));
              lo = std::min(lo, v);
              hi = std::max(hi, v);
              ++n_valid;
            }
          }
        }
      }
    }
    const std::size_t n_chunks = archive.manifest.chunks.size();
    archive.close();
    const fs::path decoded_from = container;
    const double rmse = n_valid ? std::sqrt(sum_sq / static_cast<double>(n_valid)) : 0.0;
    const double psnr = rmse > 0 ? 20.0 * std::log10((hi - lo) / rmse) : std::numeric_limits<double>::infinity();
    // The source stores 16-bit integers.
    const double raw_bytes = static_cast<double>(T * H * W * C) * 2.0;
    const double ratio = raw_bytes / static_cast<double>(fs::file_size(decoded_from));
    std::printf("demo: decoded %lld valid values from %s in %.1f s total\n", static_cast<long long>(n_valid),
                decoded_from.c_str(), seconds_since(t0));
    std::printf("demo: container=%s ratio=%.2f rmse=%.6f psnr=%.2f max_abs_err=%.6f threshold=%g chunks=%zu\n",
                decoded_from.c_str(), ratio, rmse, psnr, max_abs, threshold, n_chunks);
    return 0;
  } catch (const std::exception& e) {
    // Led by the container checked, or by the file the message names.
    const std::string message =
        core::about_path(check_only ? fs::path(check) : fs::path(), apps::one_line(core::error_text(e)));
    std::fprintf(stderr, "error: %s\n", apps::printed_line(message).c_str());
    return 1;
  }
}
