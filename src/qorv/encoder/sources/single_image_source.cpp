// SingleImageSource: the file is opened afresh for every window.
#include "qorv/encoder/sources/single_image_source.hpp"

#include <gdal_priv.h>

namespace qorv::encoder {

// Copies the raster's size, type and georeferencing into the inherited fields once, at
// construction, and keeps no dataset open afterwards. Both window reads work from the stored path
// alone and differ only in whether the pixels come out as float32 or float64.
SingleImageSource::SingleImageSource(std::filesystem::path p, std::optional<std::vector<core::DateTime>> d)
    : path(std::move(p)) {
  const RasterSummary s = read_meta(path);
  H = s.H;
  W = s.W;
  C = s.bands;
  dtype = s.dtype;
  crs = s.crs;
  transform = s.transform;
  nodata = s.nodata;
  T = 1;
  dates = std::move(d);
}

core::NdArray<float> SingleImageSource::read_window(std::int64_t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                    std::int64_t c1) {
  // The unique_ptr closes the dataset on each way out, a throw from the read included. Row and
  // column ends are exclusive: r0 = 10 and r1 = 14 give 4 rows.
  std::unique_ptr<GDALDataset> ds(detail::open_geotiff(path.string()));
  const int bands = ds->GetRasterCount();
  const auto values = detail::read_window_hwc(*ds, 1, bands, r0, r1, c0, c1);
  return detail::window_as_float32(values, r1 - r0, c1 - c0, bands);
}

core::NdArray<double> SingleImageSource::read_window_exact(std::int64_t, std::int64_t r0, std::int64_t r1,
                                                           std::int64_t c0, std::int64_t c1) {
  std::unique_ptr<GDALDataset> ds(detail::open_geotiff(path.string()));
  const int bands = ds->GetRasterCount();
  return detail::window_as_float64(detail::read_window_hwc(*ds, 1, bands, r0, r1, c0, c1), r1 - r0, c1 - c0, bands);
}

}  // namespace qorv::encoder
