// Whether two rasters share a georeference. Grids that went through a WKT
// or JSON text, or through another program's arithmetic, come back with
// float noise in their transform (30.000000000000004 for 30) and with CRS
// texts that name one reference system in different words; both still
// place every pixel at the same spot, so neither is a different grid.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace qorv::format {

// The relative margin two grid numbers may differ by; numbers below 1 are
// compared with it as an absolute margin, so a zero rotation term meets
// noise of 1e-17.
inline constexpr double kGridTolerance = 1e-12;

// |a - b| <= kGridTolerance * max(1, |a|, |b|); NaN matches nothing.
bool same_grid_number(double a, double b);

// The same number of coefficients, each a same_grid_number.
bool same_transform(std::span<const double> a, std::span<const double> b);

// Both absent, equal texts, or two texts (authority codes, WKT, PROJ
// strings) that the raster library reads as the same reference system.
// Texts are parsed without file or network access; one that cannot be
// parsed matches only its own text.
bool same_crs(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace qorv::format
