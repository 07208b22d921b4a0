// Dataset query speed on a real multi-chunk container: the MODIS series of
// 392 frames (40 x 40 pixels, 2 bands) encoded as four chunks split in time,
// beside the same values read from a LERC_ZSTD GeoTIFF stack made from the
// same cube in the same run. One pixel's full series with warm readers, and
// the largest window the data allows (the whole 40 x 40 frame).
#include <benchmark/benchmark.h>

#include "quiet_stdout.hpp"
#include <gdal_priv.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

// The first call to fixture() links the frames into one folder per segment, trains a small model
// on each, packs the results into a container, and then writes each frame as a GeoTIFF that stays
// open. The benchmarks ask both forms for the same pixel or the same frame. They share that single
// Fixture, so whichever runs first pays for the encoding, before its timed loop starts.
constexpr int kSegments = 4;

// Finds the eight digits after "_D" anywhere in the name: "a_D20150203_b.tif" gives
// "2015-02-03T10:30:00". The time of day is fixed, so only the date tells frames apart. A name
// without the pattern throws, which stops the fixture from being built.
std::string iso_date(const std::string& name) {
  static const std::regex re("_D(\\d{4})(\\d{2})(\\d{2})_");
  std::smatch m;
  if (!std::regex_search(name, m, re)) throw std::runtime_error("no date in " + name);
  return m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T10:30:00";
}

struct Fixture {
  fs::path dir;
  fs::path container;
  std::vector<std::unique_ptr<GDALDataset>> lerc;  // one open file per frame
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;

  Fixture() {
    qorv::core::gdal_ready();
    core::ProgressBar::set_global_enabled(false);
    dir = qorv::core::make_temporary_folder("qorv-bench-ds");
    const fs::path src = fs::path(QORV_SOURCE_DIR) / "bench" / "data" / "modis_sinop_392";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src))
      if (e.path().extension() == ".tif") files.push_back(e.path());
    // Directory iteration has no promised order, so the sort fixes frame numbers for both forms.
    // encode() takes the first and last dates as the global range, so file names must sort by
    // date.
    std::sort(files.begin(), files.end());
    frames = static_cast<std::int64_t>(files.size());
    std::vector<std::string> dates;
    for (const auto& f : files) dates.push_back(iso_date(f.filename().string()));
    {
      QuietStdout quiet;
      encode(files, dates);
    }
    write_lerc_stack(files);
  }
  ~Fixture() {
    // The datasets are closed before their files are deleted, because some platforms refuse to
    // remove an open file.
    lerc.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Each time segment trained as one chunk, all against the whole series'
  // time range, then packed into one container.
  void encode(const std::vector<fs::path>& files, const std::vector<std::string>& dates) {
    // Division rounded up, so that four segments cover all frames: 392 frames give (392 + 3) / 4 =
    // 98 each.
    const std::int64_t per = (frames + kSegments - 1) / kSegments;
    format::Manifest manifest;
    manifest.chunk_grid.set("time", {kSegments, true, per});
    manifest.chunk_grid.set("y", {1, true, std::nullopt});
    manifest.chunk_grid.set("x", {1, true, std::nullopt});
    format::NamedEntries chunks;
    std::optional<format::Meta> meta;
    for (int s = 0; s < kSegments; ++s) {
      // The range excludes t1. The min shortens the last segment when the count does not divide
      // evenly: 10 frames would give 3 per segment and a last range of 9 to 10.
      const std::int64_t t0 = s * per, t1 = std::min(frames, t0 + per);
      const fs::path seg = dir / ("segment" + std::to_string(s));
      qorv::core::make_folders(seg);
      for (std::int64_t t = t0; t < t1; ++t) {
        const fs::path& frame = files[static_cast<std::size_t>(t)];
        // The loader takes a folder, not a list of files, so each segment needs a folder holding
        // just its own frames.
        core::make_link(frame, seg / frame.filename());
      }
      // A new compressor for each segment, so no trained state passes from one chunk to the next.
      encoder::QORVCompressor c({.train_dtype = "float32",
                                 .global_start_date = core::from_isoformat(dates.front()),
                                 .global_end_date = core::from_isoformat(dates.back()),
                                 .train_mode = "native_cpu"});
      c.load_dataset_folder(seg.string(), {.expected_bands = 2, .scale_factor = 1.0});
      c.prepare_training_data_optimized({});
      encoder::ModelOptions model;
      model.xy_hash_size = 14;
      model.xy_base_resolution = 8;
      model.xy_n_levels = 6;
      model.xy_per_level_scale = 1.5;
      model.xy_features_per_level = 2;
      model.t_hash_size = 14;
      model.t_base_resolution = 8;
      model.t_n_levels = 6;
      model.t_per_level_scale = 1.8;
      model.t_features_per_level = 2;
      model.spatial_scale = 1.0;
      model.decoder_hidden = 32;
      model.n_hidden_layers = 1;
      c.build_qorv_model(model);
      c.fit({.epochs = 2, .batch_size = 8192, .early_stop = false});
      const fs::path blob_path = dir / ("chunk" + std::to_string(s) + ".qorvc");
      const auto saved = c.save_chunk_blob(blob_path.string(), {});
      // The first segment's metadata becomes the base for the whole container. Its frame count and
      // time information are replaced after the loop.
      if (!meta) meta = saved.meta;
      format::ChunkEntry e;
      e.id = {s, 0, 0};
      e.bounds.set("time", {t0, t1});
      e.bounds.set("y", {0, saved.meta.height()});
      e.bounds.set("x", {0, saved.meta.width()});
      e.file = format::encode_chunk_filename(e.id, {"time", "y", "x"});
      core::Bytes blob = core::read_file(blob_path);
      // The size is taken before the blob is moved into chunks, as a moved-from buffer no longer
      // has a dependable size.
      e.size_bytes = static_cast<std::int64_t>(blob.size());
      manifest.chunks.push_back(e);
      chunks.emplace_back(e.file, std::move(blob));
    }
    meta->shape[0] = frames;
    format::TimeInfo time;
    time.values = std::vector<core::Json>(dates.begin(), dates.end());
    time.global_start = core::Json(dates.front());
    time.global_end = core::Json(dates.back());
    meta->time = time;
    height = meta->height();
    width = meta->width();
    bands = meta->n_bands();
    container = format::write_container(dir / "modis.qorv", *meta, manifest, std::move(chunks));
  }

  void write_lerc_stack(const std::vector<fs::path>& files) {
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    // A maximum error of 0 makes LERC keep the pixel values exactly. GDAL reads the list up to the
    // closing nullptr.
    const char* options[] = {"COMPRESS=LERC_ZSTD", "MAX_Z_ERROR=0", "TILED=YES", nullptr};
    for (std::size_t t = 0; t < files.size(); ++t) {
      std::unique_ptr<GDALDataset> in(qorv::core::open_gdal(files[t], GDAL_OF_RASTER | GDAL_OF_READONLY));
      const fs::path out = dir / ("lerc_" + std::to_string(t) + ".tif");
      std::unique_ptr<GDALDataset> copy(core::create_raster_copy(*gtiff, out.string(), *in, const_cast<char**>(options)));
      // Destroying the copy closes it and writes out what GDAL still holds in memory. This has to
      // happen before the same file is opened again for reading.
      copy.reset();
      lerc.emplace_back(qorv::core::open_gdal(out, GDAL_OF_RASTER | GDAL_OF_READONLY));
    }
  }
};

// Built on first use and destroyed at normal exit. If the constructor throws, the static stays
// unbuilt and the next call tries again.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DatasetSeries(benchmark::State& state) {
  auto& f = fixture();
  dataset::QORVDataset ds(f.container.string(), "native_cpu");
  ds.series({.rowcol = std::vector<double>{17, 23}});  // readers warm
  for (auto _ : state) {
    auto s = ds.series({.rowcol = std::vector<double>{17, 23}});
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["frames"] = static_cast<double>(f.frames);
}
BENCHMARK(BM_DatasetSeries)->Unit(benchmark::kMillisecond);

void BM_GdalLercSeries(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::int16_t> px(static_cast<std::size_t>(f.bands));
  std::vector<float> out(static_cast<std::size_t>(f.frames * f.bands));
  for (auto _ : state) {
    // The clock stops while the cached blocks of every frame are dropped, so only the reads count.
    state.PauseTiming();
    for (auto& ds : f.lerc) ds->FlushCache(false);  // decode, as the dataset does, not GDAL's block cache
    state.ResumeTiming();
    for (std::int64_t t = 0; t < f.frames; ++t) {
      auto* ds = f.lerc[static_cast<std::size_t>(t)].get();
      // RasterIO takes the column before the row, so 23, 17 is the same pixel as rowcol {17, 23}
      // above. Zero spacings mean packed output, which puts the band values side by side in px.
      if (ds->RasterIO(GF_Read, 23, 17, 1, 1, px.data(), 1, 1, GDT_Int16, static_cast<int>(f.bands), nullptr, 0, 0, 0,
                       nullptr) != CE_None) {
        // SkipWithError only marks the run as failed, so the return is needed to leave the loop.
        state.SkipWithError("RasterIO failed");
        return;
      }
      // Values are stored frame by frame: with 2 bands, frame 3 band 1 goes to index 3 * 2 + 1 =
      // 7.
      for (std::int64_t b = 0; b < f.bands; ++b) out[static_cast<std::size_t>(t * f.bands + b)] = px[static_cast<std::size_t>(b)];
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GdalLercSeries)->Unit(benchmark::kMillisecond);

// The whole frame: the largest window this 40 x 40 series allows.
void BM_DatasetWindow512(benchmark::State& state) {
  auto& f = fixture();
  dataset::QORVDataset ds(f.container.string(), "native_cpu");
  // An untimed read of the same frame comes first. With 98 frames per segment, frame 200 is in the
  // third chunk, which covers 196 to 293.
  ds.read(200);
  for (auto _ : state) {
    auto w = ds.read(200);
    benchmark::DoNotOptimize(w.data());
  }
  state.counters["pixels"] = static_cast<double>(f.height * f.width);
}
BENCHMARK(BM_DatasetWindow512)->Unit(benchmark::kMillisecond);

void BM_GdalLercWindow(benchmark::State& state) {
  auto& f = fixture();
  std::vector<float> out(static_cast<std::size_t>(f.height * f.width * f.bands));
  // Borrowed from the fixture, which keeps ownership. The index matches ds.read(200) and needs a
  // series of at least 201 frames.
  auto* ds = f.lerc[200].get();
  for (auto _ : state) {
    state.PauseTiming();
    ds->FlushCache(false);
    state.ResumeTiming();
    // Spacings are in bytes and interleave the bands within each pixel. For 40 columns and 2 float
    // bands, pixels are 8 bytes apart, rows 320 and bands 4.
    if (ds->RasterIO(GF_Read, 0, 0, static_cast<int>(f.width), static_cast<int>(f.height), out.data(),
                     static_cast<int>(f.width), static_cast<int>(f.height), GDT_Float32, static_cast<int>(f.bands),
                     nullptr, static_cast<GSpacing>(f.bands * 4), static_cast<GSpacing>(f.width * f.bands * 4), 4,
                     nullptr) != CE_None) {
      state.SkipWithError("RasterIO failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pixels"] = static_cast<double>(f.height * f.width);
}
BENCHMARK(BM_GdalLercWindow)->Unit(benchmark::kMillisecond);

}  // namespace
