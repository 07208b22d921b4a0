// Georeference of exported rasters.
#include "qorv/interop/georeference.hpp"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::interop {

namespace {
// Reads CRS text through format::read_crs_text and sets the georeference on GDAL rasters.
// apply_georeference and crs_display_text share one parser that throws ValueError on text it
// cannot take, while crs_text_refusal reads the text itself and returns the reason instead of
// throwing.
OGRSpatialReference parse_crs(const std::string& crs) {
  ensure_gdal();
  OGRSpatialReference srs;
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  const format::CrsReading reading = format::read_crs_text(crs, srs);
  if (reading == format::CrsReading::needs_file) {
    throw core::ValueError(fmt::format("invalid CRS: {} {}", core::repr_prefix(crs), format::crs_refusal(reading)));
  }
  if (reading != format::CrsReading::reads) throw core::ValueError("invalid CRS: " + core::repr_prefix(crs));
  return srs;
}
}  // namespace

std::optional<std::string> crs_text_refusal(const std::string& crs) {
  ensure_gdal();
  OGRSpatialReference srs;
  const format::CrsReading reading = format::read_crs_text(crs, srs);
  if (reading == format::CrsReading::reads) return std::nullopt;
  return std::string(format::crs_refusal(reading));
}

// The transform and the CRS are independent: an absent one is skipped and leaves that part of the
// dataset untouched.
void apply_georeference(GDALDataset& ds, const CrsText& crs, const RasterTransform& transform) {
  if (transform) {
    auto gt = transform->to_gdal();
    if (ds.SetGeoTransform(gt.data()) != CE_None) raise_gdal_error("cannot set the geotransform");
  }
  if (crs) {
    // Parsed before GDAL's errors are silenced and cleared, so bad text surfaces as the parser's
    // ValueError, and a failure below reports the message of SetSpatialRef.
    const OGRSpatialReference srs = parse_crs(*crs);
    const QuietGdalErrors quiet;
    if (ds.SetSpatialRef(&srs) != CE_None) raise_gdal_error("cannot set the CRS");
  }
}

std::string crs_display_text(const std::string& crs) {
  OGRSpatialReference srs = parse_crs(crs);
  // What GDAL or PROJ might say on the way is no line of ours.
  const QuietGdalErrors quiet;
  const char* name = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  // Both pointers belong to srs and may be null for a definition without an authority. Another
  // authority's code falls through to WKT.
  if (name != nullptr && code != nullptr && std::string(name) == "EPSG") return std::string("EPSG:") + code;
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  // Copied before CPLFree releases GDAL's buffer; the input text stands in when no WKT was
  // produced.
  std::string text = wkt != nullptr ? wkt : crs;
  CPLFree(wkt);
  return text;
}

}  // namespace qorv::interop
