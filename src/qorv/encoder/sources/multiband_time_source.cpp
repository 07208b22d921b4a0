// MultibandTimeSource: one cached handle serves every frame.
#include "qorv/encoder/sources/multiband_time_source.hpp"

#include <climits>

#include <gdal_priv.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

// Maps the time axis directly onto the bands of one file, whose metadata fills the fields at
// construction and whose cached handle serves the later reads. The mapping from t to band t + 1
// holds no state, and keep_frames is not overridden, so frames cannot be dropped by a date window.
MultibandTimeSource::MultibandTimeSource(std::filesystem::path p, std::optional<std::vector<core::DateTime>> d)
    : path(std::move(p)) {
  const RasterSummary s = read_meta(path);
  H = s.H;
  W = s.W;
  T = s.bands;
  C = 1;
  dtype = s.dtype;
  crs = s.crs;
  transform = s.transform;
  nodata = s.nodata;
  dates = std::move(d);
}

core::NdArray<float> MultibandTimeSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                      std::int64_t c0, std::int64_t c1) {
  GDALDataset* handle = ds(path.string());
  // Band numbers start at 1, so t = 0 reads band 1. A negative t, or one whose successor would not
  // fit an int, becomes band 0, which the read refuses.
  const int band = (t < 0 || t >= INT_MAX) ? 0 : static_cast<int>(t + 1);
  const auto values = detail::read_window_hwc(*handle, band, 1, r0, r1, c0, c1);
  return detail::window_as_float32(values, r1 - r0, c1 - c0, 1);
}

core::NdArray<double> MultibandTimeSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                             std::int64_t c0, std::int64_t c1) {
  GDALDataset* handle = ds(path.string());
  const int band = (t < 0 || t >= INT_MAX) ? 0 : static_cast<int>(t + 1);
  return detail::window_as_float64(detail::read_window_hwc(*handle, band, 1, r0, r1, c0, c1), r1 - r0, c1 - c0, 1);
}

}  // namespace qorv::encoder
