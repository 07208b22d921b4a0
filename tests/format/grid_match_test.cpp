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

// The margin has to cover zero as well as large numbers. A purely relative margin would refuse
// 1e-17 against a zero rotation term, yet the origin row shows how tight it is: a millimetre on
// 500000 is a relative step of 2e-9 and already makes another grid.
TEST(GridMatch, TransformsWithinTheMarginAreOneGrid) {
  using T = std::vector<double>;
  // Coefficients run a, b, c, d, e, f: c and f are the x and y origin, and e is negative because
  // rows go south.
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
    // Both orders are asked because the answer must not depend on which grid comes first. It also
    // puts the list of five coefficients on either side, so neither argument may be indexed before
    // the lengths are compared.
    EXPECT_EQ(same_transform(utm, c.other), c.same) << c.what;
    EXPECT_EQ(same_transform(c.other, utm), c.same) << c.what;
  }
  // Degrees: a margin of 1e-12 is far below any real pixel of 1e-4 degrees.
  EXPECT_FALSE(same_grid_number(1e-4, 1e-4 + 1e-9));
  // Doubles near 1e-4 lie about 1.4e-20 apart, so the two numbers really differ and only the
  // margin makes them one.
  EXPECT_TRUE(same_grid_number(1e-4, 1e-4 + 1e-16));
}

TEST(GridMatch, CrsTextsNamingOneSystemAreOne) {
  OGRSpatialReference srs;
  // An assertion, not an expectation: every text below derives from this definition.
  ASSERT_EQ(srs.importFromEPSG(32723), OGRERR_NONE);
  char* raw = nullptr;
  srs.exportToWkt(&raw);
  const std::string wkt = raw;
  // The library allocates the text and the caller frees it with CPLFree, so it is copied into a
  // string first.
  CPLFree(raw);
  // The same system under other names, and without its authority codes.
  std::string renamed = std::regex_replace(wkt, std::regex("WGS 84 / UTM zone 23S"), "UTM 23 South");
  // The pattern takes the comma before each AUTHORITY node too, which keeps the remaining WKT well
  // formed.
  renamed = std::regex_replace(renamed, std::regex(R"(,AUTHORITY\["EPSG","[0-9]+"\])"), "");
  // Guards against a library that words its WKT otherwise: if neither pattern matched, the
  // comparison below would only repeat the one before it.
  ASSERT_NE(renamed, wkt);
  ASSERT_EQ(renamed.find("AUTHORITY"), std::string::npos);

  using C = std::optional<std::string>;
  EXPECT_TRUE(same_crs(C("EPSG:32723"), C(wkt)));
  EXPECT_TRUE(same_crs(C("EPSG:32723"), C(renamed)));
  EXPECT_TRUE(same_crs(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_crs(C("EPSG:32723"), C("EPSG:32724")));
  EXPECT_FALSE(same_crs(C("EPSG:32723"), std::nullopt));
  EXPECT_FALSE(same_crs(C("not a reference system"), C("EPSG:32723")));
  // Neither text parses, so equal texts must match without the library's help; against a real
  // system the same text is refused.
  EXPECT_TRUE(same_crs(C("not a reference system"), C("not a reference system")));
}


// The grid-aware form: two CRS are one when they place the grid's pixels
// alike, whatever the datum's name; the text-only form, which the
// collection keeps, still asks the library's equality.
TEST(GridMatch, CrsTextsThatPlaceEveryPixelAlikeAreOneOnTheGrid) {
  using C = std::optional<std::string>;
  // The Landsat crop: UTM 13N, 30 m pixels, 12 x 12.
  const std::vector<double> utm{30, 0, 336375, 0, -30, 4462425};
  // The grid gives the comparison its scale and place: the same pair of texts can be one on some
  // pixels and not on others.
  const PixelGrid utm_grid{utm, 12, 12};
  const std::vector<double> no_area{0, 0, 0, 0, 0, 0};
  // The CBERS-4 crop: its unnamed-datum Albers on GRS80, 64 m pixels.
  const std::vector<double> albers{63.997345128560703, 0, 5795477.178281157, 0, -64.002339493732919, 9775707.952383108};
  const PixelGrid albers_grid{albers, 20, 20};
  const std::string albers_proj =
      "+proj=aea +lat_0=-12 +lon_0=-54 +lat_1=-2 +lat_2=-22 +x_0=5000000 +y_0=10000000 +ellps=GRS80 +units=m +no_defs";
  OGRSpatialReference cbers;
  ASSERT_EQ(cbers.SetFromUserInput(albers_proj.c_str()), OGRERR_NONE);
  // SetProjCS only renames the projected system; SetGeogCS then replaces the geographic part
  // beneath it. The projection parameters from the PROJ string stay, so the WKT differs from that
  // string in its names while it places pixels alike.
  cbers.SetProjCS("unnamed");
  cbers.SetGeogCS("GRS 1980(IUGG, 1980)", "unknown", "GRS80", 6378137, 298.257222101);
  char* raw = nullptr;
  cbers.exportToWkt(&raw);
  const std::string albers_wkt = raw;
  CPLFree(raw);
  // Geographic pixels of an eighth of a degree.
  const std::vector<double> degrees{0.125, 0, -85.0, 0, -0.125, 37.125};
  const PixelGrid degree_grid{degrees, 81, 33};

  // The field a holds the reference text and b its rival; same is the answer expected in either
  // order.
  struct Case {
    const char* what;
    C a, b;
    PixelGrid grid;
    bool same;
  };
  // The two transverse Mercator rows bracket the tolerance. Zone 13 has its central meridian at 13
  // * 6 - 183 = -105, so the first spells out EPSG:32613 exactly; the second moves the false
  // easting from 500000 to 500001, a thirtieth of a 30 m pixel, and is refused. The last row
  // repeats the pair of the first row, so its refusal comes from the grid alone: an all-zero
  // transform has no pixels to compare.
  for (const Case& c : std::vector<Case>{
           {"UTM as a PROJ string with a zero datum shift", C("EPSG:32613"),
            C("+proj=utm +zone=13 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs"), utm_grid, true},
           {"UTM on the WGS 84 ellipsoid without a datum", C("EPSG:32613"),
            C("+proj=utm +zone=13 +ellps=WGS84 +units=m +no_defs"), utm_grid, true},
           {"the CBERS-4 Albers as a PROJ string", C(albers_wkt), C(albers_proj), albers_grid, true},
           {"WGS 84 in degrees as a PROJ string", C("EPSG:4326"), C("+proj=longlat +ellps=WGS84 +towgs84=0,0,0 +no_defs"),
            degree_grid, true},
           {"UTM on NAD27, some 200 m away", C("EPSG:32613"), C("+proj=utm +zone=13 +datum=NAD27 +units=m +no_defs"),
            utm_grid, false},
           {"UTM as its transverse Mercator", C("EPSG:32613"),
            C("+proj=tmerc +lon_0=-105 +k=0.9996 +x_0=500000 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m"), utm_grid,
            true},
           {"a false easting 1 m away", C("EPSG:32613"),
            C("+proj=tmerc +lon_0=-105 +k=0.9996 +x_0=500001 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m"), utm_grid,
            false},
           {"the neighbouring zone", C("EPSG:32613"), C("EPSG:32612"), utm_grid, false},
           {"degrees against metres", C("EPSG:4326"), C("EPSG:32613"), utm_grid, false},
           {"a text that does not parse", C("EPSG:32613"), C("not a reference system"), utm_grid, false},
           {"an absent CRS", C("EPSG:32613"), std::nullopt, utm_grid, false},
           {"a grid without pixel area", C("EPSG:32613"),
            C("+proj=utm +zone=13 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs"),
            PixelGrid{no_area, 12, 12}, false},
       }) {
    EXPECT_EQ(same_crs(c.a, c.b, c.grid), c.same) << c.what;
    EXPECT_EQ(same_crs(c.b, c.a, c.grid), c.same) << c.what;
  }
  // The same pair passes above when albers_grid is given.
  EXPECT_FALSE(same_crs(C(albers_wkt), C(albers_proj))) << "the library's equality compares datum names";
  EXPECT_FALSE(same_crs(C("EPSG:32613"), C("+proj=utm +zone=13 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs")));
}

// The first argument is the grid described and the second the one it is held against, which the
// messages call "that grid". An empty list means the grids agree.
TEST(GridMatch, GridDifferencesNameEachWayAGridDeparts) {
  const RasterGrid grid{.height = 12, .width = 12, .bands = 3, .crs = "EPSG:32613",
                        .transform = {30, 0, 336375, 0, -30, 4462425}};
  EXPECT_TRUE(grid_differences(grid, grid).empty());
  RasterGrid proj = grid;
  proj.crs = "+proj=utm +zone=13 +ellps=WGS84 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs";
  // The text-only comparison refuses this very pair, so an empty list shows that the CRS is
  // compared on the grid's pixels.
  EXPECT_TRUE(grid_differences(proj, grid).empty());
  RasterGrid odd = grid;
  // Only the height changes, and the message puts the width first: 12x10.
  odd.height = 10;
  odd.bands = 4;
  odd.crs = "EPSG:4326";
  // Element 2 is the x origin: 336375 + 640 = 337015, the number the message must show.
  odd.transform[2] += 640;
  // Differences are gathered, not cut off at the first, and come in a fixed order: size, bands,
  // CRS, transform. Whole coefficients keep their ".0" in the text.
  EXPECT_EQ(grid_differences(odd, grid),
            (std::vector<std::string>{"size 12x10 (that grid's 12x12)", "4 bands (that grid's 3)",
                                      "crs EPSG:4326 (that grid's EPSG:32613)",
                                      "transform [30.0, 0.0, 337015.0, 0.0, -30.0, 4462425.0] (that grid's [30.0, 0.0, "
                                      "336375.0, 0.0, -30.0, 4462425.0])"}));
}

}  // namespace
}  // namespace qorv::format
