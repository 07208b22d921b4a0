// One GeoTIFF whose bands are the time axis: band t + 1 is frame t, C = 1.
#pragma once

#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

class MultibandTimeSource : public DataSource {
 public:
  explicit MultibandTimeSource(std::filesystem::path path,
                               std::optional<std::vector<core::DateTime>> dates = std::nullopt);

  std::string name() const override { return "multiband_time"; }
  std::string class_name() const override { return "MultibandTimeSource"; }
  // Through the cached handle; a band outside 1..T fails in the read.
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;

  std::filesystem::path path;
};

}  // namespace qorv::encoder
