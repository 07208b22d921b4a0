// Georeference checks of members: the world box of a container's pixel
// grid and the comparison of two CRS texts. CRS texts come from member
// files and collection files, so they are parsed without file or network
// access (authority codes, WKT and PROJ texts need neither).
#include <ogr_spatialref.h>

#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::dataset {

std::array<double, 4> _meta_bbox(const format::Meta& meta) {
  if (!meta.transform) throw core::CoordinateError("collection members must contain a geospatial transform");
  const double w = static_cast<double>(meta.width());
  const double h = static_cast<double>(meta.height());
  const auto& t = *meta.transform;
  const std::pair<double, double> corners[] = {t.map_pixel_to_world(0, 0), t.map_pixel_to_world(w, 0),
                                               t.map_pixel_to_world(0, h), t.map_pixel_to_world(w, h)};
  std::array<double, 4> box{corners[0].first, corners[0].second, corners[0].first, corners[0].second};
  for (const auto& [x, y] : corners) {
    box[0] = std::min(box[0], x);
    box[1] = std::min(box[1], y);
    box[2] = std::max(box[2], x);
    box[3] = std::max(box[3], y);
  }
  return box;
}

namespace {

bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
  const char* const limits[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  return srs.SetFromUserInput(text.c_str(), limits) == OGRERR_NONE;
}

}  // namespace

bool QORVCollection::_same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  if (!left || !right) return !left && !right;
  if (*left == *right) return true;
  try {
    interop::ensure_gdal();
    interop::QuietGdalErrors quiet;
    OGRSpatialReference a;
    OGRSpatialReference b;
    if (!parse_crs(*left, a) || !parse_crs(*right, b)) return false;
    return a.IsSame(&b) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace qorv::dataset
