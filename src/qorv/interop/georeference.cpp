// Georeference of exported rasters.
#include "qorv/interop/georeference.hpp"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::interop {

namespace {
OGRSpatialReference parse_crs(const std::string& crs) {
  ensure_gdal();
  OGRSpatialReference srs;
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  QuietGdalErrors quiet;
  if (!format::parse_crs_text(crs, srs)) throw core::ValueError("invalid CRS: " + core::repr_str(crs));
  return srs;
}
}  // namespace

void apply_georeference(GDALDataset& ds, const CrsText& crs, const RasterTransform& transform) {
  if (transform) {
    auto gt = transform->to_gdal();
    if (ds.SetGeoTransform(gt.data()) != CE_None) raise_gdal_error("cannot set the geotransform");
  }
  if (crs) {
    const OGRSpatialReference srs = parse_crs(*crs);
    if (ds.SetSpatialRef(&srs) != CE_None) raise_gdal_error("cannot set the CRS");
  }
}

std::string crs_display_text(const std::string& crs) {
  OGRSpatialReference srs = parse_crs(crs);
  const char* name = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (name != nullptr && code != nullptr && std::string(name) == "EPSG") return std::string("EPSG:") + code;
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  std::string text = wkt != nullptr ? wkt : crs;
  CPLFree(wkt);
  return text;
}

}  // namespace qorv::interop
