// Whatever the encoder accepts it writes as a container that opens:
// frames that share a date, dates listed out of order, an undated file, a
// transform without pixel area; frames that cannot be read or lie on
// another grid become missing frames with their reason; infinite values
// are missing values; settings and runs that cannot give a readable
// container are refused before anything is trained or written.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;

// Eight dated frames of four bands. Many cases hand this folder straight to the encoder, so
// nothing may write into it: a test that alters a frame works on a copy from copy_frames.
const fs::path kCbers = fs::path(QORV_TEST_DATA) / "cbers4_crop";
const fs::path kTas = fs::path(QORV_TEST_DATA) / "bcsd_tas";

// A small, quick model (the planner sizes the rest), with the case's own
// settings: the tests are about what is read and written.
EncodeTiledOptions quick(const std::function<void(EncodeTiledOptions&)>& settings = {}) {
  EncodeTiledOptions o;
  // The tests here check values, dates and messages and not a preview, so none is baked.
  o.bake_preview = false;
  o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
    "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
  // Runs last, so a case can override the defaults above and can count on params_override being
  // filled when it sets a key in it. An empty function is skipped because calling one would throw.
  if (settings) settings(o);
  return o;
}

// Copies frames of the CBERS crop into `folder` under new names.
fs::path copy_frames(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& from_to) {
  fs::create_directories(folder);
  // copy_file throws when the target exists, so `folder` must not yet hold any of the new names.
  // That is why each case gets a directory of its own and the grid test clears its folder between
  // two runs.
  for (const auto& [from, to] : from_to) fs::copy_file(kCbers / from, folder / to);
  return folder;
}

// The CBERS crop's first three frames as an array folder whose
// "metadata.json" `edit` changes.
fs::path npy_folder(const fs::path& dir, const std::function<void(Json&)>& edit) {
  // The GeoTIFFs go into a folder beside the array folder and keep their names. The frames are
  // therefore listed in date order before `edit` runs: index 0 is 2017-08-29, 1 is 2017-09-14 and
  // 2 is 2017-09-30.
  const fs::path tifs = copy_frames(dir / "tifs", {{"cbers4_D20170829_.tif", "cbers4_D20170829_.tif"},
                                                   {"cbers4_D20170914_.tif", "cbers4_D20170914_.tif"},
                                                   {"cbers4_D20170930_.tif", "cbers4_D20170930_.tif"}});
  // The converter's own output is swallowed here, so it can't mix with the log a test examines.
  test::captured_stdout([&] { encoder::convert_tif_folder_to_npy(tifs, dir / "npy", {}); });
  const fs::path meta_path = dir / "npy" / "metadata.json";
  Json meta = core::loads(core::as_text(core::read_file(meta_path)));
  edit(meta);
  // The edit comes after the conversion, so the .npy files stay as they were written and the
  // metadata alone differs. The stream is a temporary: it is flushed and closed at the end of this
  // statement, before the caller opens the folder.
  std::ofstream(meta_path, std::ios::trunc) << core::dumps(meta, 2);
  return dir / "npy";
}

// Sets the georeference or the values of a GeoTIFF in place.
void update_tiff(const fs::path& path, const std::function<void(GDALDataset&)>& edit) {
  // GDAL can open nothing until its drivers are registered. Repeating the call does no harm, so
  // each use of this helper makes it.
  GDALAllRegister();
  // The dataset closes when `ds` leaves scope, and that writes the change to disk. The encoder
  // must therefore not read the file before this function has returned.
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
  // A failed assertion leaves this helper before `edit` would follow a null pointer; the calling
  // test itself runs on.
  ASSERT_TRUE(ds) << path;
  edit(*ds);
}

// For runs that should succeed. The refusal test captures its output itself, because it needs the
// exception's message along with the log.
std::string encoded_log(const fs::path& input, const fs::path& out, const EncodeTiledOptions& o) {
  return test::captured_stdout([&] { encode_tiled(input, out, o); });
}

class InputSeries : public ::testing::Test {
 protected:
  // The switch is global and not tied to one encoder. With it off, progress bars can't break up
  // the log lines that the tests search for.
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  test::TempDir dir;
};

TEST_F(InputSeries, EveryAcceptedSeriesWritesAContainerThatOpens) {
  // One accepted input. `make` builds it inside the directory it is given and returns the path to
  // encode, `options` adjusts the settings of quick(), and `times` is the container's whole time
  // axis in order. An empty `said` means the log is not checked.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    std::function<void(EncodeTiledOptions&)> options;
    std::vector<std::string> times;
    std::string said;  // a line of the run's log
  };
  // File names carry just a day, and the expected time of such a frame is 10:30 UTC:
  // day("2017-08-29") gives "2017-08-29T10:30:00Z".
  const auto day = [](const char* d) { return fmt::format("{}T10:30:00Z", d); };
  const std::vector<Case> cases{
      {"two files of one date",
       [](const fs::path& d) {
         // The second file holds the pixels of 2017-09-14 under a name dated 2017-08-29. Both must
         // stay separate frames, so the same time is expected twice.
         return copy_frames(d / "in", {{"cbers4_D20170829_.tif", "cbers4_D20170829_.tif"},
                                       {"cbers4_D20170914_.tif", "cbers4_D20170829_b.tif"}});
       },
       {}, {day("2017-08-29"), day("2017-08-29")}, ""},
      {"an undated file among dated ones",
       [](const fs::path& d) {
         // cbers4_extra.tif has no date in its name. It is expected to take 2017-09-14, the date
         // of the last dated frame, although its pixels were copied from the file of 2017-09-30.
         return copy_frames(d / "in", {{"cbers4_D20170829_.tif", "cbers4_D20170829_.tif"},
                                       {"cbers4_D20170914_.tif", "cbers4_D20170914_.tif"},
                                       {"cbers4_D20170930_.tif", "cbers4_extra.tif"}});
       },
       {}, {day("2017-08-29"), day("2017-09-14"), day("2017-09-14")}, ""},
      {"an HLS L30 and S30 granule of one second",
       [](const fs::path& d) {
         // The names give year and day of year: day 123 of the leap year 2024 is 2 May, since
         // January to April have 121 days, and T103021 is 10:30:21. Both granules share that
         // second, yet each must remain a frame.
         test::write_granule(d / "hls", "HLS.L30.T32UQD.2024123T103021.v2.0", false);
         test::write_granule(d / "hls", "HLS.S30.T32UQD.2024123T103021.v2.0", true);
         return d / "hls";
       },
       [](EncodeTiledOptions& o) {
         o.dataset_mode = "hls";
         o.layout = core::loads(R"({"spatial_window": [0, 8, 0, 8]})");
       },
       {"2024-05-02T10:30:21Z", "2024-05-02T10:30:21Z"}, ""},
      {"an array folder with unsorted and repeated dates",
       [](const fs::path& d) {
         // The first listed frame gets the latest date and the other two share an earlier one, so
         // the expected axis is sorted and repeats 2017-08-29.
         return npy_folder(d, [](Json& m) {
           m["frames"][0]["date"] = "2017-09-30T10:30:00";
           m["frames"][1]["date"] = "2017-08-29T10:30:00";
           m["frames"][2]["date"] = "2017-08-29T10:30:00";
         });
       },
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; },
       {day("2017-08-29"), day("2017-08-29"), day("2017-09-30")}, ""},
      {"more band names than bands",
       [](const fs::path&) { return kCbers; },
       [](EncodeTiledOptions& o) { (*o.params_override)["band_names"] = Json::array({"b", "g", "r", "n", "extra"}); },
       {day("2017-08-29"), day("2017-09-14"), day("2017-09-30"), day("2017-10-16"), day("2017-11-01"),
        day("2017-11-17"), day("2017-12-03"), day("2017-12-19")},
       "[encode_tiled] params_override band_names has 5 names for 4 bands: the first 4 are used\n"},
      {"an HLS tile given a scale for stored numbers",
       [](const fs::path& d) {
         test::write_granule(d / "hls", "HLS.L30.T32UQD.2024123T103021.v2.0", false);
         return d / "hls";
       },
       [](EncodeTiledOptions& o) {
         o.dataset_mode = "hls";
         o.layout = core::loads(R"({"spatial_window": [0, 8, 0, 8]})");
         // The scale is a valid number, so the run must go through. It is left unused with a line
         // in the log, because the hls source already gives physical values and a second scaling
         // would shrink them.
         o.data_scale = 0.0001;
       },
       {"2024-05-02T10:30:21Z"},
       "[encode_tiled] data_scale 0.0001 is not applied: the hls source gives its values in physical units, scaled by "
       "its own scales\n"},
      {"an array folder dated with a UTC offset and a fraction of a second",
       [](const fs::path& d) {
         return npy_folder(d, [](Json& m) {
           // These dates are stored with their own offset and with six digits of fraction, so .25
           // becomes .250000. A trailing Z next to a fraction comes back as +00:00, whereas dates
           // of whole seconds in the other cases end in Z.
           m["frames"][0]["date"] = "2017-08-29T10:30:00.25+02:00";
           m["frames"][1]["date"] = "2017-09-14T10:30:00.000001-05:00";
           m["frames"][2]["date"] = "2017-09-30T10:30:00.999999Z";
         });
       },
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; },
       {"2017-08-29T10:30:00.250000+02:00", "2017-09-14T10:30:00.000001-05:00", "2017-09-30T10:30:00.999999+00:00"},
       ""},
      {"an array folder whose transform is all zeros",
       [](const fs::path& d) { return npy_folder(d, [](Json& m) { m["transform"] = Json::array({0, 0, 0, 0, 0, 0}); }); },
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; },
       {day("2017-08-29"), day("2017-09-14"), day("2017-09-30")},
       "[encode_tiled] the input's transform [0.0, 0.0, 0.0, 0.0, 0.0, 0.0] maps no pixel to an area; the container "
       "uses the pixel grid (x = column, y = row)\n"},
  };
  for (const Case& c : cases) {
    // Cases reuse folder names such as "in", "hls" and "npy", so each needs an empty directory of
    // its own.
    test::TempDir case_dir;
    const fs::path input = c.make(case_dir.path()), out = case_dir / "out.qorv";
    const std::string log = encoded_log(input, out, quick(c.options));
    if (!c.said.empty()) {
      EXPECT_THAT(log, HasSubstr(c.said)) << c.what;
    }
    const format::Container opened = format::Container::open(out);
    std::vector<std::string> times;
    // Times are compared as the stored strings, which checks their wording (offset, digits, Z) as
    // well as the instant and the order.
    for (const Json& v : *opened.meta.time->values) times.push_back(v.get<std::string>());
    EXPECT_EQ(times, c.times) << c.what;
    dataset::QORVDataset ds(out.string(), "native_cpu");
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(c.times.size()); ++t) {
      const core::NdArray<float> frame = ds.read(dataset::TimeValue(t));
      // A missing frame reads as NaN throughout, so one real value proves that the frame was
      // encoded. Closeness to the input is not tested here, as the model trains for just two
      // epochs.
      EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [](float v) { return !std::isnan(v); })) << c.what << " " << t;
    }
  }
  // The array folder's frames follow their dates, equal dates in listed order.
  const fs::path npy = npy_folder(dir.path(), [](Json& m) {
    // Frame 0 moves to the end, while frames 1 and 2 tie on 2017-08-29 and must keep their listed
    // order. The files therefore come out as 0914, 0930, 0829.
    m["frames"][0]["date"] = "2017-09-30T10:30:00";
    m["frames"][1]["date"] = "2017-08-29T10:30:00";
    m["frames"][2]["date"] = "2017-08-29T10:30:00";
  });
  // The time axis can't show which of two equally dated frames came first, so the source is opened
  // directly and its file order compared.
  const auto src = encoder::open_source(npy, {.dataset_mode = "npy"});
  std::vector<std::string> names;
  for (const auto& f : *src->files()) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"cbers4_D20170914_.npy", "cbers4_D20170930_.npy", "cbers4_D20170829_.npy"}));
}

// A file on another grid, and links that lead nowhere or round in a loop,
// are frames that failed: said once with the reason, missing in the
// container, while the other frames encode.
TEST_F(InputSeries, FramesThatCannotBeReadOrLieElsewhereAreMissingFrames) {
  // Four real files and the two links made below give six time steps in the order of their names.
  // The first and the fourth file are left as they are.
  const fs::path in = copy_frames(dir / "in", {{"cbers4_D20170829_.tif", "cbers4_D20170829_.tif"},
                                               {"cbers4_D20170914_.tif", "cbers4_D20170914_.tif"},
                                               {"cbers4_D20170930_.tif", "cbers4_D20170930_.tif"},
                                               {"cbers4_D20171016_.tif", "cbers4_D20171016_.tif"}});
  double gt[6];
  // The projection and the pixel size stay the same, so the transform is the one thing that can
  // set this file apart.
  update_tiff(in / "cbers4_D20170914_.tif", [&](GDALDataset& ds) {
    ds.GetGeoTransform(gt);
    gt[0] += 6000;  // another origin
    ds.SetGeoTransform(gt);
  });
  // Here the transform stays and the CRS changes, so the reason in the log must name the crs. The
  // frames of 08-29 and 10-16 still agree, and two files on one grid outnumber each of these two
  // altered ones.
  update_tiff(in / "cbers4_D20170930_.tif", [](GDALDataset& ds) {
    OGRSpatialReference srs;
    srs.importFromEPSG(4326);
    ds.SetSpatialRef(&srs);
  });
  // The target doesn't exist, which create_symlink does not mind. The dated name still gives the
  // link a place on the time axis.
  fs::create_symlink(in / "gone.tif", in / "cbers4_D20171101_.tif");
  // This link points to itself, so following it never ends and the system reports too many levels
  // of links.
  fs::create_symlink(in / "cbers4_D20171117_.tif", in / "cbers4_D20171117_.tif");
  const fs::path out = dir / "out.qorv";
  // Every frame's file is read by four chunks.
  const std::string log = encoded_log(in, out, quick([](EncodeTiledOptions& o) { o.xy_tile_size = 10; }));

  // Returns the reason printed for one file: the text after " (" up to the end of that line,
  // closing bracket included. Since four chunks read each file, the second search, from one
  // character further on, makes sure the message isn't repeated for each of them. If the message
  // is missing, the result is an empty string, so the matcher at the caller fails too.
  const auto said = [&](const std::string& name) {
    const std::string head = "[Critical] Could not open file: " + (in / name).string() + " (";
    const auto at = log.find(head);
    EXPECT_NE(at, std::string::npos) << name << "\n" << log;
    EXPECT_EQ(log.find(head, at + 1), std::string::npos) << name << " said more than once";
    return at == std::string::npos ? std::string() : log.substr(at + head.size(), log.find('\n', at) - at - head.size());
  };
  EXPECT_THAT(said("cbers4_D20170914_.tif"), ::testing::StartsWith("differs from the grid most files share: transform ["));
  EXPECT_THAT(said("cbers4_D20170930_.tif"), ::testing::StartsWith("differs from the grid most files share: crs EPSG:4326 (that grid's "));
  EXPECT_THAT(said("cbers4_D20171101_.tif"), HasSubstr("a link that cannot be resolved"));
  EXPECT_THAT(said("cbers4_D20171117_.tif"), HasSubstr("a link that cannot be resolved (Too many levels of symbolic links)"));

  dataset::QORVDataset ds(out.string(), "native_cpu");
  // Failed frames keep their place on the time axis and are not dropped, so all six are counted.
  ASSERT_EQ(ds.n_timestamps(), 6);
  for (std::int64_t t = 0; t < 6; ++t) {
    const core::NdArray<float> frame = ds.read(dataset::TimeValue(t));
    const auto valid = std::count_if(frame.begin(), frame.end(), [](float v) { return !std::isnan(v); });
    // In date order, 0 and 3 are the untouched files of 08-29 and 10-16. Steps 1 and 2 are the
    // files on other grids, and 4 and 5 are the links.
    EXPECT_EQ(valid > 0, t == 0 || t == 3) << t;
  }
}

// Float noise in a transform and another wording of the same CRS leave a
// frame on the grid of the others; a file that lies elsewhere is the one
// missing frame, also when it is the earliest, whose grid would otherwise
// have been every other frame's yardstick.
TEST_F(InputSeries, FramesAreHeldToTheGridMostFilesShare) {
  // Listed by date, so an index here is also the time index in the container.
  const std::vector<std::string> names{"cbers4_D20170829_.tif", "cbers4_D20170914_.tif", "cbers4_D20170930_.tif",
                                       "cbers4_D20171016_.tif", "cbers4_D20171101_.tif"};
  // Tells for each time step whether it holds a real value, then deletes the input folder and the
  // container. This clean-up lets copy_all fill the same folder again for the second run, so call
  // it once per run and after the encode. `log` serves just to explain a failure.
  const auto frames_with_data = [&](const fs::path& in, const std::string& log) {
    std::vector<bool> has;
    dataset::QORVDataset ds((dir / "out.qorv").string(), "native_cpu");
    EXPECT_EQ(ds.n_timestamps(), static_cast<std::int64_t>(names.size())) << log;
    for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
      const core::NdArray<float> frame = ds.read(dataset::TimeValue(t));
      has.push_back(std::any_of(frame.begin(), frame.end(), [](float v) { return !std::isnan(v); }));
    }
    fs::remove_all(in);
    fs::remove(dir / "out.qorv");
    return has;
  };
  const auto copy_all = [&] {
    std::vector<std::pair<std::string, std::string>> same;
    for (const auto& n : names) same.emplace_back(n, n);
    return copy_frames(dir / "in", same);
  };
  // The callback receives all six coefficients, not just the origin: the first use below changes
  // the pixel size in gt[1].
  const auto move_origin = [](const fs::path& path, const std::function<void(double*)>& change) {
    update_tiff(path, [&](GDALDataset& ds) {
      double gt[6];
      ds.GetGeoTransform(gt);
      change(gt);
      ds.SetGeoTransform(gt);
    });
  };

  fs::path in = copy_all();
  // nextafter gives the very next double, the smallest change that can be stored. An exact
  // comparison of transforms would reject the frame for it.
  move_origin(in / names[1], [](double* gt) { gt[1] = std::nextafter(gt[1], 1e300); });  // pixel size
  move_origin(in / names[2], [](double* gt) { gt[0] = std::nextafter(gt[0], 1e300); });  // origin
  update_tiff(in / names[3], [](GDALDataset& ds) {
    // The same system under another name.
    OGRSpatialReference same(*ds.GetSpatialRef());
    // Changes just the name of the projected system and leaves its parameters alone, so a
    // comparison by text would differ where the system itself does not.
    same.SetProjCS("Albers, as another program names it");
    ds.SetSpatialRef(&same);
  });
  std::string log = encoded_log(in, dir / "out.qorv", quick());
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[Critical]"))) << log;
  EXPECT_EQ(frames_with_data(in, log), std::vector<bool>(names.size(), true));

  in = copy_all();
  // The earliest frame is the one moved. If the first file set the grid, the four others would be
  // reported in its place.
  move_origin(in / names[0], [](double* gt) { gt[0] += 640; });
  log = encoded_log(in, dir / "out.qorv", quick());
  EXPECT_THAT(log, HasSubstr("[Critical] Could not open file: " + (in / names[0]).string() +
                             " (differs from the grid most files share: transform ["));
  // The first and the last "[Critical]" are at the same position, so there is exactly one; the
  // check above has already shown that there is at least one.
  EXPECT_EQ(log.find("[Critical]"), log.rfind("[Critical]")) << log;
  EXPECT_EQ(frames_with_data(in, log), (std::vector<bool>{false, true, true, true, true}));
}

// -Inf and +Inf pixels are missing values: the finite values around them
// keep the bound, in single and in half precision training.
TEST_F(InputSeries, InfiniteValuesAreMissingAndTheOthersKeepTheBound) {
  const fs::path in = dir / "tas";
  fs::create_directories(in);
  const std::vector<std::string> names{"bcsd_tas_D19990131_.tif", "bcsd_tas_D19990228_.tif", "bcsd_tas_D19990331_.tif"};
  for (const auto& n : names) fs::copy_file(kTas / n, in / n);
  const float inf = std::numeric_limits<float>::infinity();
  // The first file gets -Inf and the second +Inf; the third is left unaltered.
  for (std::size_t f = 0; f < 2; ++f) {
    update_tiff(in / names[f], [&](GDALDataset& ds) {
      const int w = ds.GetRasterXSize(), h = ds.GetRasterYSize();
      std::vector<float> v(static_cast<std::size_t>(w * h));
      ASSERT_EQ(ds.GetRasterBand(1)->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0), CE_None);
      // Starts at f, so the first file is hit at pixels 0, 20, 40 and so on, and the second at 1,
      // 21, 41.
      for (std::size_t i = f; i < v.size(); i += 20) v[i] = f == 0 ? -inf : inf;  // 5% of the pixels
      ASSERT_EQ(ds.GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0), CE_None);
    });
  }
  constexpr double kBound = 0.05;  // degrees
  for (const char* dtype : {"float32", "float16"}) {
    const fs::path out = dir / fmt::format("{}.qorv", dtype);
    const std::string log = encoded_log(in, out, quick([&](EncodeTiledOptions& o) {
                                          (*o.params_override)["train_dtype"] = dtype;
                                          // Saving residuals with a threshold is what puts a bound
                                          // on the error; a model of two epochs isn't relied on to
                                          // reach 0.05 by itself.
                                          o.save_residuals = true;
                                          o.residual_threshold = kBound;
                                          o.data_scale = 1.0;
                                        }));
    // 65504 is the largest finite number in half precision. An infinity must be treated as missing
    // and not turn up in the log as that limit.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("65504"))) << dtype;
    dataset::QORVDataset ds(out.string(), "native_cpu");
    // The altered files are read again through the encoder's own source, so the decoded values are
    // compared with the input as the encoder sees it.
    const auto src = encoder::open_source(in);
    std::int64_t checked = 0, over = 0, infinite = 0;
    for (std::int64_t t = 0; t < src->T; ++t) {
      const core::NdArray<float> want = src->read_window(t, 0, src->H, 0, src->W);
      const core::NdArray<float> got = ds.read(dataset::TimeValue(t));
      for (std::int64_t i = 0; i < want.size(); ++i) {
        // Nodata is a fill value and no measurement, so these pixels count neither as checked nor
        // as infinite.
        if (want[i] == 1e20f) continue;  // the declared nodata
        if (std::isinf(want[i])) {
          ++infinite;
          EXPECT_TRUE(std::isnan(got[i])) << dtype << " " << t << " " << i;
          continue;
        }
        ++checked;
        // Written as "not within the bound" so that a NaN in the result counts as an error; a
        // plain "greater than" is false for NaN and would let it pass. The factor leaves room for
        // float rounding: the limit is 0.0500005 and not 0.05.
        if (!(std::fabs(got[i] - want[i]) <= kBound * (1 + 1e-5))) ++over;
      }
    }
    // These two minimums show that the loop really met infinite and finite pixels. Without them,
    // `over` would be 0 even if nothing had been compared.
    EXPECT_GT(infinite, 200) << dtype;
    EXPECT_GT(checked, 5000) << dtype;
    EXPECT_EQ(over, 0) << dtype;
  }
}

// Settings that would fail only after training, or give a container that
// nothing reads, are refused first: nothing is trained, nothing written.
TEST_F(InputSeries, BadSettingsAndRunsThatKeepNothingAreRefusedBeforeTraining) {
  // One refused run. `input` builds the data in the case's directory, and "{input}" in `message`
  // stands for the path it returns.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> input;
    std::function<void(EncodeTiledOptions&)> options;
    std::string message;  // whole, or its start when it ends in "["
  };
  const auto cbers = [](const fs::path&) { return kCbers; };
  // Makes a settings function for one threshold. The value is captured by copy because the
  // function outlives this call; as Json it can be a number or a list with one value per band.
  const auto residuals = [](Json threshold) {
    return [threshold](EncodeTiledOptions& o) {
      o.save_residuals = true;
      o.residual_threshold = threshold;
    };
  };
  // Messages are compared in full, so a change of wording must be made here too. Bands are counted
  // from 1 in them (the -1.0 at index 2 is "band 3"), frames and tiles from 0.
  const std::vector<Case> cases{
      {"NaN threshold", cbers, residuals(std::numeric_limits<double>::quiet_NaN()),
       "residual_threshold must be a finite number of at least 0, not nan"},
      {"negative threshold", cbers, residuals(-1.0), "residual_threshold must be a finite number of at least 0, not -1.0"},
      {"threshold per band, one short", cbers, residuals(Json::array({0.1, 0.2, 0.3})),
       "residual_threshold has 3 values for 4 bands"},
      {"negative GPU memory", cbers, [](EncodeTiledOptions& o) { o.gpu_mem_gb = -1.0; },
       "gpu_mem_gb must be a finite number of at least 0, not -1.0"},
      {"band names for other bands", cbers,
       [](EncodeTiledOptions& o) { (*o.params_override)["band_names"] = Json::array({"red", "nir"}); },
       "params_override band_names has 2 names for 4 bands"},
      {"an array folder naming one band of four",
       [](const fs::path& d) { return npy_folder(d, [](Json& m) { m["band_names"] = Json::array({"B1"}); }); },
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; }, "{input}: band_names has 1 names for 4 bands"},
      {"more bands than the encoder takes",
       [](const fs::path& d) {
         // One band above the limit of 4096. A single byte pixel per band keeps the file small.
         test::write_tiff((d / "wide" / "w_D20240101_.tif").string(), {.width = 1, .height = 1, .bands = 4097, .type = GDT_Byte});
         return d / "wide";
       },
       {}, "{input}: 4097 bands; the encoder takes at most 4096 bands"},
      {"a data scale of 0", cbers, [](EncodeTiledOptions& o) { o.data_scale = 0.0; },
       "data_scale must be a finite number above 0, not 0.0"},
      {"a data scale that is not a number", cbers,
       [](EncodeTiledOptions& o) { o.data_scale = std::numeric_limits<double>::quiet_NaN(); },
       "data_scale must be a finite number above 0, not nan"},
      {"a negative data scale for one band", cbers,
       [](EncodeTiledOptions& o) { o.data_scale = Json::array({1.0, 1.0, -1.0, 1.0}); },
       "data_scale must be finite numbers above 0, not -1.0 (band 3)"},
      {"a data scale per band, one short", cbers,
       [](EncodeTiledOptions& o) { o.data_scale = Json::array({1.0, 1.0, 1.0}); },
       "data_scale has 3 values for 4 bands"},
      {"a valid range with a NaN bound", cbers,
       [](EncodeTiledOptions& o) { o.valid_range = std::pair{std::numeric_limits<double>::quiet_NaN(), 1.0}; },
       "valid_range must be two numbers [low, high] with low not above high (a bound may be infinite), not [nan, 1.0]"},
      {"a valid range upside down", cbers, [](EncodeTiledOptions& o) { o.valid_range = std::pair{1.0, 0.0}; },
       "valid_range must be two numbers [low, high] with low not above high (a bound may be infinite), not [1.0, 0.0]"},
      {"a plan for another band count", cbers, [](EncodeTiledOptions& o) { o.n_bands = 3; },
       "n_bands is 3 but the input has 4 bands"},
      {"a date window that runs backwards", cbers,
       [](EncodeTiledOptions& o) {
         // Each date is valid alone; just their order is wrong. The message also shows that an end
         // date given as a day reaches to 23:59:59, while a start date begins at 00:00:00.
         o.global_start_date = core::from_isoformat("2018-01-01");
         o.global_end_date = core::from_isoformat("2017-01-01");
       },
       "global_end_date 2017-01-01T23:59:59 is before global_start_date 2018-01-01T00:00:00: the date window runs "
       "backwards"},
      {"a window start after every frame", cbers,
       [](EncodeTiledOptions& o) { o.global_start_date = core::from_isoformat("2030-01-01"); },
       "global_start_date 2030-01-01T00:00:00 is after the last frame's date 2017-12-19T10:30:00"},
      {"a window of both ends after every frame", cbers,
       [](EncodeTiledOptions& o) {
         o.global_start_date = core::from_isoformat("2021-01-01");
         o.global_end_date = core::from_isoformat("2021-02-01");
       },
       "global_start_date 2021-01-01T00:00:00 to global_end_date 2021-02-01T23:59:59 holds none of the frames, dated "
       "2017-08-29T10:30:00 to 2017-12-19T10:30:00"},
      {"a window of one day between two frames", cbers,
       [](EncodeTiledOptions& o) {
         // The window covers all of 2017-09-01, but the nearest frames are from 08-29 and 09-14.
         // It lies inside the span of the series, so comparing it with the first and last date
         // alone would not reveal that it is empty.
         o.global_start_date = core::from_isoformat("2017-09-01");
         o.global_end_date = core::from_isoformat("2017-09-01");
       },
       "global_start_date 2017-09-01T00:00:00 to global_end_date 2017-09-01T23:59:59 holds none of the frames, dated "
       "2017-08-29T10:30:00 to 2017-12-19T10:30:00"},
      {"a block no engine decodes", cbers, [](EncodeTiledOptions& o) { o.block_size = {100000, 100000}; },
       "block_size must be at most 64 in train mode native_cpu, whose containers the native engine reads, got "
       "(100000, 100000)"},
      {"a block side past the native engine's", cbers, [](EncodeTiledOptions& o) { o.block_size = {65, 1}; },
       "block_size must be at most 64 in train mode native_cpu, whose containers the native engine reads, got "
       "(65, 1)"},
      {"a tile outside the grid", cbers, [](EncodeTiledOptions& o) { o.only_tiles = {{0, 0}, {5, 0}}; },
       "only_tiles names the tile [5, 0], outside the grid of 1 x 1 spatial tiles (row 0 to 0, column 0 to 0)"},
      {"no tile at all", cbers, [](EncodeTiledOptions& o) { o.only_tiles.emplace(); },
       "only_tiles selects no tile: nothing to encode"},
      {"an array folder frame changed after it was written",
       [](const fs::path& d) {
         const fs::path npy = npy_folder(d, [](Json&) {});
         // One value of the last frame's data, at the end of the file.
         std::fstream f(npy / "cbers4_D20170930_.npy", std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites the last byte and leaves header and length intact, so the file still looks
         // like a whole frame and the checksum is what gives the change away. Opening with both in
         // and out keeps the content from being cut off.
         f.seekp(-1, std::ios::end);
         f.put('\x7f');
         return npy;
       },
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; },
       "{input}/cbers4_D20170930_.npy: the frame's values do not match its crc64 in metadata.json: the file changed "
       "after it was written ["},
      {"frames dated past the last year a date holds",
       [](const fs::path& d) {
         fs::create_directories(d / "in");
         fs::copy_file(kCbers / "cbers4_D20170829_.tif", d / "in" / "scene.tif");
         return d / "in" / "scene.tif";
       },
       [](EncodeTiledOptions& o) {
         // The four bands become frames one day apart, counted from the start date: frame 0 is
         // 9999-12-30, frame 1 is 9999-12-31, and frame 2 would fall on 10000-01-01, the date in
         // the message.
         o.bands_as_time = true;
         o.global_start_date = core::from_isoformat("9999-12-30T10:30:00.5");
       },
       "{input}: frame 2: date 10000-01-01T10:30:00.500000 is out of the range the format can hold (0001-01-01 to "
       "9999-12-31)"},
      {"a one-frame time segment on the last day a date holds",
       [](const fs::path& d) {
         return npy_folder(d, [](Json& m) {
           m["frames"][0]["date"] = "9999-12-29T10:30:00";
           m["frames"][1]["date"] = "9999-12-30T10:30:00";
           m["frames"][2]["date"] = "9999-12-31T10:30:00";
         });
       },
       [](EncodeTiledOptions& o) {
         o.dataset_mode = "npy";
         // Each frame becomes a segment of its own, and a segment needs the day after its last
         // frame. For frames 0 and 1 that day still exists (12-30 and 12-31); for frame 2 it would
         // be past 9999-12-31.
         o.t_tile_size = 1;
       },
       "{input}: the time segment of frames 2 to 2: date 9999-12-31 is out of the range the format can hold: the day "
       "after it is past 9999-12-31"},
      {"a valid range that screens out every value", cbers,
       [](EncodeTiledOptions& o) { o.valid_range = std::pair{5.0, 6.0}; },
       "{input}: nothing to encode: the valid range [5.0, 6.0] screened out every pixel: the data span ["},
  };
  for (const Case& c : cases) {
    test::TempDir case_dir;
    const fs::path input = c.input(case_dir.path()), out = case_dir / "out.qorv";
    const EncodeTiledOptions o = quick(c.options);
    std::string message;
    // The exception is caught inside the capture, so both the message and whatever was printed
    // before the refusal are kept.
    const std::string log = test::captured_stdout([&] { message = test::error_of<core::ValueError>([&] { encode_tiled(input, out, o); }); });
    std::string want = c.message;
    if (const auto at = want.find("{input}"); at != std::string::npos) want.replace(at, 7, input.string());
    // A final "[" marks a message whose rest depends on the data, such as a checksum or the span
    // of the values, so just its start is compared.
    if (want.back() == '[') {
      EXPECT_THAT(message, ::testing::StartsWith(want)) << c.what;
    } else {
      EXPECT_EQ(message, want) << c.what;
    }
    // This line would announce that training is about to begin. Its absence shows that the refusal
    // came earlier and not after wasted work.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Ready for Native Training"))) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // Neither the container nor the ".parts" path beside it may be left behind by a refused run.
    EXPECT_FALSE(fs::exists(out.string() + ".parts")) << c.what;
  }
}

}  // namespace
}  // namespace qorv::tiled
