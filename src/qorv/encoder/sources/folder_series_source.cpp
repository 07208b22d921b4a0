// FolderSeriesSource: one open-read-close per window; a file that cannot be
// read, or that lies on another grid than most files, is a missing frame.
#include "qorv/encoder/sources/folder_series_source.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/grid_match.hpp"

namespace qorv::encoder {

namespace {

bool on_one_grid(const RasterSummary& a, const RasterSummary& b) {
  return a.H == b.H && a.W == b.W && a.bands == b.bands && format::same_crs(a.crs, b.crs) &&
         format::same_transform(a.transform, b.transform);
}

}  // namespace

std::optional<std::size_t> shared_grid_file(const std::vector<std::filesystem::path>& files) {
  struct Grid {
    RasterSummary summary;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<Grid> grids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<RasterSummary> summary;
    try {
      summary = read_meta(files[i]);
    } catch (const core::Error&) {
      continue;  // a missing frame, said when it is read
    }
    const auto same = std::find_if(grids.begin(), grids.end(),
                                   [&](const Grid& g) { return on_one_grid(g.summary, *summary); });
    if (same != grids.end()) {
      ++same->count;
    } else {
      grids.push_back({std::move(*summary), i, 1});
    }
  }
  if (grids.empty()) return std::nullopt;
  // max_element keeps the first of equal counts: the grid met first.
  const auto most = std::max_element(grids.begin(), grids.end(),
                                     [](const Grid& a, const Grid& b) { return a.count < b.count; });
  return most->first;
}

FolderSeriesSource::FolderSeriesSource(FolderSeriesSpec spec) : files_(std::move(spec.files)) {
  dates = std::move(spec.dates);
  T = static_cast<std::int64_t>(files_.size());
  H = spec.H;
  W = spec.W;
  C = spec.C;
  dtype = std::move(spec.dtype);
  crs = std::move(spec.crs);
  transform = spec.transform;
  nodata = spec.nodata;
  failures_.resize(files_.size());
}

std::optional<std::string> FolderSeriesSource::grid_difference(const RasterSummary& s) const {
  std::vector<std::string> differing;
  if (s.H != H || s.W != W) differing.push_back(fmt::format("size {}x{} (that grid's {}x{})", s.W, s.H, W, H));
  if (s.bands < C) differing.push_back(fmt::format("{} bands (that grid's {})", s.bands, C));
  if (!format::same_crs(s.crs, crs)) {
    differing.push_back(fmt::format("crs {} (that grid's {})", s.crs.value_or("none"), crs.value_or("none")));
  }
  if (transform && !format::same_transform(s.transform, *transform)) {
    const auto text = [](const AffineList& a) {
      std::vector<std::string> parts;
      for (double v : a) parts.push_back(core::float_repr(v));
      return fmt::format("[{}]", fmt::join(parts, ", "));
    };
    differing.push_back(fmt::format("transform {} (that grid's {})", text(s.transform), text(*transform)));
  }
  if (differing.empty()) return std::nullopt;
  return fmt::format("differs from the grid most files share: {}", fmt::join(differing, ", "));
}

core::NdArray<float> FolderSeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                     std::int64_t c0, std::int64_t c1) {
  // Negative indices are refused rather than counted from the end.
  if (t < 0 || t >= T) throw core::IndexError("list index out of range");
  const auto i = static_cast<std::size_t>(t);
  const std::string path = files_[i].string();
  if (!failures_[i]) {
    try {
      if (!checked_.count(i)) {
        if (auto difference = grid_difference(read_meta(files_[i]))) throw core::ValueError(*difference);
        checked_.insert(i);
      }
      std::unique_ptr<GDALDataset> ds(detail::open_geotiff(path));
      const auto values = detail::read_window_hwc(*ds, 1, static_cast<int>(C), r0, r1, c0, c1);
      return detail::window_as_float32(values, r1 - r0, c1 - c0, C);
    } catch (const core::Error& e) {
      // Said once per file, however many chunks cover its frame.
      failures_[i] = e.what();
      const std::string line = fmt::format("\n[Critical] Could not open file: {} ({})\n", path, e.what());
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  core::NdArray<float> missing({r1 - r0, c1 - c0, C});
  std::fill(missing.begin(), missing.end(), std::numeric_limits<float>::quiet_NaN());
  return missing;
}

}  // namespace qorv::encoder
