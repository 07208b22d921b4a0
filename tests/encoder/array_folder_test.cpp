// The array folder: conversion from dated GeoTIFFs, reruns, and the
// array-folder source's checks and windowed reads.
#include <fstream>

#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "qorv/encoder/sources/npy_series_source.hpp"
#include "qorv/encoder/sources/open_source.hpp"

namespace qorv::encoder {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::TempDir;

// The folder of twelve monthly one-band GeoTIFFs, 33 rows by 81 columns, that the conversion tests
// take as input. It is shared test data read in place, so a test that writes must do so in its own
// temporary folder.
fs::path bcsd() { return fs::path(QORV_TEST_DATA) / "bcsd_tas"; }

// JSON has no number for NaN, so a NaN nodata is written as the string "NaN" and a missing one as
// null. same_nodata also has to treat NaN as equal to NaN, which == on doubles would deny, or a
// source with NaN nodata could not match itself.
TEST(ArrayFolder, NodataEncoding) {
  EXPECT_EQ(json_nodata(std::nullopt), Json(nullptr));
  EXPECT_EQ(json_nodata(NAN), "NaN");
  EXPECT_EQ(json_nodata(255), Json(255.0));
  EXPECT_TRUE(same_nodata(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_nodata(std::nullopt, 0.0));
  EXPECT_FALSE(same_nodata(0.0, std::nullopt));
  EXPECT_TRUE(same_nodata(NAN, NAN));
  EXPECT_FALSE(same_nodata(NAN, 0.0));
  EXPECT_TRUE(same_nodata(-999.0, -999.0));
}

// The steps share one output folder and build on each other: a first run fills it, a second finds
// all twelve frames reusable, then one frame is altered to force a refusal and an overwrite.
// Moving a step changes what the later ones find.
TEST(ArrayFolder, ConvertsReadsAndReusesOnlyMatchingFrames) {
  TempDir dir;
  const fs::path out = dir / "npy";
  std::string log = test::captured_stdout([&] { EXPECT_EQ(convert_tif_folder_to_npy(bcsd(), out), out / "metadata.json"); });
  // Frames are counted in date order, so the file of 31 March is the third of twelve.
  EXPECT_NE(log.find("[tif2npy] 3/12 written: bcsd_tas_D19990331_.npy\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[tif2npy] dataset ready: " + (out / "metadata.json").string()), std::string::npos);
  std::ifstream in(out / "metadata.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // pins the key order and the two-space indent, which the parsed comparisons below cannot see.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"pyqorv-npy-series\",\n  \"format_version\": 1,\n  \"layout\": \"HWC\",\n  \"shape\": [\n", 0), 0u)
      << text.substr(0, 120);
  EXPECT_EQ(text.back(), '\n');
  const Json meta = core::loads(text);
  // The axes are time, rows, columns and bands; the band axis stays even when its length is 1.
  EXPECT_EQ(meta["shape"], Json::array({12, 33, 81, 1}));
  EXPECT_EQ(meta["dtype"], "float32");
  EXPECT_EQ(meta["crs"], "EPSG:4326");
  EXPECT_EQ(meta["frames"][0]["date"], "1999-01-31T10:30:00");
  EXPECT_EQ(meta["frames"][0]["source_file"], "bcsd_tas_D19990131_.tif");

  // The array folder reads the same values as the GeoTIFFs.
  auto npy = open_source(out, {.dataset_mode = "NPY"});
  auto tif = open_source(bcsd());
  EXPECT_EQ(npy->repr(), "NpySeriesSource(T=12, H=33, W=81, C=1, dtype=float32)");
  EXPECT_EQ(npy->nodata, tif->nodata);
  // The arguments are the frame, then half-open row and column ranges: rows 3 to 19 and columns 7
  // to 59, so 17 by 53 cells.
  const auto a = npy->read_window(5, 3, 20, 7, 60);
  const auto b = tif->read_window(5, 3, 20, 7, 60);
  // The shapes must agree before the values are compared, because std::equal is given no end for
  // the second array and would read past it if that one were shorter.
  ASSERT_EQ(a.shape(), b.shape());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_EQ(test::error_of<core::IndexError>([&] { npy->read_window(12, 0, 1, 0, 1); }), "time index 12 outside [0, 12)");

  // A killed run's temporaries go with the next run.
  for (const char* leftover : {".bcsd_tas_D19990131_.npy.part", ".gone.npy.part", ".metadata.json.part"}) {
    // The names stand for a frame still in the source, a frame no longer in it, and the metadata
    // document. Each stream is a temporary that closes at the end of its statement, so the files
    // are complete before the next conversion starts.
    std::ofstream(out / leftover) << "left by a killed run";
  }
  std::ofstream(out / "notes.part") << "kept";
  // Every frame still matches its GeoTIFF, so none is rewritten. Of the ".part" files only
  // notes.part survives, the one whose name lacks the leading dot.
  log = test::captured_stdout([&] { convert_tif_folder_to_npy(bcsd(), out); });
  EXPECT_NE(log.find("[tif2npy] 12/12 skipped"), std::string::npos);
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".part") parts.push_back(e.path().filename().string());
  }
  EXPECT_EQ(parts, std::vector<std::string>{"notes.part"});

  // Same shape and type but other values: not reused, refused without overwrite.
  const fs::path frame = out / "bcsd_tas_D19990430_.npy";
  core::NpyArray arr = core::load_npy(frame);
  // Flipping one bit of the first byte changes a single value and leaves the type and shape in the
  // header as they were, so only a comparison of the contents can notice it.
  arr.data[0] ^= 1;
  core::save_npy(frame, arr.descr, arr.shape, arr.data);
  EXPECT_EQ(test::error_of<core::FileExistsError>([&] { test::captured_stdout([&] { convert_tif_folder_to_npy(bcsd(), out); }); }),
            frame.string() + " exists but does not match the source; use --overwrite");
  // The altered April frame is the fourth by date, hence 4/12 in the log.
  log = test::captured_stdout([&] { convert_tif_folder_to_npy(bcsd(), out, {.overwrite = true}); });
  EXPECT_NE(log.find("[tif2npy] 4/12 written"), std::string::npos);

  // The output is the input however it is spelled, through a link too.
  fs::create_symlink(bcsd(), dir / "link");
  // Appending an empty path adds a trailing separator. These spellings differ as text yet name one
  // folder, so the check has to compare the folders themselves; the message still repeats the
  // output as the caller spelled it.
  for (const fs::path& same : {bcsd() / ".", fs::path(bcsd().string() + "/"), fs::path(bcsd().string() + "//"),
                               bcsd() / ".." / bcsd().filename() / "", dir / "link", dir / "link" / ""}) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { convert_tif_folder_to_npy(bcsd(), same); }),
              same.string() + " is the input folder (" + bcsd().string() +
                  "): the array folder would replace it; name another output")
        << same;
  }
  // An output under a file is refused before the input is looked at (this
  // one is not there).
  std::ofstream(dir / "afile") << "a file";
  EXPECT_EQ(test::error_of<core::OSError>([&] { convert_tif_folder_to_npy(dir / "missing", dir / "afile" / "npy"); }),
            (dir / "afile" / "npy").string() + ": " + (dir / "afile").string() + " is a file, not a folder");
}

// Each document in the table gets past the checks that the rows before it fail on and stops at the
// next one, so the table also fixes the order of the checks: format, version, layout, shape, frame
// count, then the frame files.
TEST(ArrayFolder, SourceRefusesBadFolders) {
  TempDir dir;
  // The source reports resolved paths, so the expected messages are built from the resolved root;
  // a temporary folder reached through a link would otherwise not match.
  const fs::path root = core::resolve_path(dir.path());
  core::save_npy(root / "f0.npy", core::NdArray<std::uint16_t>({2, 3, 1}, 7));
  // Same shape as f0.npy and another type, so only the type can cause its refusal.
  core::save_npy(root / "wrong.npy", core::NdArray<std::int16_t>({2, 3, 1}, 7));
  fs::create_directories(root / "sub");
  // A valid array in a subfolder: its row fails because of where the file lies, not what it holds.
  core::save_npy(root / "sub" / "f1.npy", core::NdArray<std::uint16_t>({2, 3, 1}, 7));
  const fs::path meta = root / "metadata.json";
  const auto write = [&](const std::string& text) { std::ofstream(meta) << text; };
  // The version is given as the string "1" here and as 1.0 in the third row, and both pass the
  // version check.
  const std::string good_head = R"("format": "pyqorv-npy-series", "format_version": "1", "layout": "HWC", "dtype": "uint16", "nodata": 0)";
  struct Case {
    std::string doc;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"format": "zarr"})", meta.string() + ": unsupported NPY dataset format"},
           {R"({"format": "pyqorv-npy-series"})", meta.string() + ": unsupported format_version"},
           {R"({"format": "pyqorv-npy-series", "format_version": 1.0, "layout": "CHW"})", meta.string() + ": layout must be HWC"},
           {"{" + good_head + R"(, "shape": [1, 2, 3]})", meta.string() + ": shape must be [T, H, W, C]"},
           {"{" + good_head + R"(, "shape": [2, 2, 3, 1], "frames": [{"file": "f0.npy", "date": "2024-01-01"}]})",
            meta.string() + ": frame count does not match shape[0]"},
           {"{" + good_head + R"(, "shape": [1, 2, 3, 1], "frames": [{"file": "sub/f1.npy", "date": "2024-01-01"}]})",
            "invalid or missing NPY frame: " + (root / "sub" / "f1.npy").string()},
           {"{" + good_head + R"(, "shape": [1, 2, 3, 1], "frames": [{"file": "../x.npy", "date": "2024-01-01"}]})",
            "invalid or missing NPY frame: " + (root.parent_path() / "x.npy").string()},
           {"{" + good_head + R"(, "shape": [1, 2, 3, 1], "frames": [{"file": "wrong.npy", "date": "2024-01-01"}]})",
            (root / "wrong.npy").string() + ": array shape or dtype does not match metadata"},
       }) {
    write(c.doc);
    EXPECT_EQ(test::error_of<core::Error>([&] { NpySeriesSource s(root); }), c.message) << c.doc;
  }
  // A fractional length is cut, not rounded: 1.7 becomes one frame, which agrees with the single
  // entry in "frames". Rounded to 2 it would fail the frame count check.
  write("{" + good_head + R"(, "shape": [1.7, 2, 3, 1], "frames": [{"file": "f0.npy", "date": "2024-01-01"}]})");
  NpySeriesSource ok(root);
  EXPECT_EQ(ok.T, 1);
  EXPECT_EQ(ok.nodata, 0.0);
  EXPECT_EQ(ok.read_window(0, 0, 9, 1, 3).shape(), (core::Shape{2, 2, 1}));  // cut at the edge
  // Frames come back as float even though the file stores uint16.
  EXPECT_EQ(ok.read_full(0)(1, 2, 0), 7.0f);
  fs::remove(meta);
  EXPECT_EQ(test::error_of<core::FileNotFoundError>([&] { NpySeriesSource s(root); }),
            "NPY dataset metadata not found: " + meta.string());
}

// The crs an array folder's metadata.json gives is what the container
// stores and every reader parses at load: a text no reader reads (nor a
// file name or URL, which is never fetched) is refused when the source is
// opened, before any training; one that reads is kept.
TEST(ArrayFolder, ACrsNoReaderReadsIsRefusedAtOpen) {
  TempDir dir;
  const fs::path root = core::resolve_path(dir.path());
  core::save_npy(root / "f0.npy", core::NdArray<std::uint16_t>({2, 3, 1}, 7));
  // The argument is raw JSON, quotes included, so that null can be passed as well as a string. The
  // expected message reuses the same text because the error quotes the value in its JSON form.
  const auto write = [&](const std::string& crs) {
    std::ofstream(root / "metadata.json")
        << R"({"format": "pyqorv-npy-series", "format_version": 1, "layout": "HWC", "dtype": "uint16",
               "shape": [1, 2, 3, 1], "frames": [{"file": "f0.npy", "date": "2024-01-01"}], "crs": )"
        << crs << "}";
  };
  for (const std::string crs : {R"("xx")", R"("http://127.0.0.1:9/x.wkt")", R"("/vsicurl/http://127.0.0.1:9/x")",
                                R"("/etc/hostname")"}) {
    write(crs);
    EXPECT_EQ(test::error_of<core::ValueError>([&] { open_source(root, {.dataset_mode = "npy"}); }),
              root.string() + ": crs " + crs + " is not a coordinate reference system GDAL reads, and the "
                                               "container stores it for every reader")
        << crs;
  }
  // A null crs opens too: a folder without a reference system is allowed, an unreadable one is
  // not.
  for (const std::string crs : {R"("EPSG:32633")", R"("+proj=longlat +datum=WGS84")", "null", R"("")"}) {
    write(crs);
    EXPECT_NO_THROW(open_source(root, {.dataset_mode = "npy"})) << crs;
  }
}

// The conversion holds the frames to the grid most files share, as the
// dated-folder source does: the folder's CRS written as a PROJ string is
// that grid, a file 640 m off is left out with the source's line, and the
// values of a frame on the grid must still match the others'.
TEST(ArrayFolder, FramesOffTheSharedGridAreLeftOut) {
  TempDir dir;
  const std::vector<std::string> dates{"20080427", "20080614", "20080622", "20080630"};
  // The keys are positions in the list of dates: entry 0 (27 April) is moved 640 m east, and entry
  // 2 (22 June) has its CRS in the other notation. The origin 336495 plus 640 gives the 337135 in
  // the message below.
  const fs::path in = test::landsat_folder(dir / "in", dates, {{0, {.shift_x = 640}}, {2, {.crs = test::kUtmProj}}});
  const std::string log = test::captured_stdout([&] { convert_tif_folder_to_npy(in, dir / "npy"); });
  const fs::path moved = core::resolve_path(in / "landsat_D20080427_.tif");
  EXPECT_NE(log.find("\n[Critical] Could not open file: " + moved.string() +
                     " (differs from the grid most files share: transform [30.0, 0.0, 337135.0"),
            std::string::npos)
      << log;
  // The file that was left out is not counted in the total either, so progress runs to three and
  // never says "1/4".
  EXPECT_EQ(log.find("[tif2npy] 1/4"), std::string::npos) << log;
  const Json meta = core::loads(core::as_text(core::read_file(dir / "npy" / "metadata.json")));
  EXPECT_EQ(meta["shape"], Json::array({3, 12, 12, 3}));
  // The stored CRS is the EPSG code, although one of the three kept frames gives it as a PROJ
  // string.
  EXPECT_EQ(meta["crs"], "EPSG:32613");
  std::vector<std::string> sources;
  for (const Json& f : meta["frames"]) sources.push_back(f["source_file"].get<std::string>());
  EXPECT_EQ(sources, (std::vector<std::string>{"landsat_D20080614_.tif", "landsat_D20080622_.tif",
                                               "landsat_D20080630_.tif"}));
  EXPECT_FALSE(fs::exists(dir / "npy" / "landsat_D20080427_.npy"));

  // On the grid, in other numbers.
  test::write_tiff((in / "landsat_D20080708_.tif").string(),
                   {.width = 12, .height = 12, .bands = 3, .geotransform = std::vector<double>{336495, 30, 0, 4461225, 0, -30},
                    .epsg = 32613});
  // The new file has the same size, origin, pixel size and CRS as the kept ones, so it passes the
  // grid check and reaches the comparison of metadata. A mismatch there stops the conversion with
  // an error instead of leaving the file out.
  const auto convert = [&] { test::captured_stdout([&] { convert_tif_folder_to_npy(in, dir / "npy"); }); };
  EXPECT_EQ(test::error_of<core::ValueError>(convert),
            core::resolve_path(in / "landsat_D20080708_.tif").string() +
                ": metadata differs from the first TIFF: dtype, band_names, nodata");
}

}  // namespace
}  // namespace qorv::encoder
