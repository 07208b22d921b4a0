// HlsTileSource: granule scan, reference grid and window, Fmask-screened reads.
#include "qorv/encoder/hls/hls_tile_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/hls/hls_bands.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

namespace {

// Every granule folder at any depth under `root`, in the order met: the
// layout names each of them, whichever the filters then take.
std::vector<GranuleRecord> granule_folders(const fs::path& root) {
  std::vector<GranuleRecord> out;
  std::error_code ec;
  // A root that is not a directory gives an empty list, which the constructor turns into its
  // FileNotFoundError.
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A walk that fails midway ends here and returns the folders met so far instead of throwing.
    if (ec) break;
    const fs::path p = it->path();
    // The name prefix is tested first, so the directory test runs only for names that could be
    // granules. It also drops band files, whose names start the same way.
    if (p.filename().string().rfind("HLS.", 0) != 0 || !it->is_directory(ec)) continue;
    std::tuple<std::int64_t, std::string, core::DateTime> id;
    try {
      id = parse_hls_granule_id(p.filename().string());
    } catch (const core::ValueError&) {
      // A folder that starts with "HLS." but does not parse as a granule id is passed over without
      // a message.
      continue;
    }
    const auto& [sensor, tile_id, acquired] = id;
    out.push_back({p, sensor, tile_id, acquired});
  }
  return out;
}

// Threads that check granule files at once: reading is mostly decoding,
// and a few threads keep a tile of hundreds of granules quick without
// taking the machine.
constexpr int kCheckThreads = 4;

// check_granule of every candidate, in their order, on a few threads, with
// progress for a tile of many granules.
std::vector<GranuleCheck> check_granules(const std::vector<GranuleRecord>& candidates) {
  // All slots exist before the threads start, and each task writes only the slot of its own index.
  // The results thus need no lock and keep the candidates' order.
  std::vector<GranuleCheck> checks(candidates.size());
  if (candidates.empty()) return checks;
  // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1. A
  // machine with 8 hardware threads uses 4.
  const int threads = static_cast<int>(
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, static_cast<unsigned>(kCheckThreads)));
  core::ProgressBar bar({.label = "Checking HLS granules",
                         .total = static_cast<std::int64_t>(candidates.size()),
                         .unit = "granule"});
  std::mutex progress;
  core::parallel_for(static_cast<std::int64_t>(candidates.size()), threads, [&](std::int64_t i, int) {
    const GranuleRecord& g = candidates[static_cast<std::size_t>(i)];
    checks[static_cast<std::size_t>(i)] = check_granule(g.dir, g.sensor_id);
    // Taken after the check is done, so the lock serializes the progress bar and not the file
    // reading.
    const std::lock_guard lock(progress);
    bar.update(1);
  });
  bar.close();
  return checks;
}

}  // namespace

// Filters by date, sorts, checks every remaining granule's files, votes on a grid and then splits
// the candidates into kept and left out. The kept granules stay in sorted order, which becomes the
// frame order of the source.
GranuleScan HlsTileSource::scan_granules(const fs::path& root, std::optional<std::int64_t> year,
                                         const std::optional<core::DateTime>& start,
                                         const std::optional<core::DateTime>& end) {
  std::vector<GranuleRecord> candidates;
  std::vector<core::DateTime> outside_window;
  for (GranuleRecord& g : granule_folders(root)) {
    // A granule of another year is dropped without a record, while one outside the window is noted
    // so that say_left_out can report it.
    if (year && g.acquired.year() != *year) continue;
    if (!window_takes(g.acquired, start, end)) {
      outside_window.push_back(g.acquired);
      continue;
    }
    candidates.push_back(std::move(g));
  }
  // At equal times L30, with the lower id, precedes S30. The sort must come before the checks,
  // since `checks` is matched to `candidates` by index from then on.
  std::stable_sort(candidates.begin(), candidates.end(), [](const GranuleRecord& a, const GranuleRecord& b) {
    if (a.acquired != b.acquired) return a.acquired < b.acquired;
    return a.sensor_id < b.sensor_id;
  });
  std::vector<GranuleCheck> checks = check_granules(candidates);
  // The tile's grid: the one most of its files share, voted in frame order.
  std::set<std::string> tiles;
  std::vector<std::optional<format::RasterGrid>> votes;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A granule with a missing or unreadable file takes no part in the vote or in the count of
    // tiles.
    if (checks[i].problem) continue;
    tiles.insert(candidates[i].tile);
    for (const GranuleFile& f : checks[i].files) votes.emplace_back(f.grid);
  }
  std::optional<format::RasterGrid> tile_grid;
  // With granules of several tiles no common grid is set and no file is compared to one. The
  // constructor then rejects the mix by its tile names.
  if (tiles.size() == 1) {
    if (const auto first = most_shared_grid(votes)) tile_grid = votes[*first];
  }
  GranuleScan scan;
  scan.outside_window = std::move(outside_window);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::optional<std::string>& problem = checks[i].problem;
    // The loop ends at the first file off the grid, and it does not start for a granule that
    // already has a problem. One such file leaves out the whole granule.
    for (std::size_t k = 0; !problem && tile_grid && k < checks[i].files.size(); ++k) {
      const GranuleFile& f = checks[i].files[k];
      if (auto why = off_grid_reason(f.grid, *tile_grid)) problem = granule_file_problem(f.path, *why);
    }
    if (problem) {
      scan.left_out.push_back({candidates[i].dir, std::move(*problem)});
    } else {
      // The record is moved out, so `candidates[i]` must not be read after this point.
      scan.granules.push_back(std::move(candidates[i]));
    }
  }
  return scan;
}

// Covers only granules outside the date window; those with a problem are printed one by one in the
// constructor.
void HlsTileSource::say_left_out(const std::vector<core::DateTime>& left_out) const {
  if (auto line = left_out_line(granules.size(), left_out, start, end)) std::cout << *line << "\n" << std::flush;
}

// Scans the folder, fixes the tile and reference grid, applies the spatial window and then fills
// the description of the cube. The order matters: the reference file comes from the first kept
// granule, and the window is checked against that file's size.
HlsTileSource::HlsTileSource(fs::path r, const HlsOptions& o) : root(std::move(r)), year(o.year), start(o.start), end(o.end) {
  keep_channel_nan = true;
  C = static_cast<std::int64_t>(HLS_BANDS.size());
  if (o.spatial_window) {
    const auto& w = *o.spatial_window;
    // Only the number of values is checked here. Their ranges have to wait until the reference
    // raster's size is known.
    if (w.size() != 4) throw core::ValueError("spatial_window must be [row0, row1, col0, col1]");
    _window = std::array<std::int64_t, 4>{w[0], w[1], w[2], w[3]};
  }
  window_start = start;
  window_end = end;
  GranuleScan scan = scan_granules(root, year, start, end);
  granules = std::move(scan.granules);
  left_out = std::move(scan.left_out);
  // Printed before the test for an empty list, so that when every granule was left out the reasons
  // still appear ahead of the exception.
  for (const LeftOutGranule& g : left_out) {
    const std::string line = fmt::format("[Critical] HLS granule left out: {} ({})\n",
                                         core::escaped_text(g.dir.string()), core::escaped_text(g.reason));
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  if (granules.empty()) throw core::FileNotFoundError(fmt::format("no HLS L30/S30 granules under {}", root.string()));
  say_left_out(scan.outside_window);
  std::set<std::string> tiles;
  for (const auto& g : granules) tiles.insert(g.tile);
  if (tiles.size() != 1) {
    std::vector<std::string> quoted;
    for (const auto& t : tiles) quoted.push_back("'" + t + "'");
    throw core::ValueError(fmt::format("HlsTileSource requires one MGRS tile, found [{}]", fmt::join(quoted, ", ")));
  }
  // B02 is the blue band in both sensor columns, so this lookup works whichever sensor the first
  // granule has.
  const RasterSummary ref = read_meta(asset_path(granules.front().dir, "B02"));
  dtype = ref.dtype;
  crs = ref.crs;
  // read_scaled turns each file's fill value into NaN, so the cube itself carries no nodata
  // number.
  nodata.reset();
  std::int64_t r0 = 0, r1 = ref.H, c0 = 0, c1 = ref.W;
  if (_window) {
    r0 = (*_window)[0];
    r1 = (*_window)[1];
    c0 = (*_window)[2];
    c1 = (*_window)[3];
    // Both ranges are half-open and must hold at least one row and one column: on a raster of 3660
    // rows, [0, 3660) passes and [5, 5) does not.
    if (!(0 <= r0 && r0 < r1 && r1 <= ref.H && 0 <= c0 && c0 < c1 && c1 <= ref.W)) {
      throw core::ValueError(fmt::format("spatial_window ({}, {}, {}, {}) outside {}x{}", r0, r1, c0, c1, ref.H, ref.W));
    }
  }
  row0 = r0;
  col0 = c0;
  H = r1 - r0;
  W = c1 - c0;
  AffineList tr = ref.transform;
  // Moves the origin to the window's upper-left pixel and leaves the pixel size alone. With 30 m
  // pixels, an x origin of 600000 and col0 = 100, the new origin is 603000. Without an offset the
  // transform is kept exactly as read.
  if (row0 != 0 || col0 != 0) {
    const auto [a, b, c, d, e, f] = ref.transform;
    tr[2] = (c + a * static_cast<double>(col0)) + b * static_cast<double>(row0);
    tr[5] = (f + d * static_cast<double>(col0)) + e * static_cast<double>(row0);
  }
  transform = tr;
  // Frames, dates and sensor ids are all taken from `granules` in the same order, so index t means
  // the same granule in each of them.
  T = static_cast<std::int64_t>(granules.size());
  std::vector<core::DateTime> d;
  std::vector<std::int64_t> ids;
  for (const auto& g : granules) {
    d.push_back(g.acquired);
    ids.push_back(g.sensor_id);
  }
  dates = std::move(d);
  sensor_ids = std::move(ids);
  band_names = canonical_band_names();
  scales = std::vector<double>(static_cast<std::size_t>(C), HLS_SCALE);
  sensors = hls_sensors();
  // The set holds exactly one tile here, because any other number has thrown above.
  tile = *tiles.begin();
}

namespace {

struct Closer {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};

}  // namespace

// Fills a rows x cols x channels block for one frame: the bands are scaled one at a time, then the
// mask blanks whole pixels. The row and column bounds are relative to the spatial window, not to
// the file.
template <typename Out>
core::NdArray<Out> HlsTileSource::read_scaled(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                              std::int64_t c1) {
  // Negative indices count from the end as in Python, so -1 is the last frame and -T the first.
  if (t < -T || t >= T) throw core::IndexError("list index out of range");
  const GranuleRecord& g = granules[static_cast<std::size_t>(t < 0 ? t + T : t)];
  const std::int64_t rows = r1 - r0, cols = c1 - c0, n = rows * cols;
  constexpr Out kNaN = std::numeric_limits<Out>::quiet_NaN();
  // Starting from NaN is what lets the loop skip a band the sensor does not observe: the channel
  // keeps its place and simply has no data.
  core::NdArray<Out> out({rows, cols, C}, kNaN);
  // float32: the scale applied in float32, as training reads the values;
  // double: the stored number times the scale, exactly.
  const Out scale = static_cast<Out>(std::is_same_v<Out, float> ? static_cast<double>(static_cast<float>(HLS_SCALE))
                                                                 : HLS_SCALE);
  for (std::size_t k = 0; k < HLS_BANDS.size(); ++k) {
    const char* asset = g.sensor_id == SENSOR_S30 ? HLS_BANDS[k].s30_asset : HLS_BANDS[k].l30_asset;
    if (asset == nullptr) continue;  // the sensor does not observe this band: no data
    std::unique_ptr<GDALDataset, Closer> ds(detail::open_geotiff(asset_path(g.dir, asset).string()));
    int has_nd = 0;
    const double nd = ds->GetRasterBand(1)->GetNoDataValue(&has_nd);
    // The nodata value stored in the file takes precedence, and -9999 stands in when there is
    // none. The band's data type is passed along for the comparison.
    const NodataValue fill(has_nd ? nd : HLS_FILL, detail::gdal_type_name(ds->GetRasterBand(1)->GetRasterDataType()));
    // Adding row0 and col0 turns window coordinates into file coordinates.
    const auto values = detail::read_window_hwc(*ds, 1, 1, row0 + r0, row0 + r1, col0 + c0, col0 + c1);
    for (std::int64_t i = 0; i < n; ++i) {
      const double raw = values[static_cast<std::size_t>(i)];
      const Out v = static_cast<Out>(raw);
      // The fill test uses the stored number, since after scaling -9999 would be -0.9999 and pass
      // as a measurement, while 1234 becomes 0.1234. Finiteness is tested as float32 for both
      // output types, so a value beyond that range is missing in either.
      out.data()[i * C + static_cast<std::int64_t>(k)] =
          (!std::isfinite(static_cast<float>(raw)) || fill.matches(raw)) ? kNaN : static_cast<Out>(v * scale);
    }
  }
  // Applied after the bands, because it overwrites what they have written.
  std::unique_ptr<GDALDataset, Closer> fmask(detail::open_geotiff(asset_path(g.dir, "Fmask").string()));
  const auto q = detail::read_window_hwc(*fmask, 1, 1, row0 + r0, row0 + r1, col0 + c0, col0 + c1);
  for (std::int64_t i = 0; i < n; ++i) {
    const double raw = q[static_cast<std::size_t>(i)];
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int64_t>(raw));
    // Only the low four bits reject a pixel: 64 has none of them set and is kept, while 66 has the
    // bit of value 2 set and is masked.
    if ((bits & FMASK_INVALID_BITS) != 0 || raw == 255) {
      // Channels of a pixel lie next to each other, so one run of C values blanks the pixel in
      // every band.
      std::fill_n(out.data() + i * C, C, kNaN);
    }
  }
  return out;
}

std::vector<fs::path> HlsTileSource::read_files() const {
  // Every granule of the layout, outside the window or left out too: a
  // later run over another window, or once the granule is whole, reads it.
  // Each file an asset may be taken from, any of them the first one found.
  std::vector<fs::path> read;
  for (const GranuleRecord& g : granule_folders(root)) {
    const std::vector<std::string> assets = granule_assets(g.sensor_id);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g.dir, ec)) {
      const std::string n = e.path().filename().string();
      // This is the same name and file test that asset_path makes. The two have to change
      // together, or the list would no longer match what the reads can open.
      const bool named = std::any_of(assets.begin(), assets.end(), [&](const std::string& asset) {
        return n.ends_with("." + asset + ".tif");
      });
      if (named && core::entry_kind(e.path()) == core::EntryKind::file) read.push_back(e.path());
    }
  }
  return read;
}

core::NdArray<float> HlsTileSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                std::int64_t c1) {
  return read_scaled<float>(t, r0, r1, c0, c1);
}

// Shares the masking of read_window, so the same pixels are NaN in both and only the precision of
// the values differs.
core::NdArray<double> HlsTileSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                       std::int64_t c0, std::int64_t c1) {
  return read_scaled<double>(t, r0, r1, c0, c1);
}

}  // namespace qorv::encoder
