// One GeoTIFF taken as a single frame: every band is a channel, T = 1.
#pragma once

#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

class SingleImageSource : public DataSource {
 public:
  // Reads the file's summary; GDAL's error when it cannot be opened.
  // `dates` is kept as given, unchecked.
  explicit SingleImageSource(std::filesystem::path path,
                             std::optional<std::vector<core::DateTime>> dates = std::nullopt);

  std::string name() const override { return "single"; }
  std::string class_name() const override { return "SingleImageSource"; }
  // Every t gives the one frame; the file is opened for this read only.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;

  std::filesystem::path path;
};

}  // namespace qorv::encoder
