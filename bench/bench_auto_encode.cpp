// What the planner's defaults give users on real series: container size and
// error of `auto_encode` (with and without residual corrections) next to
// GDAL's LERC_ZSTD GeoTIFFs at the same maximum error, in one run.
#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/planner/input_probe.hpp"
#include "qorv/encoder/planner/plan.hpp"
#include "qorv/interop/gdal_support.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

// Takes one series through both codecs twice, without and with residual corrections. The series is
// probed once; each pass then encodes a container, decodes it frame by frame, and passes its
// largest absolute error to the LERC run as the error bound, so the container run has to come
// first. Both runs read the source through the same function and sum errors with the same
// accumulator, which needs both value arrays in band, row, column order and in physical units.
// Results leave as benchmark counters, those of the corrected pass under the prefix "res_".
struct Errors {
  double rmse = 0, max_abs = 0;
};

// One frame of a GeoTIFF in physical units (stored value x scale), NaN
// where the file declares nodata.
std::vector<double> read_physical(GDALDataset& ds, double scale) {
  const int W = ds.GetRasterXSize(), H = ds.GetRasterYSize(), C = ds.GetRasterCount();
  // The cast comes first so that the whole product is computed in size_t, not int.
  std::vector<double> v(static_cast<std::size_t>(W) * H * C);
  for (int b = 0; b < C; ++b) {
    auto* band = ds.GetRasterBand(b + 1);
    // GDAL returns a number even when a band declares no nodata value; only this flag tells the
    // two cases apart.
    int has = 0;
    const double nodata = band->GetNoDataValue(&has);
    // Bands lie one after another: for 50 x 50 pixels, band index 2 starts at element 5000.
    double* plane = v.data() + static_cast<std::size_t>(b) * W * H;
    // GDAL converts any stored type to double here. A failed read ends the program, so no figures
    // come from a half-filled plane.
    if (band->RasterIO(GF_Read, 0, 0, W, H, plane, W, H, GDT_Float64, 0, 0, nullptr) != CE_None) std::abort();
    // The nodata test runs on the stored value, before scaling: -9999 at scale 0.0001 would become
    // -0.9999 and match no longer.
    for (int i = 0; i < W * H; ++i) plane[i] = (has && plane[i] == nodata) ? NAN : plane[i] * scale;
  }
  return v;  // (bands, rows, columns)
}

// Adds to the caller's running totals, so one set of zeroed variables serves a whole series. With
// want {1, NaN, 3} and got {1.5, 2, 3}, n grows by 2, sq by 0.25, and mx becomes at least 0.5. The
// got array must be at least as long as want.
void accumulate(const std::vector<double>& want, const std::vector<double>& got, double& sq, double& mx,
                std::int64_t& n) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!std::isfinite(want[i]) || !std::isfinite(got[i])) continue;
    const double e = got[i] - want[i];
    sq += e * e;
    mx = std::max(mx, std::fabs(e));
    ++n;
  }
}

// Size and errors summed over all frames of a series, so both codecs compare as single totals.
struct Outcome {
  std::int64_t bytes = 0;
  Errors err;
};

// Lets the planner choose the settings, overrides only the training mode and the residual switch,
// then measures by reading the finished file back.
Outcome qorv_run(const encoder::ProbeResult& probe, double scale, const fs::path& out, bool residuals) {
  encoder::QORVConfig cfg;
  cfg = encoder::estimate_config(probe.input_folder, out);
  cfg.params["train_mode"] = "native_cpu";
  cfg.save_residuals = residuals;
  encoder::compress(cfg);
  Outcome o;
  o.bytes = static_cast<std::int64_t>(fs::file_size(out));
  dataset::QORVDataset ds(out.string(), "native_cpu");
  double sq = 0, mx = 0;
  std::int64_t n = 0;
  for (std::int64_t t = 0; t < probe.T; ++t) {
    // Frame t of the container is compared with input file t, so this relies on one file per time
    // step in the same order.
    std::unique_ptr<GDALDataset> src(qorv::core::open_gdal(probe.input_files[t], GDAL_OF_RASTER | GDAL_OF_READONLY));
    const auto want = read_physical(*src, scale);
    const auto frame = ds.read(t);  // (rows, columns, bands)
    std::vector<double> got(want.size());
    const std::int64_t H = probe.H, W = probe.W, C = probe.n_bands;
    // Reorders the decoded frame from interleaved bands to the plane order of the source: with H =
    // W = 50, band 1, row 2, column 3 goes to (50 + 2) * 50 + 3 = 2603.
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x)
        for (std::int64_t c = 0; c < C; ++c) got[(c * H + y) * W + x] = frame(y, x, c);
    accumulate(want, got, sq, mx, n);
  }
  // With no valid value the divisor is 1, which gives an RMSE of 0 and not NaN.
  o.err = {std::sqrt(sq / static_cast<double>(std::max<std::int64_t>(n, 1))), mx};
  return o;
}

// Every frame through LERC_ZSTD with MAX_Z_ERROR = max_err (physical units).
Outcome lerc_run(const encoder::ProbeResult& probe, double scale, double max_err) {
  Outcome o;
  double sq = 0, mx = 0;
  std::int64_t n = 0;
  auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  // LERC works on stored values, so the physical bound is divided by the scale: 0.015 at scale
  // 0.0001 becomes 150.
  const std::string z = fmt::format("MAX_Z_ERROR={:.9g}", max_err / scale);
  for (const auto& f : probe.input_files) {
    std::unique_ptr<GDALDataset> src(qorv::core::open_gdal(f, GDAL_OF_RASTER | GDAL_OF_READONLY));
    const char* opts[] = {"COMPRESS=LERC_ZSTD", z.c_str(), "INTERLEAVE=PIXEL", nullptr};
    const std::string mem = "/vsimem/lerc_" + f.filename().string();
    std::unique_ptr<GDALDataset> dst(core::create_raster_copy(*drv, mem, *src, const_cast<char**>(opts)));
    // Closing the copy flushes it; the size and the read-back below need the finished file.
    dst.reset();
    VSIStatBufL st;
    if (VSIStatL(mem.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + mem);
    o.bytes += st.st_size;
    std::unique_ptr<GDALDataset> back(qorv::core::open_gdal(mem, GDAL_OF_RASTER | GDAL_OF_READONLY));
    accumulate(read_physical(*src, scale), read_physical(*back, scale), sq, mx, n);
    // The dataset is closed before its in-memory file is deleted.
    back.reset();
    VSIUnlink(mem.c_str());
  }
  o.err = {std::sqrt(sq / static_cast<double>(std::max<std::int64_t>(n, 1))), mx};
  return o;
}

void BM_PlannerDefaults(benchmark::State& state, const char* folder_text) {
  const fs::path folder = folder_text;
  qorv::core::gdal_ready();
  core::ProgressBar::set_global_enabled(false);
  // As the qorv program does: small inputs keep the minimum step count
  // with batches sized to their workload.
  ::setenv("PYQORV_NATIVE_WORKLOAD_CAP", "1", 0);
  const encoder::ProbeResult probe = encoder::probe(folder);
  const double scale = encoder::dtype_scale(probe.dtype).value_or(1.0);
  const fs::path dir = fs::temp_directory_path() / "qorv_bench_auto_encode";
  qorv::core::make_folders(dir);
  for (auto _ : state) {
    for (bool residuals : {false, true}) {
      const fs::path out = dir / fmt::format("{}{}.qorv", folder.filename().string(), residuals ? "_res" : "");
      // Starts from no file, so a container left by an earlier run plays no part in the result.
      fs::remove(out);
      const Outcome q = qorv_run(probe, scale, out, residuals);
      const Outcome l = lerc_run(probe, scale, q.err.max_abs);
      const std::string tag = residuals ? "res_" : "";
      state.counters[tag + "qorv_bytes"] = static_cast<double>(q.bytes);
      state.counters[tag + "qorv_rmse"] = q.err.rmse;
      state.counters[tag + "max_abs_err"] = q.err.max_abs;
      state.counters[tag + "lerc_bytes"] = static_cast<double>(l.bytes);
      state.counters[tag + "lerc_rmse"] = l.err.rmse;
      // Above 1 the container is the smaller one: 300000 LERC bytes against 100000 give 3.
      state.counters[tag + "lerc_over_qorv_bytes"] = static_cast<double>(l.bytes) / static_cast<double>(q.bytes);
    }
  }
}

}  // namespace

// One iteration is a full run of two encodes, two decodes and two LERC passes, all within the
// measured time.
BENCHMARK_CAPTURE(BM_PlannerDefaults, bcsd_tas, QORV_SOURCE_DIR "/tests/data/bcsd_tas")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PlannerDefaults, cbers4_awfi_24, QORV_SOURCE_DIR "/data/demo/cbers4_awfi_24")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
