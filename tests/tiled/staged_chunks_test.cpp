// A resumed run reuses a staged chunk only when the chunk reads what it was
// trained on: a run is stopped with every chunk staged (its container not
// yet written), the input or a setting changes, and the run is given again.
// Chunks whose values, dates or readability changed train again; settings
// that change what the reader makes of the files are refused by name; a
// staged blob that no longer keeps its bound is not taken; and the
// container decodes within its bound against the files as they are now.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/tiled/staging.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled::staged_chunks {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double kBound = 0.002;
const fs::path kCbers = fs::path(QORV_TEST_DATA) / "cbers4_crop";

// Thrown by the overview baker, which runs once every chunk is staged and
// just before the container is put in place: the run stops there, as one
// interrupted at that point would, leaving every chunk staged.
struct StopBeforeTheContainer {};

class StagedChunks : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override {
    set_overview_baker([](const fs::path& assembled, const fs::path& target, std::int64_t max_dim) {
      overview::bake_overview_onto(assembled, target, {.max_dim = max_dim});
    });
  }
  test::TempDir dir;
};

// 8 frames of 20 x 20 pixels in 2 time segments of 2 x 2 tiles, a small
// model and corrections at kBound.
EncodeTiledOptions options() {
  EncodeTiledOptions o;
  o.xy_tile_size = 10;
  o.t_tile_size = 4;
  o.save_residuals = true;
  o.residual_threshold = kBound;
  o.bake_preview = false;
  o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
    "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
  return o;
}

// The run of `o`, stopped before its container is written.
void stage(const fs::path& in, const fs::path& out, EncodeTiledOptions o) {
  set_overview_baker([](const fs::path&, const fs::path&, std::int64_t) { throw StopBeforeTheContainer{}; });
  o.bake_preview = true;
  EXPECT_THROW(test::captured_stdout([&] { encode_tiled(in, out, o); }), StopBeforeTheContainer);
  set_overview_baker({});
  ASSERT_FALSE(fs::exists(out));
  ASSERT_TRUE(fs::exists(Staging::dir_for(out) / "run.json"));
}

std::size_t count(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
  return n;
}

// The largest distance between what the container decodes and what the
// source reads now, over the values the source has, and how many of the
// pixels the source lacks decode with a value.
struct Decoded {
  double worst = 0;
  std::int64_t compared = 0;
  std::int64_t missing_with_value = 0;
};

Decoded decoded_against_source(const fs::path& container, const fs::path& input, const EncodeTiledOptions& o) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  const auto src = encoder::open_source(input, {.dataset_mode = o.dataset_mode,
                                                .layout = o.layout,
                                                .global_start_date = o.global_start_date,
                                                .global_end_date = o.global_end_date});
  EXPECT_EQ(ds.n_timestamps(), src->T);
  Decoded d;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const auto want = src->read_full(t);
    const auto got = ds.read(t);
    EXPECT_EQ(got.shape(), want.shape());
    const std::int64_t C = want.shape().back();
    for (std::int64_t p = 0; p < want.size() / C; ++p) {
      // A band left unobserved (NaN) in a pixel that others observe stays
      // unobserved; a declared no-data value masks the pixel.
      bool nodata = false, observed = false;
      for (std::int64_t b = 0; b < C; ++b) {
        const float v = want.data()[p * C + b];
        nodata = nodata || (src->nodata && v == static_cast<float>(*src->nodata));
        observed = observed || !std::isnan(v);
      }
      for (std::int64_t b = 0; b < C; ++b) {
        const double g = got.data()[p * C + b];
        const float w = want.data()[p * C + b];
        if (nodata || !observed) {
          d.missing_with_value += !std::isnan(g);
          continue;
        }
        if (std::isnan(w)) continue;
        // A source without scales of its own is int16 reflectance x 10000.
        const double s = src->scales ? 1.0 : 1e-4;
        d.worst = std::max(d.worst, std::isnan(g) ? INFINITY : std::fabs(g - w * s));
        ++d.compared;
      }
    }
  }
  return d;
}

// The CBERS crop's 8 frames under their own names.
fs::path cbers_folder(const fs::path& dir) {
  fs::create_directories(dir / "in");
  for (const auto& e : fs::directory_iterator(kCbers)) fs::copy_file(e.path(), dir / "in" / e.path().filename());
  return dir / "in";
}

fs::path frame(const fs::path& in, std::size_t k) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(in)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files.at(k);
}

// Two years of LAI and FPAR files, 3 frames each, 12 x 12 pixels, the
// values of year `year` shifted by `shift`.
void write_year(const fs::path& folder, int year, int shift) {
  for (const char* var : {"LAI", "FPAR"}) {
    std::vector<double> v(3 * 12 * 12);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7 + year + shift) % 90);
    test::write_tiff((folder / var / fmt::format("{}_{}.tif", var, year)).string(),
                     {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .values = v, .nodata = 255});
  }
}

fs::path year_files(const fs::path& d) {
  for (int year : {2020, 2021}) write_year(d / "years", year, 0);
  return d / "years";
}

// The year files' layout with LAI scaled by `lai_scale`, in 2 segments of
// 2 x 2 tiles.
std::function<void(EncodeTiledOptions&)> year_layout(double lai_scale) {
  return [lai_scale](EncodeTiledOptions& o) {
    o.dataset_mode = "dual_var_multiband";
    o.layout = Json::object();
    (*o.layout)["variables"] = Json::array({Json{{"subdir", "LAI"}, {"scale", lai_scale}},
                                            Json{{"subdir", "FPAR"}, {"scale", 0.01}}});
    (*o.layout)["bands_per_file"] = 3;
    (*o.layout)["step_days"] = 8;
    o.xy_tile_size = 6;
    o.t_tile_size = 3;
  };
}

// The CBERS crop as an array folder.
fs::path npy_folder(const fs::path& d) {
  const fs::path tifs = cbers_folder(d);
  test::captured_stdout([&] { encoder::convert_tif_folder_to_npy(tifs, d / "npy", {}); });
  return d / "npy";
}

// A GeoTIFF folder's inputs changed between a stopped run and its resume:
// exactly the chunks of the frames that changed (by value, by date, by
// becoming readable) train again, every other one is reused, and the
// container keeps its bound against the files as they are now.
TEST_F(StagedChunks, OnlyChunksThatReadWhatTheyWereTrainedOnAreReused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // the input of the first run, from the 8 frames
    std::function<void(const fs::path&)> change;  // then, before the resume
    std::size_t retrained;                        // chunks trained again, of 8
    std::string said;                             // a line of the resume's log
    std::function<fs::path(const fs::path&)> make = cbers_folder;  // another input kind
    std::function<void(EncodeTiledOptions&)> kind = {};
  };
  const auto copy_over = [](const fs::path& in, std::size_t from, std::size_t to) {
    fs::copy_file(frame(in, from), frame(in, to), fs::copy_options::overwrite_existing);
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}, 0, ""},
      {"the first frame's contents, under its name (a corrected download)", {},
       [&](const fs::path& in) { copy_over(in, 1, 0); }, 4, "cbers4_D20170829_.tif changed since the chunks were staged ("},
      {"the last frame's contents", {}, [&](const fs::path& in) { copy_over(in, 6, 7); }, 4,
       "[encode_tiled] chunk 8 of 8 [1, 1, 1]: what it reads is not what its staged chunk was trained on; it "
       "trains again"},
      {"a file written anew with the same values", {},
       [](const fs::path& in) {
         const fs::path f = frame(in, 2);
         test::rewrite_frame(f, in / "rewritten.tmp", {});
         fs::rename(in / "rewritten.tmp", f);
       },
       0,
       "cbers4_D20170930_.tif changed since the chunks were staged (size, modification time); a staged chunk is "
       "reused only where it reads the values it was trained on\n"},
      {"a frame's date", {},
       [](const fs::path& in) { fs::rename(frame(in, 5), in / "cbers4_D20171120_.tif"); }, 4,
       "cbers4_D20171120_.tif changed since the chunks were staged (a new input)"},
      {"a frame unreadable in the first run, readable now",
       [](const fs::path& in) {
         fs::rename(frame(in, 6), in.parent_path() / "kept.tif");
         std::ofstream(in / "cbers4_D20171203_.tif") << "no GeoTIFF yet";
       },
       [](const fs::path& in) { fs::rename(in.parent_path() / "kept.tif", in / "cbers4_D20171203_.tif"); }, 4,
       "cbers4_D20171203_.tif changed since the chunks were staged (size, modification time)"},
      {"an array folder's frame, converted anew", {},
       [](const fs::path& npy) {
         const fs::path tifs = npy.parent_path() / "in";
         fs::copy_file(frame(tifs, 0), frame(tifs, 7), fs::copy_options::overwrite_existing);
         test::captured_stdout([&] { encoder::convert_tif_folder_to_npy(tifs, npy, {.overwrite = true}); });
       },
       4, "cbers4_D20171219_.npy changed since the chunks were staged (", npy_folder,
       [](EncodeTiledOptions& o) { o.dataset_mode = "npy"; }},
      {"a year file's values", {}, [](const fs::path& years) { write_year(years, 2021, 5); }, 4,
       "LAI_2021.tif changed since the chunks were staged (", year_files, year_layout(0.1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    const fs::path in = c.make(d.path());
    if (c.before) c.before(in);
    const fs::path out = d / "out.qorv";
    EncodeTiledOptions o = options();
    if (c.kind) c.kind(o);
    stage(in, out, o);
    if (c.change) c.change(in);
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
    EXPECT_EQ(count(log, " skip existing ("), 8 - c.retrained) << log;
    EXPECT_EQ(count(log, "; it trains again"), c.retrained) << log;
    if (!c.said.empty()) EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Staging::dir_for(out)));
    const Decoded got = decoded_against_source(out, in, o);
    EXPECT_GT(got.compared, 0);
    EXPECT_LE(got.worst, kBound * (1 + 1e-6));
    EXPECT_EQ(got.missing_with_value, 0);
  }
}

// A staged blob that reads what it was trained on but no longer decodes
// within its bound (damaged while it waited) is not taken: it trains again.
TEST_F(StagedChunks, AStagedBlobIsCheckedAsAFreshChunkBeforeItIsReused) {
  const fs::path in = cbers_folder(dir.path());
  const fs::path out = dir / "out.qorv";
  stage(in, out, options());
  // Another chunk's blob in its place: complete, readable, and of the same
  // shape, but trained on other values.
  const fs::path parts = Staging::dir_for(out);
  fs::copy_file(parts / "t0000_y0000_x0001.qorvc", parts / "t0000_y0000_x0000.qorvc",
                fs::copy_options::overwrite_existing);
  const std::string log = test::captured_stdout([&] { encode_tiled(in, out, options()); });
  EXPECT_EQ(count(log, " skip existing ("), 7) << log;
  EXPECT_NE(log.find("[encode_tiled] chunk 1 of 8 [0, 0, 0]: the staged chunk is not reused ("), std::string::npos)
      << log;
  const Decoded got = decoded_against_source(out, in, options());
  EXPECT_LE(got.worst, kBound * (1 + 1e-6));
}

// What the reader makes of the files, or what a chunk holds, changed by a
// setting: the resume is refused naming it, and the staged chunks stay.
TEST_F(StagedChunks, ASettingThatChangesWhatChunksHoldIsRefusedByName) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    std::function<void(EncodeTiledOptions&)> first, then;
    std::string changed;
  };
  const auto hls = [](const fs::path& d) {
    test::write_granule(d / "hls", "HLS.L30.T32UQD.2024123T103021.v2.0", false);
    test::write_granule(d / "hls", "HLS.L30.T32UQD.2024125T103021.v2.0", false);
    return d / "hls";
  };
  const auto starting = [](const char* date) {
    return [date](EncodeTiledOptions& o) { o.global_start_date = core::from_isoformat(date); };
  };
  const auto window = [](const char* w) {
    return [w](EncodeTiledOptions& o) {
      o.dataset_mode = "hls";
      o.layout = core::loads(fmt::format(R"({{"spatial_window": {}}})", w));
      o.xy_tile_size = 4;
    };
  };
  const std::vector<Case> cases{
      {"year files: a variable's scale", year_files, year_layout(0.1), year_layout(0.05), "layout"},
      {"HLS: the window moved by its own size", hls, window("[0, 8, 0, 8]"), window("[8, 16, 0, 8]"), "layout"},
      {"the residual threshold", cbers_folder, {}, [](EncodeTiledOptions& o) { o.residual_threshold = 0.004; },
       "residual_threshold"},
      {"the halo", cbers_folder, {}, [](EncodeTiledOptions& o) { o.overlap = 1; }, "overlap"},
      // The frames a window takes are the run's: another window is another
      // run, whichever frames it takes.
      {"a dated folder's window", cbers_folder, starting("2017-09-14"), starting("2017-09-30"),
       "global_start_date, shape, grid"},
      {"a window the same frames hold", cbers_folder, starting("2017-09-14"), starting("2017-09-13"),
       "global_start_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    const fs::path in = c.make(d.path());
    const fs::path out = d / "out.qorv";
    EncodeTiledOptions first = options();
    if (c.first) c.first(first);
    stage(in, out, first);
    EncodeTiledOptions then = first;
    c.then(then);
    const std::string error =
        test::error_of<ForeignStagingError>([&] { test::captured_stdout([&] { encode_tiled(in, out, then); }); });
    EXPECT_NE(error.find("holds chunks staged by a run with another grid or other settings (changed: " + c.changed +
                         "); remove that folder"),
              std::string::npos)
        << error;
    // Given as at first, the run resumes from every chunk.
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, first); });
    EXPECT_EQ(count(log, "; it trains again"), 0u) << log;
    EXPECT_GT(count(log, " skip existing ("), 0u) << log;
    const Decoded got = decoded_against_source(out, in, first);
    EXPECT_GT(got.compared, 0);
    EXPECT_LE(got.worst, kBound * (1 + 1e-6));
  }
}

}  // namespace
}  // namespace qorv::tiled::staged_chunks
