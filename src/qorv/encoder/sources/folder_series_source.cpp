// FolderSeriesSource: one open-read-close per window; a file that cannot be
// read, or that lies on another grid than most files, is a missing frame.
#include "qorv/encoder/sources/folder_series_source.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

// Serves each frame from its own file, opened for one window and closed again, and turns a file's
// failure into a frame of NaN. Both public reads go through read_values, which compares a file's
// grid before its first pixel read and remembers the outcome. files_, checked_ and failures_ share
// the frame number as index, so whatever changes the frame list must renew all three together.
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

// Dropping frames renumbers the rest: with taken {1, 3}, old file 3 becomes frame 1. Grid checks
// and failures noted under old numbers would then belong to the wrong files.
void FolderSeriesSource::keep_frames(const std::vector<std::size_t>& taken) {
  std::vector<std::filesystem::path> kept;
  for (std::size_t i : taken) kept.push_back(files_[i]);
  files_ = std::move(kept);
  // Nothing was read yet: every kept frame is still to be checked.
  checked_.clear();
  failures_.assign(files_.size(), std::nullopt);
}

// When the source has no transform, the file's own is put in its place, so the comparison cannot
// reject a file for its position.
std::optional<std::string> FolderSeriesSource::grid_difference(const RasterSummary& s) const {
  const AffineList placed = transform.value_or(s.transform);
  return off_grid_reason(raster_grid(s), {.height = H,
                             .width = W,
                             .bands = C,
                             .crs = crs,
                             .transform = std::vector<double>(placed.begin(), placed.end())});
}

std::optional<std::vector<double>> FolderSeriesSource::read_values(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                                   std::int64_t c0, std::int64_t c1) {
  // Negative indices are refused rather than counted from the end.
  if (t < 0 || t >= T) throw core::IndexError("list index out of range");
  const auto i = static_cast<std::size_t>(t);
  const std::string path = files_[i].string();
  // A recorded failure is final for the frame: later windows skip the file and return nullopt at
  // once, without a second message.
  if (!failures_[i]) {
    try {
      // The metadata read happens once per frame that fits. A mismatch is thrown so that it takes
      // the same path as an unreadable file, and the frame is not marked as checked.
      if (!checked_.count(i)) {
        if (auto difference = grid_difference(read_meta(files_[i]))) throw core::ValueError(*difference);
        checked_.insert(i);
      }
      // Owned here and not taken from the ds() cache, so a long series does not gather open
      // handles. The values are already in their own vector when the dataset closes.
      std::unique_ptr<GDALDataset> ds(detail::open_geotiff(path));
      return detail::read_window_hwc(*ds, 1, static_cast<int>(C), r0, r1, c0, c1);
    } catch (const core::Error& e) {
      // Said once per file, however many chunks cover its frame.
      failures_[i] = e.what();
      const std::string line = fmt::format("\n[Critical] Could not open file: {} ({})\n", path, e.what());
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  return std::nullopt;
}

// A missing frame keeps the requested shape, so callers need no separate case for it.
core::NdArray<float> FolderSeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                     std::int64_t c0, std::int64_t c1) {
  if (auto values = read_values(t, r0, r1, c0, c1)) return detail::window_as_float32(*values, r1 - r0, c1 - c0, C);
  return core::NdArray<float>({r1 - r0, c1 - c0, C}, std::numeric_limits<float>::quiet_NaN());
}

core::NdArray<double> FolderSeriesSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                            std::int64_t c0, std::int64_t c1) {
  if (auto values = read_values(t, r0, r1, c0, c1)) return detail::window_as_float64(*values, r1 - r0, c1 - c0, C);
  return core::NdArray<double>({r1 - r0, c1 - c0, C}, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace qorv::encoder
