// Grid comparison: the transform margin and the CRS equivalence test.
#include "qorv/format/grid_match.hpp"

#include <algorithm>
#include <cmath>

#include <cpl_error.h>
#include <ogr_spatialref.h>

namespace qorv::format {

namespace {

// CRS texts come from input files and stored documents: nothing in them
// may make the library open files or reach the network.
bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
  const char* const limits[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  return srs.SetFromUserInput(text.c_str(), limits) == OGRERR_NONE;
}

// A text that does not parse is an answer ("not the same"), not a console
// message.
class QuietCplErrors {
 public:
  QuietCplErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietCplErrors() { CPLPopErrorHandler(); }
  QuietCplErrors(const QuietCplErrors&) = delete;
  QuietCplErrors& operator=(const QuietCplErrors&) = delete;
};

}  // namespace

bool same_grid_number(double a, double b) {
  return std::fabs(a - b) <= kGridTolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

bool same_transform(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_grid_number);
}

bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  try {
    QuietCplErrors quiet;
    OGRSpatialReference left;
    OGRSpatialReference right;
    if (!parse_crs(*a, left) || !parse_crs(*b, right)) return false;
    return left.IsSame(&right) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace qorv::format
