// Grids that went through text or another program's arithmetic are still
// the grid they were; grids that place pixels elsewhere are not.
#include <cmath>
#include <limits>
#include <regex>

#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "qorv/format/grid_match.hpp"

namespace qorv::format {
namespace {

TEST(GridMatch, TransformsWithinTheMarginAreOneGrid) {
  using T = std::vector<double>;
  const T utm{30, 0, 500000, 0, -30, 9000000};
  struct Case {
    const char* what;
    T other;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"float noise in the pixel size", {30.000000000000004, 0, 500000, 0, -30, 9000000}, true},
           {"float noise in the origin", {30, 0, 500000.00000000006, 0, -30, 9000000}, true},
           {"noise in a zero rotation term", {30, 1e-17, 500000, 0, -30, 9000000}, true},
           {"an origin a millimetre away", {30, 0, 500000.001, 0, -30, 9000000}, false},
           {"an origin 640 m east", {30, 0, 500640, 0, -30, 9000000}, false},
           {"another pixel size", {30.0001, 0, 500000, 0, -30, 9000000}, false},
           {"a NaN coefficient", {30, 0, std::nan(""), 0, -30, 9000000}, false},
           {"five coefficients", {30, 0, 500000, 0, -30}, false},
       }) {
    EXPECT_EQ(same_transform(utm, c.other), c.same) << c.what;
    EXPECT_EQ(same_transform(c.other, utm), c.same) << c.what;
  }
  // Degrees: a margin of 1e-12 is far below any real pixel of 1e-4 degrees.
  EXPECT_FALSE(same_grid_number(1e-4, 1e-4 + 1e-9));
  EXPECT_TRUE(same_grid_number(1e-4, 1e-4 + 1e-16));
}

TEST(GridMatch, CrsTextsNamingOneSystemAreOne) {
  OGRSpatialReference srs;
  ASSERT_EQ(srs.importFromEPSG(32723), OGRERR_NONE);
  char* raw = nullptr;
  srs.exportToWkt(&raw);
  const std::string wkt = raw;
  CPLFree(raw);
  // The same system under other names, and without its authority codes.
  std::string renamed = std::regex_replace(wkt, std::regex("WGS 84 / UTM zone 23S"), "UTM 23 South");
  renamed = std::regex_replace(renamed, std::regex(R"(,AUTHORITY\["EPSG","[0-9]+"\])"), "");
  ASSERT_NE(renamed, wkt);
  ASSERT_EQ(renamed.find("AUTHORITY"), std::string::npos);

  using C = std::optional<std::string>;
  EXPECT_TRUE(same_crs(C("EPSG:32723"), C(wkt)));
  EXPECT_TRUE(same_crs(C("EPSG:32723"), C(renamed)));
  EXPECT_TRUE(same_crs(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_crs(C("EPSG:32723"), C("EPSG:32724")));
  EXPECT_FALSE(same_crs(C("EPSG:32723"), std::nullopt));
  EXPECT_FALSE(same_crs(C("not a reference system"), C("EPSG:32723")));
  EXPECT_TRUE(same_crs(C("not a reference system"), C("not a reference system")));
}

}  // namespace
}  // namespace qorv::format
