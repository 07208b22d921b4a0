// The GeoTIFF probe: file selection, date filling and ordering, header
// fields, sizes and its errors, on tiny files written here and on one real
// series.
#include <fstream>

#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/planner/input_probe.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "support/crafted_tiff.hpp"

using namespace qorv;
using encoder::probe;
namespace fs = std::filesystem;

namespace {

// File names without their folder, in the order the probe holds them, so one comparison covers
// both which files were taken and how they were sorted.
std::vector<std::string> names(const encoder::ProbeResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.input_files) out.push_back(f.filename().string());
  return out;
}

// Dates in frame order as full ISO text, so a comparison also checks the time of day the probe
// filled in.
std::vector<std::string> isodates(const encoder::ProbeResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.dates) out.push_back(d.isoformat());
  return out;
}

}  // namespace

TEST(InputProbe, SingleFiles) {
  test::TempDir dir;
  test::write_tiff(dir.str("scene_20240105.tif"), {.width = 4, .height = 3, .bands = 12, .type = GDT_UInt16,
                                                   .nodata = 0.0});
  auto r = probe(dir / "scene_20240105.tif");
  EXPECT_EQ(r.input_folder, core::resolve_path(dir.path()));
  EXPECT_EQ(r.T, 1);
  EXPECT_EQ(r.n_bands, 12);
  EXPECT_EQ(r.H, 3);
  EXPECT_EQ(r.W, 4);
  EXPECT_EQ(r.dtype, "uint16");
  EXPECT_EQ(r.crs, "EPSG:4326");
  // Order is west, south, east, north. The top left corner is at (10, 50) with pixels one degree
  // wide, so 4 columns reach 14 and 3 rows go down to 47.
  EXPECT_EQ(r.bounds, (std::array<double, 4>{10.0, 47.0, 14.0, 50.0}));
  EXPECT_TRUE(r.has_nodata);
  // A name with a date but no time gets 10:30. The placeholder for an undated file, checked
  // further down, is midnight instead.
  EXPECT_EQ(isodates(r), std::vector<std::string>{"2024-01-05T10:30:00"});
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(r.file_size_total, static_cast<std::int64_t>(fs::file_size(dir / "scene_20240105.tif")));

  test::write_tiff(dir.str("scene.TIFF"), {.type = GDT_Byte, .epsg = std::nullopt});
  r = probe(dir / "scene.TIFF");
  EXPECT_EQ(r.dtype, "uint8");
  EXPECT_FALSE(r.crs);
  EXPECT_FALSE(r.has_nodata);
  EXPECT_EQ(isodates(r), std::vector<std::string>{"2025-01-01T00:00:00"});
  EXPECT_EQ(r.notes, std::vector<std::string>{"No dates parseable from filenames; using placeholder 2025-01-01."});

  // Both files exist, so the error is about the extension and not a missing file. The second name
  // contains .tif but ends in .xml, so a search for .tif anywhere in the name would wrongly accept
  // it.
  for (const char* bad : {"scene.jpg", "scene.tif.aux.xml"}) {
    std::ofstream(dir / bad) << "x";
    EXPECT_EQ(test::error_of<core::ValueError>([&] { probe(dir / bad); }),
              (core::resolve_path(dir.path()) / bad).string() + ": expected .tif/.tiff");
  }
}

TEST(InputProbe, FolderOrderAndDates) {
  test::TempDir dir;
  const fs::path root = core::resolve_path(dir.path());
  // Written out of order on purpose. The file in sub must not be picked up, because a folder probe
  // takes the files directly inside it.
  for (const char* n : {"b_20200102.tif", "a_20200101.tif", "c.tif", "sub/d_20200101.tif"}) {
    test::write_tiff(dir.str(n), {});
  }
  std::ofstream(dir / "notes.txt") << "x";
  auto r = probe(dir.path());
  EXPECT_EQ(r.input_folder, root);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a_20200101.tif", "b_20200102.tif", "c.tif"}));
  // c.tif has no date and follows b_20200102.tif by name, so it repeats 2 January. Two frames may
  // therefore share one time here.
  EXPECT_EQ(isodates(r),
            (std::vector<std::string>{"2020-01-01T10:30:00", "2020-01-02T10:30:00", "2020-01-02T10:30:00"}));
  EXPECT_EQ(r.T, 3);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Only 2/3 files had parseable dates; missing ones reuse the previous file's date."});
  std::int64_t total = 0;
  for (const auto& f : r.input_files) total += static_cast<std::int64_t>(fs::file_size(f));
  EXPECT_EQ(r.file_size_total, total);

  struct Case {
    std::vector<std::string> files, want;
  };
  // In turn: an undated first file keeps its place before a dated one; equal dates put a before B,
  // regardless of case; the date outranks the name; and in a folder without dates upper case sorts
  // first, so B precedes a.
  for (const Case& c : std::vector<Case>{{{"x.tif", "y_20200105.tif"}, {"x.tif", "y_20200105.tif"}},
                                         {{"B_20200101.tif", "a_20200101.tif"}, {"a_20200101.tif", "B_20200101.tif"}},
                                         {{"a_20200301.tif", "b_20200101.tif"}, {"b_20200101.tif", "a_20200301.tif"}},
                                         {{"B.tif", "a.tif"}, {"B.tif", "a.tif"}}}) {
    test::TempDir d;
    for (const auto& n : c.files) test::write_tiff(d.str(n), {});
    EXPECT_EQ(names(probe(d.path())), c.want);
  }
}

// Undated frames get distinct, increasing placeholder days, not one shared
// time the encoder could not tell apart.
TEST(InputProbe, UndatedFramesStayDistinct) {
  test::TempDir dir;
  // Byte order decides, with upper case before lower case, so B.tif gets 1 January, a.tif the 2nd
  // and c.tif the 3rd.
  for (const char* n : {"B.tif", "a.tif", "c.tif"}) test::write_tiff(dir.str(n), {});
  const auto r = probe(dir.path());
  EXPECT_EQ(names(r), (std::vector<std::string>{"B.tif", "a.tif", "c.tif"}));
  EXPECT_EQ(isodates(r),
            (std::vector<std::string>{"2025-01-01T00:00:00", "2025-01-02T00:00:00", "2025-01-03T00:00:00"}));
  EXPECT_EQ(r.notes, std::vector<std::string>{"No dates parseable from filenames; using placeholder dates one day "
                                              "apart from 2025-01-01, in file-name order."});
}

TEST(InputProbe, Errors) {
  test::TempDir dir;
  const fs::path root = core::resolve_path(dir.path());
  // Two entries that look like matches but are not: a folder whose name ends in .tif, and a file
  // called just .tif, for which std::filesystem reports an empty extension.
  fs::create_directories(dir / "x.tif");
  std::ofstream(dir / ".tif") << "x";
  EXPECT_EQ(test::error_of<core::FileNotFoundError>([&] { probe(dir.path()); }),
            "No .tif/.tiff files found in " + root.string());
  EXPECT_EQ(test::error_of<core::FileNotFoundError>([&] { probe(dir / "missing"); }),
            (root / "missing").string() + " not found");
  test::TempDir bad;
  // Eight digits with month 13. The probe must raise an error here and not treat the file as
  // undated, which would hide a misnamed frame behind a placeholder.
  test::write_tiff(bad.str("s_20201301.tif"), {});
  EXPECT_THROW(probe(bad.path()), core::ValueError);
  test::TempDir broken;
  // The name passes the selection, so the failure comes from opening the file and has a different
  // type from the naming errors above.
  std::ofstream(broken / "a.tif") << "not a tiff";
  EXPECT_THROW(probe(broken.path()), core::OSError);
}

// A header may claim any size: the probe, the sources and the raster reader
// refuse what no real frame could be before planning or allocating for it.
TEST(InputProbe, ClaimedSizesAreBoundedBeforeUse) {
  test::TempDir dir;
  const fs::path huge = dir / "huge" / "a_20240101.tif";
  // The product is about 4.6e18 values, far above the limit of 68719476736, which is 2 to the
  // power 36. Both sides still fit a signed 32-bit integer, so the count has to be formed in a
  // wider type.
  test::write_claimed_size_tiff(huge, 2147483647, 2147483647);
  const std::string message = huge.string() +
                              ": raster claims 2147483647 x 2147483647 pixels and 1 bands per frame; a frame may hold "
                              "1 to 68719476736 values";
  EXPECT_EQ(test::error_of<core::ValueError>([&] { probe(huge.parent_path()); }), message);
  EXPECT_EQ(test::error_of<core::ValueError>([&] { encoder::read_meta(huge); }), message);
  EXPECT_THROW(encoder::open_source(huge.parent_path()), core::ValueError);
  // A frame the machine can hold is believed (and nothing is read yet); one
  // it cannot is refused by the commands' tests, which know the machine.
  const fs::path wide = dir / "wide" / "a_20240101.tif";
  // 2^20 x 2^8 is 2^28 values, below the 2^36 limit, so the probe reports the width from the
  // header.
  test::write_claimed_size_tiff(wide, 1 << 20, 1 << 8);
  EXPECT_EQ(probe(wide.parent_path()).W, 1 << 20);
}

TEST(InputProbe, RealSeries) {
  const auto r = probe(QORV_TEST_DATA "/bcsd_tas");
  EXPECT_EQ(r.T, 12);
  EXPECT_EQ(r.H, 33);
  EXPECT_EQ(r.W, 81);
  EXPECT_EQ(r.n_bands, 1);
  EXPECT_EQ(r.dtype, "float32");
  EXPECT_EQ(r.crs, "EPSG:4326");
  EXPECT_TRUE(r.has_nodata);
  // The grid step is 0.125 degrees: 81 columns span 10.125 from -85, and 33 rows span 4.125 down
  // from 37.125.
  EXPECT_EQ(r.bounds, (std::array<double, 4>{-85.0, 33.0, -74.875, 37.125}));
  EXPECT_EQ(r.dates.front().date_str(), "1999-01-31");
  EXPECT_EQ(r.dates.back().date_str(), "1999-12-31");
  EXPECT_TRUE(r.notes.empty());
  EXPECT_TRUE(std::is_sorted(r.dates.begin(), r.dates.end()));
}
