// A time series stored as one GeoTIFF per date: frame t is file t, every
// band of it a channel. Built from the caller's file list, dates and sizes;
// it looks at no file when constructed.
#pragma once

#include "qorv/encoder/sources/data_source.hpp"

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
  // read only.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;

 private:
  std::vector<std::filesystem::path> files_;
};

}  // namespace qorv::encoder
