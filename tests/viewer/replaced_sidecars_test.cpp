// Every writer of a file GDAL reads, replacing a file a GIS has read: GDAL
// then reads the new file as itself, not with the overviews, statistics,
// no-data value, mask or world file the GIS left beside the old one, at
// full size and at every overview level; a write that fails leaves the old
// file and its sidecars as they were. The viewer's test program links every
// writer: its exports with the frames, NetCDF files and overview images
// the programs write.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "format/container_fixtures.hpp"
#include "interop/memory_cube.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/interop/geotiff_export.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "qorv/overview/overview_image.hpp"
#include "qorv/overview/overview_png.hpp"
#include "qorv/viewer/interactive/exports/geotiff_writer.hpp"
#include "qorv/viewer/interactive/exports/gif_writer.hpp"
#include "support/gis_sidecars.hpp"
#include "support/test_helpers.hpp"

namespace qorv::viewer::interactive {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSide = 8;

// The values of a write of generation `g`: the first are large integers, the
// second small fractions, as an int16 frame replaced by a float32 one.
float value(int g, std::int64_t i) { return g == 0 ? 1000.0f + static_cast<float>(i) : 0.1f + 0.001f * static_cast<float>(i); }

core::NdArray<float> frame(int g, std::int64_t rows = kSide, std::int64_t bands = 2) {
  core::NdArray<float> f({rows, kSide, bands});
  for (std::int64_t i = 0; i < f.size(); ++i) f[i] = value(g, i);
  return f;
}

Image image(int g) {
  Image im(kSide, kSide, 3);
  for (std::size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = static_cast<std::uint8_t>(g == 0 ? 200 : i % 97);
  return im;
}

overview::OverviewImage overview_image(int g) {
  overview::OverviewImage im;
  im.array = frame(g, kSide, 3);
  // Reversed in the second: the stretched image differs, not only its range.
  if (g == 1) std::reverse(im.array.data(), im.array.data() + im.array.size());
  im.transform = format::Affine(1, 0, 500000, 0, -1, 4200000);
  return im;
}

const Affine6 kTransform{1, 0, 500000, 0, -1, 4200000};

// A container holding only an overview image, to extract.
fs::path container_with_overview(const fs::path& path, int g) {
  const overview::OverviewImage im = overview_image(g);
  const core::Bytes tif = overview::_overview_tif_bytes(im.array, im.transform, std::string("EPSG:32633"));
  format::NamedEntries chunks = {{"chunks/a.qorvc", test::sample_blob("w0")}};
  return format::write_container(path, test::sample_meta({1, 8, 8, 2}), test::manifest_for({"chunks/a.qorvc"}),
                                 std::move(chunks), {.sidecars = {{overview::SIDECAR_NAME, tif}}});
}

struct Writer {
  std::string what;
  std::string file;  // its name in the test's folder
  std::function<void(const fs::path& file, int generation)> write;
};

std::vector<Writer> writers(const fs::path& dir) {
  return {
      {"a GeoTIFF frame", "Frame_2017-08-29.tif",
       [](const fs::path& f, int g) {
         interop::save_frame_as_tif(frame(g), f, std::string("EPSG:32633"),
                                    format::Affine(1, 0, 500000, 0, -1, 4200000), g == 0 ? "int16" : "float32",
                                    interop::StoredUnits{.source_dtype = "int16", .scale = {1, 1}, .offset = {0, 0}});
       }},
      {"a NetCDF file", "cube.nc",
       [](const fs::path& f, int g) {
         interop::test::MemoryCube cube;
         cube.bands = 1;
         cube.rows = cube.cols = kSide;
         cube.stamps = {core::from_isoformat("2024-01-01"), core::from_isoformat("2024-01-11")};
         cube.value = [g](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t) {
           return value(g, (t * kSide + r) * kSide + c);
         };
         interop::dataset_to_xarray(cube).to_netcdf(f);
       }},
      {"the overview image", "overview.png",
       [](const fs::path& f, int g) { overview::write_overview_png(overview_image(g), f); }},
      {"the viewer's view", "QORV_RGB_20240101.tif",
       [](const fs::path& f, int g) { write_view_geotiff(f, image(g), kTransform, core::Json("EPSG:32633")); }},
      {"the viewer's raw frame", "Raw_20240101_Full.tif",
       [](const fs::path& f, int g) {
         write_raw_geotiff(f, kSide, kSide, 2, kTransform, core::Json("EPSG:32633"),
                           [g](std::int64_t, std::int64_t rows) { return frame(g, rows); }, true, 4);
       }},
      {"the viewer's animation", "QORV_RGB_2024-01-01_2024-02-01.gif",
       [](const fs::path& f, int g) { write_animated_gif(f, {image(g), image(1 - g)}, 100); }},
      {"an extracted container's overview", "extracted/overview.tif",
       [dir](const fs::path& f, int g) {
         format::extract_container(container_with_overview(dir / fmt::format("c{}.qorv", g), g), f.parent_path());
       }},
  };
}

// Every file in `folder`, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = test::read_text(e.path());
  }
  return out;
}

}  // namespace

// The old file's overviews, statistics, no-data value and mask go, and a
// world file goes where GDAL read it (an image with no georeference of its
// own) and stays where it did not (a GeoTIFF's own georeference comes
// first, as GDAL's delete keeps it), as does a .prj, which GDAL reads with
// none of them, and another file's sidecar. GDAL then reads the new file
// as it reads the same bytes alone in a folder.
TEST(ReplacedSidecars, EveryWriterOfAFileGdalReadsTakesTheOldFilesSidecars) {
  test::TempDir dir;
  for (const Writer& w : writers(dir.path())) {
    SCOPED_TRACE(w.what);
    const fs::path f = dir / w.file;
    fs::create_directories(f.parent_path());
    w.write(f, 0);
    const std::vector<fs::path> left = test::leave_gis_sidecars(f);
    const fs::path world = fs::path(f).replace_extension(".wld"), prj = fs::path(f).replace_extension(".prj");
    const fs::path other = f.parent_path() / ("other" + f.extension().string() + ".aux.xml");
    std::ofstream(world) << "1\n0\n0\n-1\n100\n200\n";
    std::ofstream(prj) << "GEOGCS[\"WGS 84\"]";
    std::ofstream(other) << "<PAMDataset/>";
    const bool georeferenced = f.extension() != ".png" && f.extension() != ".gif";
    const std::string old_reading = test::gdal_reading(f);
    w.write(f, 1);
    const std::string reading = test::gdal_reading(f);
    EXPECT_EQ(reading, test::gdal_reading_alone(f));
    EXPECT_NE(reading, old_reading);
    for (const fs::path& gone : left) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(fs::exists(world), georeferenced);
    EXPECT_TRUE(fs::exists(prj));
    EXPECT_TRUE(fs::exists(other));
  }
}

// A write that fails, in its library or before it, leaves the old file and
// every sidecar beside it byte for byte, and no file of its own.
TEST(ReplacedSidecars, AWriteThatFailsLeavesTheOldFileAndItsSidecars) {
  test::TempDir dir;
  struct Case {
    std::string what, file;
    std::function<void(const fs::path&)> fail;
  };
  const std::vector<Case> cases{
      {"a block of a raw frame fails to decode", "Raw_20240101_Full.tif",
       [](const fs::path& f) {
         write_raw_geotiff(f, kSide, kSide, 2, kTransform, core::Json("EPSG:32633"),
                           [](std::int64_t row, std::int64_t rows) -> core::NdArray<float> {
                             if (row > 0) throw core::RuntimeError("decode failed");
                             return frame(1, rows);
                           },
                           true, 4);
       }},
      {"the library fails on the file", "Frame_2017-08-29.tif",
       [](const fs::path& f) {
         interop::write_whole_file(f, [](const std::string& part) {
           std::ofstream(part) << "II*";  // what it wrote before it failed
           throw core::RuntimeError("the library failed");
         });
       }},
      {"a NetCDF time axis runs backwards", "cube.nc",
       [](const fs::path& f) {
         interop::test::MemoryCube cube;
         cube.stamps = {core::from_isoformat("2024-01-11"), core::from_isoformat("2024-01-01")};
         interop::dataset_to_xarray(cube).to_netcdf(f);
       }},
      {"an overview image without pixels", "overview.png",
       [](const fs::path& f) { overview::write_overview_png({core::NdArray<float>({0, 0, 3})}, f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir / c.file;
    for (const Writer& w : writers(dir.path())) {
      if (w.file == c.file) w.write(f, 0);
    }
    test::leave_gis_sidecars(f);
    const auto before = files_in(dir.path());
    EXPECT_THROW(c.fail(f), core::Error);
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

// An extraction writes each entry in place, so the old file is gone once
// its entry is opened: the old file's sidecars go then, and an entry that
// fails its check leaves none of them beside the part it wrote.
TEST(ReplacedSidecars, AnExtractionThatFailsLeavesNoOldSidecarBesideWhatItWrote) {
  test::TempDir dir;
  const fs::path out = dir / "extracted";
  format::extract_container(container_with_overview(dir / "c0.qorv", 0), out);
  const std::vector<fs::path> left = test::leave_gis_sidecars(out / "overview.tif");
  ASSERT_FALSE(left.empty());
  // One byte of the stored image flipped, its directory entry untouched
  // (the image follows its local header's name and a few extra fields).
  const fs::path bad = container_with_overview(dir / "c1.qorv", 1);
  std::string bytes = test::read_text(bad);
  const std::size_t at = bytes.find("overview.tif") + 12 + 96;
  ASSERT_LT(at, bytes.find("overview.tif", at));
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_THROW(format::extract_container(bad, out), core::Error);
  for (const fs::path& gone : left) EXPECT_FALSE(fs::exists(gone)) << gone;
}

}  // namespace qorv::viewer::interactive
