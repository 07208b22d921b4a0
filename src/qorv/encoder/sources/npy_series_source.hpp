// An array folder (see array_folder/) read frame by frame: each read takes
// only the window's rows from the frame's ".npy" file.
#pragma once

#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

class NpySeriesSource : public DataSource {
 public:
  // Validates "metadata.json" and the first frame; frame files must lie
  // directly in the folder. Frames are ordered by date (a stable sort, so
  // frames of one date keep the metadata's order).
  explicit NpySeriesSource(const std::filesystem::path& root);

  std::string name() const override { return "npy"; }
  std::string class_name() const override { return "NpySeriesSource"; }
  const std::vector<std::filesystem::path>* files() const override { return &files_; }
  // IndexError "time index t outside [0, T)"; a frame file that no longer
  // matches the metadata fails with ValueError.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;

  std::filesystem::path root;

 private:
  std::vector<std::filesystem::path> files_;
};

}  // namespace qorv::encoder
