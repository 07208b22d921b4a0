// An array folder (see array_folder/) read frame by frame: each read takes
// only the window's rows from the frame's ".npy" file.
#pragma once

#include <mutex>
#include <string>
#include <vector>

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
  std::vector<std::filesystem::path> read_files() const override;
  // IndexError "time index t outside [0, T)"; a frame file that no longer
  // matches the metadata (its shape, type, or the "crc64" of its values,
  // compared on the frame's first read) fails with ValueError.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;

  std::filesystem::path root;

 protected:
  void keep_frames(const std::vector<std::size_t>& taken) override;

 private:
  template <typename Out>
  core::NdArray<Out> read_values(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1);
  // ValueError when frame t's values differ from its recorded checksum.
  void verify_checksum(std::size_t t, std::size_t offset, std::size_t item);

  std::vector<std::filesystem::path> files_;
  // Per frame, its recorded checksum (empty: none recorded) and whether
  // the file was found to match it.
  std::vector<std::string> checksums_;
  std::vector<bool> verified_;
  std::mutex verify_mutex_;
};

}  // namespace qorv::encoder
