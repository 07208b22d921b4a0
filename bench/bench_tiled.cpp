// The tiled encoder: encode throughput (values per second) and peak resident
// memory for one chunk size at 1 and at 4 chunks. Each run encodes in a
// child process of its own so its peak memory is its own; memory should
// follow the chunk, not the input (4 chunks within 1.5x of 1).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/writes/quiet_output.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

// Encodes a synthetic folder of 8 two-band frames, 96 or 192 pixels a side, and reports the time
// and peak memory of the encode. BM_EncodeTiled writes the input in the parent, then
// encode_in_child forks, encodes, and sends its figures back through a pipe as one RunResult. The
// child's own clock supplies the reported time, so forking and waiting are left out of it.
constexpr int kFrames = 8, kChunk = 96, kBands = 2;

// A dated folder of side x side int16 frames.
fs::path make_input(const fs::path& root, int side) {
  const fs::path folder = root / ("in_" + std::to_string(side));
  qorv::core::make_folders(folder);
  qorv::core::gdal_ready();
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 40);
  std::vector<std::int16_t> plane(static_cast<std::size_t>(side * side));
  auto* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  for (int t = 0; t < kFrames; ++t) {
    const std::string name = (folder / ("scene_D202401" + std::string(t + 1 < 10 ? "0" : "") + std::to_string(t + 1) + "_.tif")).string();
    std::unique_ptr<GDALDataset> ds(core::create_raster(*gtiff, name, side, side, kBands, GDT_Int16, nullptr));
    double gt[6] = {500000, 10, 0, 4000000, 0, -10};
    ds->SetGeoTransform(gt);
    for (int b = 0; b < kBands; ++b) {
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          // Smooth waves between 600 and 3400 plus noise of standard deviation 40, which fits
          // int16 and stays far from the no-data value -9999.
          plane[static_cast<std::size_t>(y * side + x)] =
              static_cast<std::int16_t>(2000 + 800 * std::sin(0.05 * x + 0.3 * t) + 600 * std::cos(0.04 * y + b) + noise(rng));
        }
      }
      if (ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, side, side, plane.data(), side, side, GDT_Int16, 0, 0,
                                             nullptr) != CE_None) {
        throw std::runtime_error("cannot write a fixture band");
      }
      ds->GetRasterBand(b + 1)->SetNoDataValue(-9999);
    }
  }
  return folder;
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable: a string or vector member
// would arrive as a pointer into the child's memory. The zero defaults stand for a failed run.
struct RunResult {
  double seconds = 0;
  long max_rss_kb = 0;
};

RunResult encode_in_child(const fs::path& input, const fs::path& output) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child shares the parent's stdout, and the encoder's lines would otherwise land in the
    // benchmark report.
    core::send_stdout_to_null();
    core::ProgressBar::set_global_enabled(false);
    tiled::EncodeTiledOptions o;
    o.xy_tile_size = kChunk;
    o.bake_preview = false;
    o.params_override = core::loads(R"({
      "xy_hash_size": 14, "xy_base_resolution": 8, "xy_n_levels": 8, "xy_per_level_scale": 1.5,
      "xy_features_per_level": 2, "t_hash_size": 14, "t_base_resolution": 4, "t_n_levels": 6,
      "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 32,
      "n_hidden_layers": 2, "disable_temporal": false, "epochs": 2, "lr": 0.01, "batch_size": 1024,
      "early_stop": false, "train_mode": "native_cpu"})");
    // The clock starts after the options are built and parsed, so it covers encode_tiled alone.
    const auto t0 = std::chrono::steady_clock::now();
    tiled::encode_tiled(input, output, o);
    RunResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    r.max_rss_kb = u.ru_maxrss;
    // _exit skips the exit handlers, static destructors and stdio buffers inherited from the
    // parent, which would otherwise run or be flushed twice.
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(2);
    _exit(0);
  }
  // The parent must drop its write end before reading. If it stayed open, a child that died
  // without writing would leave read waiting forever instead of reaching end of file.
  close(fds[1]);
  RunResult r;
  // A short read means the child ended before it could report, and the caller then gets zeros.
  const bool ok = read(fds[0], &r, sizeof r) == sizeof r;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok ? r : RunResult{};
}

void BM_EncodeTiled(benchmark::State& state) {
  const int per_side = static_cast<int>(state.range(0));  // 1 -> 1 chunk, 2 -> 4 chunks
  const int side = kChunk * per_side;
  const fs::path root = fs::temp_directory_path() / ("qorv_bench_tiled_" + std::to_string(getpid()));
  const fs::path input = make_input(root, side);
  RunResult last;
  for (auto _ : state) {
    last = encode_in_child(input, root / "out.qorv");
    state.SetIterationTime(last.seconds);
  }
  // 8 * 96 * 96 * 2 = 147456 values for one chunk, 589824 for four.
  const double values = static_cast<double>(kFrames) * side * side * kBands;
  state.counters["chunks"] = per_side * per_side;
  // A failed run has zero seconds; the test reports a rate of 0 instead of dividing by it.
  state.counters["values_per_s"] = last.seconds > 0 ? values / last.seconds : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(last.max_rss_kb) / 1024.0;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// UseManualTime makes the library take the SetIterationTime figure. With a single iteration, the
// counters and the time describe the same encode.
BENCHMARK(BM_EncodeTiled)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
