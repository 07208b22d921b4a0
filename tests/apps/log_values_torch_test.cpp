// `train.use_log: true` means one thing from training to every reader: the
// first frames of the real demo series trained as log(1 + x), in both engines, as one chunk and
// tiled, gives back its own values through the GeoTIFF export, the NetCDF
// export, the dataset read and the server's pixel series, each within the
// bound the container records, with a PSNR in the source's units; meta.json
// and every chunk record say the values were log-trained. A value whose
// log(1 + x) has no value is a missing value, its pixel masked.
#include <gdal_priv.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/container.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/services/cube_registry.hpp"
#include "qorv/tiled/encode_tiled.hpp"

namespace qorv::log_values {
namespace {

namespace fs = std::filesystem;
using core::Json;

const fs::path kDemo = fs::path(QORV_SOURCE_DIR) / "data" / "demo" / "cbers4_awfi_24";
constexpr int kFrames = 6;

// The demo's first frames, with the files beside them, in a folder of
// their own: a real series, small enough to train in seconds.
fs::path first_frames(const fs::path& to) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kDemo)) {
    if (e.path().extension() == ".tif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(to);
  for (std::size_t i = 0; i < files.size() && i < kFrames; ++i) {
    fs::copy_file(files[i], to / files[i].filename());
    const fs::path aux = files[i].string() + ".aux.xml";
    if (fs::exists(aux)) fs::copy_file(aux, to / aux.filename());
  }
  return to;
}

// The demo series as its files hold it: frames in name order, each
// (H, W, C) in double times the run's data scale; NaN where a band holds
// its no-data value.
struct Series {
  int frames = 0, height = 0, width = 0, bands = 0;
  std::vector<double> values;
  double at(int t, int y, int x, int c) const {
    return values[((static_cast<std::size_t>(t) * height + y) * width + x) * bands + c];
  }
};

Series read_source(const fs::path& folder, double scale) {
  GDALAllRegister();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".tif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  Series s;
  for (const fs::path& f : files) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(f.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << f;
    if (!ds) return s;
    s.height = ds->GetRasterYSize();
    s.width = ds->GetRasterXSize();
    s.bands = ds->GetRasterCount();
    const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
    std::vector<double> v(plane * s.bands);
    EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, s.width, s.height, v.data(), s.width, s.height, GDT_Float64, s.bands,
                           nullptr, 0, 0, 0),
              CE_None);
    for (std::size_t p = 0; p < plane; ++p) {
      for (int c = 0; c < s.bands; ++c) {
        int has = 0;
        const double nodata = ds->GetRasterBand(c + 1)->GetNoDataValue(&has);
        const double raw = v[c * plane + p];
        s.values.push_back(has && raw == nodata ? NAN : raw * scale);
      }
    }
    ++s.frames;
  }
  return s;
}

// Per band, the largest of every chunk's recorded bound.
std::vector<double> recorded_bounds(const format::Container& c) {
  std::vector<double> out;
  for (const auto& entry : c.manifest.chunks) {
    const auto sections = format::read_chunk_bytes(c.read_chunk(entry.file));
    Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
    if (!t.is_array()) t = Json::array({t});
    for (std::size_t b = 0; b < t.size(); ++b) {
      out.resize(std::max(out.size(), t.size()), 0.0);
      out[b] = std::max(out[b], t[b].get<double>());
    }
  }
  return out;
}

// How one reader's values stand against the source: the values past the
// band's bound, the largest error, and how many were compared.
struct Errors {
  std::int64_t over = 0, compared = 0;
  double worst = 0.0;
  void add(double got, double want, double bound) {
    if (std::isnan(want)) return;
    const double err = std::isfinite(got) ? std::fabs(got - want) : INFINITY;
    worst = std::max(worst, err);
    over += !(err <= bound);
    ++compared;
  }
};

// The frames of a GeoTIFF export folder, or of one NetCDF variable per band
// (one raster band per frame), through `value(t, y, x, c)`.
Errors compare_geotiffs(const fs::path& folder, const Series& s, const std::vector<double>& bound) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files.size(), static_cast<std::size_t>(s.frames));
  Errors e;
  for (int t = 0; t < s.frames && t < static_cast<int>(files.size()); ++t) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(files[t].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << files[t];
    if (!ds) return e;
    const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
    std::vector<double> v(plane * s.bands);
    EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, s.width, s.height, v.data(), s.width, s.height, GDT_Float64, s.bands,
                           nullptr, 0, 0, 0),
              CE_None);
    for (int c = 0; c < s.bands; ++c) {
      for (std::size_t p = 0; p < plane; ++p) {
        e.add(v[c * plane + p], s.at(t, static_cast<int>(p) / s.width, static_cast<int>(p) % s.width, c), bound[c]);
      }
    }
  }
  return e;
}

Errors compare_netcdf(const fs::path& nc, const Series& s, const std::vector<double>& bound,
                      const std::vector<std::string>& names) {
  Errors e;
  for (int c = 0; c < s.bands; ++c) {
    const std::string sub = fmt::format("NETCDF:\"{}\":{}", nc.string(), names[c]);
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(sub.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << sub;
    if (!ds) return e;
    EXPECT_EQ(ds->GetRasterCount(), s.frames);
    // The y axis may run either way; the transform says which.
    double gt[6];
    ds->GetGeoTransform(gt);
    const bool south_up = gt[5] > 0;
    std::vector<double> v(static_cast<std::size_t>(s.height) * s.width);
    for (int t = 0; t < s.frames; ++t) {
      EXPECT_EQ(ds->GetRasterBand(t + 1)->RasterIO(GF_Read, 0, 0, s.width, s.height, v.data(), s.width, s.height,
                                                   GDT_Float64, 0, 0),
                CE_None);
      for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
          const int row = south_up ? s.height - 1 - y : y;
          e.add(v[static_cast<std::size_t>(row) * s.width + x], s.at(t, y, x, c), bound[c]);
        }
      }
    }
  }
  return e;
}

// Per band, the PSNR of the dataset read against the source, in the
// source's units: the band's largest value over the RMSE of its values.
std::vector<double> measured_psnr(const fs::path& container, const char* mode, const Series& s) {
  dataset::QORVDataset ds(container.string(), mode);
  std::vector<double> sse(s.bands, 0.0), peak(s.bands, -INFINITY);
  std::vector<std::int64_t> n(s.bands, 0);
  for (int t = 0; t < s.frames; ++t) {
    const core::NdArray<float> got = ds.read(dataset::TimeValue(t));
    for (int p = 0; p < s.height * s.width; ++p) {
      for (int c = 0; c < s.bands; ++c) {
        const double want = s.at(t, p / s.width, p % s.width, c);
        if (std::isnan(want)) continue;
        const double err = static_cast<double>(got[static_cast<std::int64_t>(p) * s.bands + c]) - want;
        sse[c] += err * err;
        peak[c] = std::max(peak[c], want);
        ++n[c];
      }
    }
  }
  std::vector<double> out;
  for (int c = 0; c < s.bands; ++c) out.push_back(20.0 * std::log10(peak[c] / std::sqrt(sse[c] / n[c])));
  return out;
}

Errors compare_dataset(const fs::path& container, const char* mode, const Series& s, const std::vector<double>& bound) {
  dataset::QORVDataset ds(container.string(), mode);
  Errors e;
  for (int t = 0; t < s.frames; ++t) {
    const core::NdArray<float> got = ds.read(dataset::TimeValue(t));
    EXPECT_EQ(got.size(), static_cast<std::int64_t>(s.height) * s.width * s.bands);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        for (int c = 0; c < s.bands; ++c) {
          e.add(got[(static_cast<std::int64_t>(y) * s.width + x) * s.bands + c], s.at(t, y, x, c), bound[c]);
        }
      }
    }
  }
  return e;
}

// The server's pixel series of every 7th pixel, through its router.
Errors compare_server(const fs::path& container, const Series& s, const std::vector<double>& bound) {
  server::ServerSettings settings;
  settings.data_roots = {container.parent_path()};
  settings.development = true;
  settings.rate_limit.limit = 1 << 20;
  settings.validate();
  server::services::CubeRegistry registry(2);
  server::api::v1::Router router(settings, registry, {});
  auto call = [&](const std::string& method, const std::string& path, server::api::v1::FieldList query,
                  std::string body = "") {
    testing::internal::CaptureStdout();
    const auto r = router.handle({method, path, std::move(query), {}, std::move(body), "127.0.0.1"});
    testing::internal::GetCapturedStdout();
    return r;
  };
  const auto loaded = call("POST", "/api/v1/load", {}, Json{{"file_path", container.filename().string()}}.dump());
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  const std::string id = Json::parse(loaded.body)["file_id"].get<std::string>();
  Errors e;
  for (int p = 0; p < s.height * s.width; p += 7) {
    const int y = p / s.width, x = p % s.width;
    const auto r = call("GET", "/api/v1/" + id + "/pixel-series", {{"row", std::to_string(y)}, {"col", std::to_string(x)}});
    EXPECT_EQ(r.status, 200) << r.body;
    const Json series = Json::parse(r.body)["series"];
    EXPECT_EQ(series.size(), static_cast<std::size_t>(s.frames));
    for (int t = 0; t < s.frames && t < static_cast<int>(series.size()); ++t) {
      for (int c = 0; c < s.bands; ++c) {
        const Json& v = series[t]["values"][c];
        e.add(v.is_number() ? v.get<double>() : NAN, s.at(t, y, x, c), bound[c]);
      }
    }
  }
  return e;
}

// Runs the export checker (a shell command line: quote paths), bounded in
// time as run_qorv is.
test::CliRun run_export_check(const test::TempDir& dir, const std::string& args) {
  const fs::path out = dir / "check-out.txt", err = dir / "check-err.txt";
  const std::string cmd = fmt::format("timeout -k 10 300 '{}' {} > '{}' 2> '{}'", QORV_EXPORT_CHECK, args,
                                      out.string(), err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out), test::read_text(err)};
}

// The planned configuration with log values, corrections, `mode` and, when
// `tile` is above 0, spatial tiles of that edge.
std::string log_config(const std::string& planned, const fs::path& output, const char* mode, int tile) {
  std::string out;
  std::istringstream in(planned);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = line.substr(0, line.find(':'));
    if (key == "  output_model") line = "  output_model: " + output.string();
    if (key == "  epochs") line = "  epochs: 3\n  use_log: true";
    if (key == "  mode") line = fmt::format("  mode: {}", mode);
    if (key == "  xy_hash_size" || key == "  t_hash_size") line = key + ": 12";
    if (key == "  decoder_hidden") line = "  decoder_hidden: 16";
    if (key == "  n_hidden_layers") line = "  n_hidden_layers: 1";
    if (key == "  early_stop") line = "  early_stop: false";
    if (key == "  save_residuals") line = "  save_residuals: true";
    if (key == "  bake_preview") line = "  bake_preview: false";
    if (tile > 0 && key == "  enabled") line = "  enabled: true";
    if (tile > 0 && key == "  xy_tile_size") line = fmt::format("  xy_tile_size: {}", tile);
    out += line + "\n";
  }
  return out;
}

TEST(LogValues, EveryReaderGivesTheSourceWithinTheRecordedBound) {
  encoder::gpugrid::register_torch_field_network();
  test::TempDir dir;
  const fs::path input = first_frames(dir / "series");
  const fs::path planned = dir / "planned.yaml";
  const test::CliRun plan =
      test::run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", input.string(), planned.string()));
  ASSERT_EQ(plan.status, 0) << plan.err;
  const std::string planned_text = test::read_text(planned);
  ASSERT_NE(planned_text.find("data_scale: 0.0001"), std::string::npos) << planned_text;
  const Series source = read_source(input, 1e-4);
  ASSERT_EQ(source.frames, kFrames);
  const std::vector<std::string> names = {"B1", "B2", "B3", "B4"};

  for (const char* mode : {"native_cpu", "tcnn_cuda"}) {
    for (const int tile : {0, 32}) {
      const std::string name = fmt::format("{}-{}", mode, tile > 0 ? "tiled" : "one-chunk");
      SCOPED_TRACE(name);
      const fs::path container = dir / (name + ".qorv"), config = dir / (name + ".yaml");
      std::ofstream(config) << log_config(planned_text, container, mode, tile);
      const test::CliRun run = test::run_qorv(dir, fmt::format("compress '{}'", config.string()));
      ASSERT_EQ(run.status, 0) << run.out << run.err;

      const format::Container c = format::Container::open(container);
      EXPECT_TRUE(c.meta.use_log);
      EXPECT_EQ(c.manifest.chunks.size(), tile > 0 ? 4u : 1u);
      for (const auto& entry : c.manifest.chunks) {
        EXPECT_EQ(format::chunk_log_flag(format::read_chunk_bytes(c.read_chunk(entry.file)).chunk_meta), true)
            << entry.file;
      }
      const std::vector<double> bound = recorded_bounds(c);
      ASSERT_EQ(bound.size(), 4u);

      const fs::path tifs = dir / (name + "-tifs"), nc = dir / (name + ".nc");
      test::CliRun ex = test::run_qorv(dir, fmt::format("export '{}' '{}'", container.string(), tifs.string()));
      ASSERT_EQ(ex.status, 0) << ex.err;
      ex = test::run_qorv(dir, fmt::format("export '{}' '{}'", container.string(), nc.string()));
      ASSERT_EQ(ex.status, 0) << ex.err;

      core::ProgressBar::set_global_enabled(false);
      const struct {
        const char* reader;
        Errors errors;
      } readers[] = {
          {"GeoTIFF export", compare_geotiffs(tifs, source, bound)},
          {"NetCDF export", compare_netcdf(nc, source, bound, names)},
          {"dataset read", compare_dataset(container, mode, source, bound)},
          {"server pixel series", compare_server(container, source, bound)},
      };
      core::ProgressBar::set_global_enabled(true);
      for (const auto& r : readers) {
        SCOPED_TRACE(r.reader);
        EXPECT_GT(r.errors.compared, 0);
        EXPECT_EQ(r.errors.over, 0) << "largest error " << r.errors.worst << "; bounds " << bound[0] << " "
                                    << bound[1] << " " << bound[2] << " " << bound[3];
      }

      // The PSNR the container stores and the run prints is the one its
      // values show in the source's units, the peak included.
      core::ProgressBar::set_global_enabled(false);
      const std::vector<double> psnr = measured_psnr(container, mode, source);
      const std::optional<Json> metrics = dataset::QORVDataset(container.string(), mode).metrics();
      core::ProgressBar::set_global_enabled(true);
      ASSERT_TRUE(metrics);
      for (int b = 0; b < source.bands; ++b) {
        const double stored = metrics->at("bands").at(b).at("psnr").get<double>();
        EXPECT_NEAR(stored, psnr[b], 0.5) << "band " << b;
        EXPECT_NE(run.out.find(fmt::format("quality {}: RMSE=", names[b])), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(fmt::format("PSNR={:.2f}dB", stored)), std::string::npos) << run.out;
      }
    }
  }
}

// A series of 3 frames, 8 by 8, of one float32 band between 0.5 and 3, with
// `low` at one pixel of the second frame.
fs::path series_with(const fs::path& folder, double low) {
  for (int f = 0; f < 3; ++f) {
    std::vector<double> v(64);
    for (int i = 0; i < 64; ++i) v[i] = 0.5 + 2.5 * ((i * 7 + f * 5) % 23) / 22.0;
    if (f == 1) v[9] = low;
    test::write_tiff((folder / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                     {.width = 8, .height = 8, .values = v});
  }
  return folder;
}

// Values beside -1, one a pixel of the second frame, under every training
// precision of both engines: exactly those at or below -1 are left out,
// with their pixels and the line that counts them; every value above -1,
// however close (half precision reads -0.9999 as -1), trains and comes
// back within the recorded bound.
TEST(LogValues, OnlyValuesAtOrBelowMinusOneAreLeftOutInEveryPrecision) {
  encoder::gpugrid::register_torch_field_network();
  encoder::gpugrid::register_gpugrid_compressor();
  core::ProgressBar::set_global_enabled(false);
  test::TempDir dir;
  const struct {
    float value;
    bool left_out;
  } near[] = {{-0.9f, false}, {-0.9999f, false}, {-0.9999999f, false}, {-1.0f, true}, {-1.0000001f, true}};
  const fs::path input = dir / "near";
  for (int f = 0; f < 3; ++f) {
    std::vector<double> v(64);
    for (int i = 0; i < 64; ++i) v[i] = 0.5 + 2.5 * ((i * 7 + f * 5) % 23) / 22.0;
    if (f == 1) {
      for (std::size_t k = 0; k < std::size(near); ++k) v[9 + 11 * k] = near[k].value;
    }
    test::write_tiff((input / fmt::format("s_D2020010{}_.tif", f + 1)).string(), {.width = 8, .height = 8, .values = v});
  }
  for (const char* mode : {"native_cpu", "native_wgpu", "tcnn_cuda"}) {
    for (const char* dtype : {"auto", "float16", "float32"}) {
      const std::string name = fmt::format("{} {}", mode, dtype);
      SCOPED_TRACE(name);
      tiled::EncodeTiledOptions o;
      o.bake_preview = false;
      o.data_scale = 1.0;
      o.save_residuals = true;
      o.residual_threshold = 0.0;
      o.params_override = core::loads(fmt::format(R"({{"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
          "xy_hash_size": 10, "t_hash_size": 10, "train_mode": "{}", "train_dtype": "{}", "batch_size": 256,
          "early_stop": false, "use_log": true}})",
                                                  mode, dtype));
      const fs::path out = dir / (name + ".qorv");
      std::string message;
      const std::string log = test::captured_stdout(
          [&] { message = test::error_of<core::ValueError>([&] { tiled::encode_tiled(input, out, o); }); });
      ASSERT_EQ(message, "<no error>");
      EXPECT_NE(log.find(" -> band 0: 2 valid values at or below -1 (the lowest -1.0000001) have no log(1 + x) for "
                         "use_log: left out as missing, with their pixels\n"),
                std::string::npos)
          << log;
      Series source = read_source(input, 1.0);
      for (std::size_t k = 0; k < std::size(near); ++k) {
        if (near[k].left_out) source.values[64 + 9 + 11 * k] = NAN;
      }
      const std::vector<double> bound = recorded_bounds(format::Container::open(out));
      ASSERT_EQ(bound.size(), 1u);
      const Errors e = compare_dataset(out, mode, source, bound);
      EXPECT_EQ(e.compared, 3 * 64 - 2);
      EXPECT_EQ(e.over, 0) << "largest error " << e.worst << " over the bound " << bound[0];
      dataset::QORVDataset ds(out.string(), mode);
      const core::NdArray<float> frame = ds.read(dataset::TimeValue(1));
      for (std::size_t k = 0; k < std::size(near); ++k) {
        EXPECT_EQ(std::isnan(frame[static_cast<std::int64_t>(9 + 11 * k)]), near[k].left_out) << near[k].value;
      }
      // The container's metrics count what was left out.
      const std::optional<Json> metrics = ds.metrics();
      ASSERT_TRUE(metrics);
      EXPECT_EQ(metrics->at("bands").at(0).at("n_without_log"), 2);
      EXPECT_EQ(metrics->at("bands").at(0).at("n_masked_with_pixel"), 0);
    }
  }
  core::ProgressBar::set_global_enabled(true);

  // Without corrections, in the default mode (half precision targets), the
  // export checker holds the export to the largest error metrics.json
  // records, and counts the values use_log left out apart, not as lost.
  const fs::path plain = dir / "plain.qorv", tifs = dir / "plain-tifs";
  tiled::EncodeTiledOptions o;
  o.bake_preview = false;
  o.data_scale = 1.0;
  o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2, "xy_hash_size": 10,
      "t_hash_size": 10, "batch_size": 256, "early_stop": false, "use_log": true})");
  test::captured_stdout([&] { tiled::encode_tiled(input, plain, o); });
  ASSERT_EQ(test::run_qorv(dir, fmt::format("export '{}' '{}'", plain.string(), tifs.string())).status, 0);
  const test::CliRun check = run_export_check(
      dir, fmt::format("'{}' '{}' --container '{}'", input.string(), tifs.string(), plain.string()));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("values at or below -1 left out by use_log: 2, other values masked with their pixel: 0\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("valid values 192  lost 0  over the bound 0"), std::string::npos) << check.out;
}

// log(1 + x) has no value at or below -1: a valid value there, as read or
// as the data scale makes it, is left out as a missing value and its pixel
// comes back missing, in both engines, one chunk and tiled, from the library
// and from a configuration file, with a line naming the band and the value;
// every other value comes back within the recorded bound, and -0.5 trains
// as any value.
TEST(LogValues, AValidValueAtOrBelowMinusOneIsLeftOutAsMissing) {
  encoder::gpugrid::register_torch_field_network();
  encoder::gpugrid::register_gpugrid_compressor();
  core::ProgressBar::set_global_enabled(false);
  test::TempDir dir;
  const struct {
    const char* name;
    double low, data_scale;
    const char* value;  // as the line names it; nullptr: trains as any value
  } cases[] = {
      {"-1", -1.0, 1.0, "-1"},
      {"-1.5", -1.5, 1.0, "-1.5"},
      {"-11", -11.0, 1.0, "-11"},
      {"-1.1 scaled by 10", -1.1, 10.0, "-11"},
      {"-5 scaled by 0.1", -5.0, 0.1, nullptr},
  };
  for (const auto& c : cases) {
    const fs::path input = series_with(dir / c.name, c.low);
    for (const char* mode : {"native_cpu", "tcnn_cuda"}) {
      for (const int tile : {0, 4}) {
        const std::string name = fmt::format("{} {} {}", c.name, mode, tile > 0 ? "tiled" : "one-chunk");
        SCOPED_TRACE(name);
        tiled::EncodeTiledOptions o;
        o.bake_preview = false;
        o.xy_tile_size = tile;
        o.data_scale = c.data_scale;
        o.save_residuals = true;
        o.residual_threshold = 0.0;
        o.params_override = core::loads(fmt::format(R"({{"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
          "xy_hash_size": 10, "t_hash_size": 10, "train_mode": "{}", "batch_size": 256, "early_stop": false,
          "use_log": true}})",
                                                    mode));
        const fs::path out = dir / (name + ".qorv");
        std::string message;
        const std::string log = test::captured_stdout(
            [&] { message = test::error_of<core::ValueError>([&] { tiled::encode_tiled(input, out, o); }); });
        ASSERT_EQ(message, "<no error>");
        Series source = read_source(input, c.data_scale);
        const std::size_t cell = 64 + 9;  // frame 1, pixel 9
        if (c.value != nullptr) {
          EXPECT_NE(log.find(fmt::format(" -> band 0: 1 valid value at or below -1 (the lowest {}) has no log(1 + x) "
                                         "for use_log: left out as missing, with its pixel\n",
                                         c.value)),
                    std::string::npos)
              << log;
          source.values[cell] = NAN;
        }
        const std::vector<double> bound = recorded_bounds(format::Container::open(out));
        ASSERT_EQ(bound.size(), 1u);
        const Errors e = compare_dataset(out, mode, source, bound);
        EXPECT_EQ(e.compared, 3 * 64 - (c.value != nullptr ? 1 : 0));
        EXPECT_EQ(e.over, 0) << "largest error " << e.worst << " over the bound " << bound[0];
        if (c.value != nullptr) {
          dataset::QORVDataset ds(out.string(), mode);
          EXPECT_TRUE(std::isnan(ds.read(dataset::TimeValue(1))[9]));
        }
      }
    }
  }
  core::ProgressBar::set_global_enabled(true);

  // The same line from a configuration file, led by it.
  const fs::path input = dir / "-11";
  const fs::path planned = dir / "planned.yaml";
  ASSERT_EQ(test::run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", input.string(), planned.string())).status,
            0);
  const fs::path config = dir / "log.yaml";
  std::ofstream(config) << log_config(test::read_text(planned), dir / "cli.qorv", "native_cpu", 0);
  const test::CliRun run = test::run_qorv(dir, fmt::format("compress '{}'", config.string()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(" -> band 0: 1 valid value at or below -1 (the lowest -11) has no log(1 + x) for use_log: "
                         "left out as missing, with its pixel\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace qorv::log_values
