// A time series stored as one GeoTIFF per date: frame t is file t, every
// band of it a channel. Built from the caller's file list, dates and sizes
// (those of the grid most files share); it looks at no file when
// constructed. A file that cannot be read (a link that leads nowhere, a
// broken file) or that lies on another grid (size, band count, CRS,
// transform, the rule of shared_grid.hpp) is a missing frame: its reads
// are all NaN, and the reason is printed once as
// "[Critical] Could not open file: <path> (<reason>)".
#pragma once

#include <set>

#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"

namespace qorv::encoder {

struct FolderSeriesSpec {
  std::vector<std::filesystem::path> files;
  std::vector<core::DateTime> dates;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t C = 0;
  std::string dtype;
  std::optional<std::string> crs;
  std::optional<AffineList> transform;
  std::optional<double> nodata;
};

class FolderSeriesSource : public DataSource {
 public:
  explicit FolderSeriesSource(FolderSeriesSpec spec);

  std::string name() const override { return "folder"; }
  std::string class_name() const override { return "FolderSeriesSource"; }
  const std::vector<std::filesystem::path>* files() const override { return &files_; }
  // IndexError for t outside [0, T); the frame's file is opened for this
  // read only; its first C bands are the channels.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;

 protected:
  void keep_frames(const std::vector<std::size_t>& taken) override;

 private:
  // The window's values (rows, columns, bands); nullopt for a missing frame.
  std::optional<std::vector<double>> read_values(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                 std::int64_t c1);
  // How a file's summary departs from the source's grid; nullopt when it fits.
  std::optional<std::string> grid_difference(const RasterSummary& summary) const;

  std::vector<std::filesystem::path> files_;
  std::set<std::size_t> checked_;                      // frames whose grid was compared
  std::vector<std::optional<std::string>> failures_;  // per frame, why its file failed
};

}  // namespace qorv::encoder
