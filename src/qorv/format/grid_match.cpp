// Grid comparison: the transform margin, the CRS equivalence tests and the
// differences between two raster grids.
#include "qorv/format/grid_match.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"
#include "qorv/format/crs_text.hpp"

namespace qorv::format {

namespace {

struct Point {
  double col = 0, row = 0;
};

// The grid's corners and centre, in pixels.
std::array<Point, 5> probe_points(const PixelGrid& grid) {
  // The far edges are w and h, not w - 1 and h - 1, because pixel coordinates count from the outer
  // corner. A 4x3 grid is probed at (0,0), (4,0), (0,3), (4,3) and (2,1.5).
  const auto w = static_cast<double>(grid.width);
  const auto h = static_cast<double>(grid.height);
  return {{{0, 0}, {w, 0}, {0, h}, {w, h}, {w / 2, h / 2}}};
}

// Whether `from` -> `to` moves none of the grid's probe points by more
// than kCrsPixelTolerance of a pixel. The shift is measured back in pixels
// through the inverse transform, so rotated grids and degree grids are
// measured alike.
bool places_alike(const OGRSpatialReference& from, const OGRSpatialReference& to, const PixelGrid& grid) {
  const auto& g = grid.transform;
  // Determinant of the transform's 2x2 linear part; at zero or a non-finite value there is no
  // inverse, so a shift could not be expressed in pixels. [30, 0, c, 0, -30, f] gives -900.
  const double det = g[0] * g[4] - g[1] * g[3];
  if (!std::isfinite(det) || det == 0.0) return false;
  const std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
  if (!ct) return false;
  for (const Point& p : probe_points(grid)) {
    const double x0 = g[0] * p.col + g[1] * p.row + g[2];
    const double y0 = g[3] * p.col + g[4] * p.row + g[5];
    // Transform overwrites its arguments, so it works on copies and x0, y0 stay as the starting
    // point of the shift.
    double x = x0, y = y0;
    if (!ct->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y)) return false;
    const double dx = x - x0, dy = y - y0;
    // Inverse of the linear part applied to the shift; the offsets c and f cancel out of a
    // difference. With a = 30, e = -30 and dx = 0.015, dy = 0, dcol is -0.45 / -900 = 0.0005,
    // which is within tolerance.
    const double dcol = (g[4] * dx - g[1] * dy) / det;
    const double drow = (g[0] * dy - g[3] * dx) / det;
    // Written as a negated "within tolerance" so that a NaN, which fails every comparison, counts
    // as a mismatch.
    if (!(std::fabs(dcol) <= kCrsPixelTolerance && std::fabs(drow) <= kCrsPixelTolerance)) return false;
  }
  return true;
}

std::string crs_text(const std::optional<std::string>& crs) { return crs ? core::text_prefix(*crs) : "none"; }

std::string transform_text(std::span<const double> t) {
  std::vector<std::string> parts;
  for (double v : t) parts.push_back(core::float_repr(v));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

bool same_grid_number(double a, double b) {
  // The margin grows with the larger number: 3e-11 around 30, 5e-7 around 500000.
  return std::fabs(a - b) <= kGridTolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

bool same_transform(std::span<const double> a, std::span<const double> b) {
  // The size test must come first: this form of std::equal reads as many items from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_grid_number);
}

bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  // Settled before any parsing, which is how a text the library cannot read still matches itself.
  if (*a == *b) return true;
  try {
    QuietCplErrors quiet;
    OGRSpatialReference left;
    OGRSpatialReference right;
    if (!parse_crs_text(*a, left) || !parse_crs_text(*b, right)) return false;
    return left.IsSame(&right) != 0;
  } catch (...) {
    return false;
  }
}

bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b, const PixelGrid& grid) {
  if (same_crs(a, b)) return true;
  // places_alike indexes six coefficients unchecked, so the count is tested here.
  if (!a || !b || grid.transform.size() != 6 || grid.width < 1 || grid.height < 1) return false;
  try {
    QuietCplErrors quiet;
    OGRSpatialReference left;
    OGRSpatialReference right;
    if (!parse_crs_text(*a, left) || !parse_crs_text(*b, right)) return false;
    // The grid's x is easting or longitude, whatever axis order the CRS
    // declares.
    left.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // Needed on both sides: with only one switched, a latitude-first CRS such as EPSG:4326 would
    // swap x and y against the other.
    right.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return places_alike(left, right, grid) && places_alike(right, left, grid);
  } catch (...) {
    return false;
  }
}

std::vector<std::string> grid_differences(const RasterGrid& grid, const RasterGrid& reference) {
  std::vector<std::string> differing;
  if (grid.height != reference.height || grid.width != reference.width) {
    differing.push_back(
        fmt::format("size {}x{} (that grid's {}x{})", grid.width, grid.height, reference.width, reference.height));
  }
  if (grid.bands != reference.bands) {
    differing.push_back(fmt::format("{} bands (that grid's {})", grid.bands, reference.bands));
  }
  // The span borrows the reference's coefficients, so this grid must not outlive `reference`.
  const PixelGrid pixels{reference.transform, reference.width, reference.height};
  if (!same_crs(grid.crs, reference.crs, pixels)) {
    differing.push_back(fmt::format("crs {} (that grid's {})", crs_text(grid.crs), crs_text(reference.crs)));
  }
  // Tested whatever the CRS test gave, so one call reports both differences.
  if (!same_transform(grid.transform, reference.transform)) {
    differing.push_back(
        fmt::format("transform {} (that grid's {})", transform_text(grid.transform), transform_text(reference.transform)));
  }
  return differing;
}

}  // namespace qorv::format
