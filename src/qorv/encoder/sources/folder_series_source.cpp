// FolderSeriesSource: one open-read-close per window.
#include "qorv/encoder/sources/folder_series_source.hpp"

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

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
}

core::NdArray<float> FolderSeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                     std::int64_t c0, std::int64_t c1) {
  // Negative indices are refused rather than counted from the end.
  if (t < 0 || t >= T) throw core::IndexError("list index out of range");
  std::unique_ptr<GDALDataset> ds(detail::open_geotiff(files_[static_cast<std::size_t>(t)].string()));
  const int bands = ds->GetRasterCount();
  const auto values = detail::read_window_hwc(*ds, 1, bands, r0, r1, c0, c1);
  return detail::window_as_float32(values, r1 - r0, c1 - c0, bands);
}

}  // namespace qorv::encoder
