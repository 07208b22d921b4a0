// Georeference checks of members: the world box of a container's pixel
// grid and the comparison of two CRS texts (the one grid comparison every
// reader of inputs and members shares).
#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/format/grid_match.hpp"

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

bool QORVCollection::_same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  return format::same_crs(left, right);
}

}  // namespace qorv::dataset
