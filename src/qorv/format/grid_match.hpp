// Whether two rasters share a georeference. Grids that went through a WKT
// or JSON text, or through another program's arithmetic, come back with
// float noise in their transform (30.000000000000004 for 30) and with CRS
// texts that name one reference system in different words; both still
// place every pixel at the same spot, so neither is a different grid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorv::format {

// The relative margin two grid numbers may differ by; numbers below 1 are
// compared with it as an absolute margin, so a zero rotation term meets
// noise of 1e-17.
inline constexpr double kGridTolerance = 1e-12;

// How far, in pixels, two CRS may place one point of a grid apart and
// still be one CRS: a thousandth of a pixel, 3 cm on a 30 m pixel, far
// beyond the rounding of any CRS text and far below any real shift.
inline constexpr double kCrsPixelTolerance = 1e-3;

// |a - b| <= kGridTolerance * max(1, |a|, |b|); NaN matches nothing.
bool same_grid_number(double a, double b);

// The same number of coefficients, each a same_grid_number.
bool same_transform(std::span<const double> a, std::span<const double> b);

// Both absent, equal texts, or two texts (authority codes, WKT, PROJ
// strings) that the raster library reads as the same reference system.
// Texts are parsed without file or network access; one that cannot be
// parsed matches only its own text.
bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A pixel grid placed by a transform [a, b, c, d, e, f] (x = a*col + b*row
// + c, y = d*col + e*row + f) in the units of its CRS.
struct PixelGrid {
  std::span<const double> transform;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// same_crs, or two CRS that place the grid's four corners and its centre
// within kCrsPixelTolerance of a pixel of each other, both ways: the same
// system written with other datum names, or as a PROJ string with a zero
// datum shift. The library's equality compares datum names; this
// compares where the pixels land.
bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b, const PixelGrid& grid);

// What a folder of rasters holds every frame to: size, band count, CRS
// and transform.
struct RasterGrid {
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t bands = 0;
  std::optional<std::string> crs;
  std::vector<double> transform;
};

// How `grid` departs from `reference`, one text per difference in the
// order size, bands, crs, transform (for example "size 4x3 (that grid's
// 3x2)", "3 bands (that grid's 2)"); empty when it lies on it. The CRS is
// compared on the reference's pixel grid.
std::vector<std::string> grid_differences(const RasterGrid& grid, const RasterGrid& reference);

}  // namespace qorv::format
