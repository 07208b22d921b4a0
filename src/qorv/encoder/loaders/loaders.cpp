// The standard folder mode: one dated GeoTIFF per frame.
#include "qorv/encoder/loaders/loaders.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

namespace {

bool hidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

bool is_tif_file(const fs::directory_entry& e) {
  if (!core::is_file_entry(e.path())) return false;
  const std::string name = e.path().filename().string();
  return name.size() > 4 && name.ends_with(".tif") && !hidden(e.path());
}

// Files of one directory first, then each sub-directory in listing order,
// depth first. Directory links are not followed, so a link cycle cannot
// make the scan endless.
void scan_tifs(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (const auto& entry : it) {
    if (hidden(entry.path())) continue;
    std::error_code ec2;
    if (entry.is_directory(ec2) && !entry.is_symlink(ec2)) {
      subdirs.push_back(entry.path());
    } else if (is_tif_file(entry)) {
      out.push_back(entry.path().string());
    }
  }
  for (const auto& sub : subdirs) scan_tifs(sub, out);
}

struct Extent {
  bool set = false;
  double min_lon = 0, max_lon = 0, min_lat = 0, max_lat = 0;

  void merge(const detail::RasterExtent& e) {
    if (!set) {
      *this = {true, e.left, e.right, e.bottom, e.top};
      return;
    }
    min_lon = std::min(min_lon, e.left);
    max_lon = std::max(max_lon, e.right);
    min_lat = std::min(min_lat, e.bottom);
    max_lat = std::max(max_lat, e.top);
  }
};

// Writes one file's (C, H, W) block into frame `frame` of the cube as
// (H, W, C), scaled in float32; returns the count of values that overflowed.
std::int64_t store_frame(ValueArray& cube, std::int64_t frame, const std::vector<double>& block, std::int64_t bands,
                         double scale_factor) {
  const bool apply = scale_factor != 1.0;
  const float scale = static_cast<float>(scale_factor);
  std::int64_t overflow = 0;
  cube.visit([&](auto& arr) {
    const std::int64_t pixels = arr.shape(1) * arr.shape(2);
    auto* out = arr.data() + frame * pixels * bands;
    for (std::int64_t c = 0; c < bands; ++c) {
      const double* in = block.data() + c * pixels;
      for (std::int64_t px = 0; px < pixels; ++px) overflow += detail::store_scaled(in[px], scale, apply, out[px * bands + c]);
    }
  });
  return overflow;
}

// ValueError with the reason when `file` lies off the folder's grid. Such a
// file placed in the grid's CRS still widens the extent: only its frame is
// missing.
void require_on_grid(const detail::RasterFile& file, const std::optional<format::RasterGrid>& grid, Extent& extent) {
  const RasterSummary summary = read_meta(file.path());
  if (!grid) throw core::ValueError("no file of the folder has a grid to hold the frames to");
  const std::optional<std::string> reason = off_grid_reason(raster_grid(summary), *grid);
  if (!reason) return;
  if (format::same_crs(summary.crs, grid->crs, {grid->transform, grid->width, grid->height})) extent.merge(file.extent());
  throw core::ValueError(*reason);
}

void fill_frame_nan(ValueArray& cube, std::int64_t frame) {
  cube.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    auto f = arr.view(frame);
    f.fill(static_cast<T>(std::numeric_limits<float>::quiet_NaN()));
  });
}

}  // namespace

LoadedCube QORVDatasetLoader::load_folder(const std::string& folder_path, const FolderLoadOptions& options) const {
  if (options.expected_bands < 1) {
    throw core::ValueError(fmt::format("expected_bands must be at least 1, got {}", options.expected_bands));
  }
  if (auto problem = format::value_scale_problem("scale_factor", options.scale_factor)) throw core::ValueError(*problem);
  detail::QuietGdalErrors quiet;
  MetaInfo meta;

  // 1-2. Scan and date filter.
  detail::print_line(fmt::format("Scanning folder: {}...", folder_path));
  std::vector<std::string> files;
  scan_tifs(fs::path(folder_path), files);
  std::vector<DatedFile> dated;
  for (const auto& path : files) {
    if (const auto date = utils::file_date(path)) dated.push_back({fs::path(path), *date});
  }
  // The window's end as every window applies it: the frames it takes are
  // the ones normalised on it, so none is held at a clamped time.
  const std::optional<core::DateTime> start = options.global_start_date;
  const std::optional<core::DateTime> end = inclusive_end(options.global_end_date);
  std::vector<core::DateTime> dates;
  for (const auto& d : dated) dates.push_back(d.date);
  const WindowFrames frames = frames_in_window(dates, start, end);
  std::vector<DatedFile> records;
  for (std::size_t i : frames.taken) records.push_back(dated[i]);
  if (records.empty()) throw core::ValueError("No valid files found with format *_DYYYYMMDD_*.tif");
  if (auto line = left_out_line(dates, frames, start, end)) detail::print_line(*line);

  // 3. Frame order and times. A missing bound of the window is the data's
  // own first or last date, so the time axis spans the series instead of
  // collapsing into a default year.
  std::stable_sort(records.begin(), records.end(),
                   [](const DatedFile& a, const DatedFile& b) { return a.date < b.date; });
  const auto n = static_cast<std::int64_t>(records.size());
  detail::print_line(fmt::format("Found {} valid timestamps.", n));
  const core::DateTime t0 = start.value_or(records.front().date);
  const core::DateTime t1 = end.value_or(records.back().date);
  std::vector<std::string> stamps;
  std::vector<double> t_norms;
  for (const auto& r : records) {
    stamps.push_back(core::description_date_text(r.date));
    t_norms.push_back(utils::normalize_time(r.date, t0, t1));
  }
  meta.set_timestamps(stamps);
  meta.set_t_norms(t_norms);

  // 4. Grid and georeference: the grid most files share, picked as the
  // folder source picks it, so one odd file cannot set the grid of every
  // other frame and both keep the same frames of one folder.
  const std::int64_t c = options.expected_bands;
  std::int64_t h = 0, w = 0;
  std::optional<format::RasterGrid> grid;
  {
    if (const auto reference = shared_grid_file(folder_path, records)) {
      grid = raster_grid(read_meta(*reference));
      detail::RasterFile first(reference->string());
      const Transform6 tr = first.transform();
      meta.set_crs(first.crs_wkt());
      meta.set_transform(tr);
      w = first.width();
      h = first.height();
      meta.set_width(w);
      meta.set_height(h);
      meta.set_n_bands(c);
      meta.set_trans_matrix(tr);
    }
  }

  // 5. Cube.
  detail::print_line(fmt::format("Allocating Memory: ({}, {}, {}, {})", n, h, w, c));
  ValueArray volume = detail::allocate_cube(dtype_np, {n, h, w, c});

  // 6. Frames, each under its own failure guard. All bands at exactly 0 mean
  // "no data" only where a file of several bands declares no nodata value of
  // its own; a single-band quantity such as rainfall is often exactly 0.
  Extent extent;
  std::int64_t overflow = 0;
  std::vector<bool> zero_is_nodata(static_cast<std::size_t>(n), false);
  std::int64_t failed = 0;
  std::string first_failure;
  {
    core::ProgressBar bar({.label = "Loading Tiffs", .total = n});
    for (std::int64_t i = 0; i < n; ++i) {
      const auto& rec = records[static_cast<std::size_t>(i)];
      try {
        detail::RasterFile file(rec.path.string());
        if (file.band_count() < c) {
          throw core::IndexError(fmt::format("band index {} out of range (not in 1..{})", c, file.band_count()));
        }
        require_on_grid(file, grid, extent);
        std::vector<double> block = file.read_bands(c);
        file.nodata_value().mark_missing(std::span<double>(block));
        zero_is_nodata[static_cast<std::size_t>(i)] = c > 1 && !file.nodata().has_value();
        extent.merge(file.extent());
        overflow += store_frame(volume, i, block, c, options.scale_factor);
      } catch (const std::exception& e) {
        detail::print_line(fmt::format("\n[Critical] Could not open file: {} ({})", rec.path.string(), e.what()));
        if (failed++ == 0) first_failure = fmt::format("{}: {}", rec.path.string(), e.what());
        fill_frame_nan(volume, i);
      }
      bar.update();
    }
    bar.close();
  }
  if (failed * 2 > n) {
    throw core::ValueError(
        fmt::format("{} of {} dated files could not be loaded; the first: {}", failed, n, first_failure));
  }
  detail::warn_overflow(overflow, dtype_np);

  // 7. Scaling happened per frame in float32, before the values were stored.
  // 8. Value range.
  if (options.valid_range) {
    detail::print_line("Masking values outside range " + detail::range_text(*options.valid_range) + "...");
    detail::record_screened_values(meta, detail::mask_value_range(volume, *options.valid_range, "Masking Outliers"));
  }
  // 9. P99 cut.
  if (options.p99_removal) detail::remove_p99_outliers(volume);

  // 11. Mask.
  detail::print_line("Generating NoData mask...");
  core::NdArray<bool> mask = detail::nodata_mask(volume, zero_is_nodata);

  // 12. Extent.
  if (extent.set) {
    meta.set_bounds(Bounds4{extent.min_lon, extent.min_lat, extent.max_lon, extent.max_lat});
    detail::print_line(fmt::format("Geographic Extent: lon[{}, {}], lat[{}, {}]", core::float_repr(extent.min_lon),
                                   core::float_repr(extent.max_lon), core::float_repr(extent.min_lat),
                                   core::float_repr(extent.max_lat)));
  }
  return {std::move(volume), std::move(mask), std::move(meta), std::pair{t0, t1}};
}

}  // namespace qorv::encoder
