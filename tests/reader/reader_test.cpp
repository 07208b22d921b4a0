/*
 * Checks QORVReader by loading small synthetic chunks and comparing its queries with one another.
 * Many tests go through Loaded, which turns the output of parts() into a chunk blob and loads it
 * in its constructor with stdout captured; frames, windows, points and series must then agree on
 * the same cells, with masked cells read as NaN and residuals as added offsets. Tests that expect
 * a load to fail build the reader by hand. The later tests cover concurrent queries, GPU modes
 * that fall back to the CPU, loading from a container on disk, and the metadata derived for one
 * chunk of a container.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/reader.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using core::Json;
using reader::QORVReader;
namespace ts = qorv::testing_support;

namespace {

// Swallows stdout for as long as it lives. GoogleTest permits one stdout capture at a time, so two
// Quiet objects must not overlap, and a Loaded must not be built while one is alive because its
// constructor makes its own.
struct Quiet {
  Quiet() { testing::internal::CaptureStdout(); }
  ~Quiet() { testing::internal::GetCapturedStdout(); }
};

// A loaded native_cpu reader over a 4-frame 5x6 chunk of 2 bands.
struct Loaded {
  explicit Loaded(ts::BlobParts parts, Json meta, std::string mode = "native_cpu")
      : r(std::move(mode)) {
    // Ends with the constructor body, so what later queries print is not captured.
    Quiet q;
    blob = ts::make_chunk_blob(parts);
    r.load_chunk_bytes(blob, std::move(meta));
  }
  QORVReader r;
  // Kept so that a test can load the same bytes into another reader with different metadata.
  core::Bytes blob;
};

// The config has to be set before the weights, which are built from it. The model has 2 bands, so
// metadata used with it must declare 2 bands as well or the load is refused.
ts::BlobParts parts(std::int64_t bh = 1, std::int64_t bw = 1) {
  ts::BlobParts p;
  p.model_config = ts::tiny_model_config(2, bh, bw);
  p.weights = ts::tiny_weights(p.model_config);
  return p;
}

}  // namespace

TEST(ReaderSetup, ModesAndConstructionErrors) {
  QORVReader def;
  // The default mode name splits at the underscore into backend "native" and device "wgpu". Before
  // a load the device is the requested one; after a load it can turn out to be "cpu", as
  // FallBackToCpuAndRecordWhy shows.
  EXPECT_EQ(def.mode(), "native_wgpu");
  EXPECT_EQ(def.backend(), "native");
  EXPECT_EQ(def.device(), "wgpu");
  EXPECT_TRUE(def.gpu_quantized_upload());
  EXPECT_EQ(def.estimated_resident_bytes(), 0);
  EXPECT_EQ(def.mask_version(), "0.4");
  EXPECT_FALSE(QORVReader("native_cpu").gpu_quantized_upload());
  // FAIL() returns from the test when nothing was thrown, and the catch then compares the exact
  // text, which EXPECT_THROW cannot do. The same pattern recurs below wherever a message matters.
  try {
    QORVReader bad("tcnn");
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid mode 'tcnn'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda");
  }
  auto pool = std::make_shared<reader::NativeWgpuDecoderPool>();
  // A WebGPU decoder pool does not fit a CPU mode, so the constructor refuses the pair instead of
  // ignoring the pool.
  EXPECT_THROW(QORVReader("native_cpu", {.decoder_pool = pool}), core::ValueError);
  // This mode is in the list of valid names, so its failure is an ImportError and not the
  // ValueError an unknown name gets.
  EXPECT_THROW(QORVReader("tcnn_cuda"), core::ImportError);
  QORVReader empty("native_cpu");
  try {
    empty.reconstruct_pixel_series(0, 0);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Model not loaded.");
  }
}

TEST(ReaderLoad, WindowsEqualPointsAndSeriesEqualFrames) {
  // The second pass repeats the checks with bh and bw of 2, which do not divide the 5 rows evenly.
  // The two bands have very different value ranges, so mixed-up bands would show in the
  // comparisons.
  for (auto [bh, bw] : {std::pair{1, 1}, std::pair{2, 2}}) {
    Loaded l(parts(bh, bw), ts::simple_dataset_meta(4, 5, 6, 2, Json::array({Json::array({0, 10}), Json::array({100, 200})})));
    auto& r = l.r;
    EXPECT_EQ(r.device(), "cpu");
    EXPECT_EQ(*r.quant_mode(), "float16");
    const auto frame = r.reconstruct_single_frame(2);
    // Fatal on purpose, since the loops below index the array by this shape.
    ASSERT_EQ(frame.shape(), (core::Shape{5, 6, 2}));
    std::vector<std::int64_t> rows, cols;
    // Lists the pixels in row-major order, so that point k is pixel (k / 6, k % 6) and matches the
    // flat frame index used below.
    for (std::int64_t i = 0; i < 5; ++i)
      for (std::int64_t j = 0; j < 6; ++j) rows.push_back(i), cols.push_back(j);
    const auto pts = r.reconstruct_points(rows, cols, {.t_idx = 2});
    // Point 13 is pixel (2, 1), as 2 * 6 + 1 = 13, and its bands are frame[26] and frame[27].
    // Equality is exact: both query paths must compute the same floats. No mask is loaded, so no
    // cell is a masked NaN, which would compare unequal even to itself.
    for (std::int64_t k = 0; k < 30; ++k)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(pts(k, c), frame[k * 2 + c]) << bh << " " << k;
    // A sub-window is the same cut of the frame.
    const auto win = r.reconstruct_window({.t_idx = 2, .row_off = 3, .col_off = 1, .height = 2, .width = 4});
    // The window covers rows 3 to 4 and columns 1 to 4, so win(1, 3, c) is frame(4, 4, c). It ends
    // on the last row, and both offsets are odd, so they are not multiples of 2 in the second
    // pass.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(win(i, j, c), frame(3 + i, 1 + j, c));
    // A pixel series holds that pixel of every frame.
    const auto series = r.reconstruct_pixel_series(4, 5);
    ASSERT_EQ(series.shape(), (core::Shape{4, 2}));
    for (int t = 0; t < 4; ++t) {
      const auto f = r.reconstruct_single_frame(t);
      EXPECT_EQ(series(t, 0), f(4, 5, 0));
      EXPECT_EQ(series(t, 1), f(4, 5, 1));
    }
    // Many times of one pixel in one query are each time's own point query.
    const std::vector<double> times{0.0, 0.2, 0.5, 0.71, 1.0};
    // Five times are asked of a 4-frame chunk: the result has one row for each requested time, in
    // the order given, not one for each frame.
    const auto at_times = r.reconstruct_pixel_at_times(3, 5, times);
    ASSERT_EQ(at_times.shape(), (core::Shape{5, 2}));
    for (std::size_t k = 0; k < times.size(); ++k) {
      const auto one = r.reconstruct_points({3}, {5}, {.t_norm = times[k]});
      for (int c = 0; c < 2; ++c) EXPECT_EQ(at_times(static_cast<std::int64_t>(k), c), one(0, c)) << bh << " " << k;
    }
    // No times is a valid query: the first axis is empty and the band axis stays.
    EXPECT_EQ(r.reconstruct_pixel_at_times(3, 5, {}).shape(), (core::Shape{0, 2}));
    EXPECT_THROW(r.reconstruct_pixel_at_times(5, 0, {0.5}), core::ValueError);
    // band_idx counts from 1, so band 2 is channel 1 of the full frame, and 0 and 3 are both out
    // of range. The result has no band axis and is indexed by row and column alone.
    const auto band2 = r.reconstruct_single_frame(2, {.band_idx = 2});
    EXPECT_EQ(band2(1, 1), frame(1, 1, 1));
    EXPECT_THROW(r.reconstruct_single_frame(2, {.band_idx = 0}), core::ValueError);
    EXPECT_THROW(r.reconstruct_single_frame(2, {.band_idx = 3}), core::ValueError);
  }
}

TEST(ReaderLoad, MaskAndResidualsApply) {
  auto p = parts();
  // Dynamic mask: frame 1 masks pixel (0, 0) only.
  const std::int32_t T = 3, H = 2, W = 4;
  // One byte holds the 2 x 4 = 8 pixels of a frame, highest bit first, so 0x80 marks pixel (0, 0).
  p.mask_section = ts::mask_section(1, T, H, W, {{0x00}, {0x80}, {0x00}});
  // Residual +5 on pixel (1, 2) band 1 in frame 1, and on (0, 0) too (masked there).
  p.residual_section = ts::chunked_residual_section(T, H, W, 2, {{}, {{1, 7}, {(1 * W + 2) * 2 + 1, 5}}, {}});
  // Matches the two entries above. Their positions are flat cell indices, (row * W + col) * 2 +
  // band: pixel (1, 2) band 1 is (1 * 4 + 2) * 2 + 1 = 13, and position 1 is pixel (0, 0) band 1.
  p.residual_info = Json{{"outlier_count", 2}};
  // The same model with neither mask nor residuals, as the baseline for what the sections change.
  Loaded plain(parts(), ts::simple_dataset_meta(T, H, W, 2));
  Loaded l(p, ts::simple_dataset_meta(T, H, W, 2));
  const auto base = plain.r.reconstruct_single_frame(1);
  const auto f = l.r.reconstruct_single_frame(1);
  // The mask blanks both bands and wins over the residual stored for band 1 of this pixel.
  EXPECT_TRUE(std::isnan(f(0, 0, 0)) && std::isnan(f(0, 0, 1)));
  EXPECT_FLOAT_EQ(f(1, 2, 1), base(1, 2, 1) + 5.0f);
  EXPECT_EQ(f(1, 2, 0), base(1, 2, 0));
  // With both options off, the pixel that was NaN gives the bare model value again.
  const auto raw = l.r.reconstruct_single_frame(1, {.apply_mask = false, .add_residuals = false});
  EXPECT_EQ(raw(0, 0, 0), base(0, 0, 0));
  const auto series = l.r.reconstruct_pixel_series(0, 0);
  EXPECT_TRUE(std::isnan(series(1, 0)));
  EXPECT_FALSE(std::isnan(series(0, 0)));
  // The axes are point, requested time and band, and times keep the order asked for. pts(1, 0, 0)
  // is therefore pixel (0, 0) at frame 1, which is masked, and pts(1, 1, 0) is the same pixel at
  // frame 0, which is not.
  const auto pts = l.r.reconstruct_points_times({1, 0}, {2, 0}, {1, 0});
  EXPECT_FLOAT_EQ(pts(0, 0, 1), base(1, 2, 1) + 5.0f);
  EXPECT_TRUE(std::isnan(pts(1, 0, 0)));
  EXPECT_FALSE(std::isnan(pts(1, 1, 0)));
  EXPECT_GT(l.r.estimated_resident_bytes(), 2 * 2'097'152);
}

TEST(ReaderLoad, StaticMaskCoversEveryFrameOfASeries) {
  auto p = parts();
  // A static mask stores a single frame that applies to all 3 frames of the chunk. Pixel (0, 0) is
  // masked, and (1, 0) serves as the unmasked control.
  p.mask_section = ts::mask_section(0, 1, 2, 4, {{0x80}});
  Loaded l(p, ts::simple_dataset_meta(3, 2, 4, 2));
  const auto s = l.r.reconstruct_point_series({0, 1}, {0, 0});
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(std::isnan(s(0, t, 0)));
    EXPECT_FALSE(std::isnan(s(1, t, 0)));
  }
  // An empty point list yields an empty first axis and is not an error.
  EXPECT_EQ(l.r.reconstruct_point_series({}, {}).shape(), (core::Shape{0, 3, 2}));
}

TEST(ReaderLoad, CleanStateAndBrokenSections) {
  auto with_mask = parts();
  with_mask.mask_section = ts::mask_section(0, 1, 2, 4, {{0xFF}});
  Loaded l(with_mask, ts::simple_dataset_meta(3, 2, 4, 2));
  EXPECT_TRUE(l.r.mask_vol());
  {
    // A second chunk without mask into the same reader: no stale mask.
    Quiet q;
    l.r.load_chunk_bytes(ts::make_chunk_blob(parts()), ts::simple_dataset_meta(3, 2, 4, 2));
  }
  EXPECT_FALSE(l.r.mask_vol());
  auto broken = parts();
  broken.mask_section = core::Bytes{1, 2, 3};
  QORVReader r("native_cpu");
  // Lives to the end of the test, so the readers from here on are built directly and not through
  // Loaded.
  Quiet q;
  EXPECT_THROW(r.load_chunk_bytes(ts::make_chunk_blob(broken), ts::simple_dataset_meta(3, 2, 4, 2)),
               core::DecompressionError);
  // A mask of another grid than the chunk's is refused.
  auto other_grid = parts();
  // A 4 x 2 grid has as many pixels as the chunk's 2 x 4 and fills the same one byte, so a size
  // check would pass it; the dimensions themselves have to be compared.
  other_grid.mask_section = ts::mask_section(0, 1, 4, 2, {{0xFF}});
  EXPECT_THROW(r.load_chunk_bytes(ts::make_chunk_blob(other_grid), ts::simple_dataset_meta(3, 2, 4, 2)),
               core::DecompressionError);
  auto missing = parts();
  missing.residual_section = core::Bytes{0, 0, 0, 0};
  missing.residual_info = Json::object();
  try {
    QORVReader r2("native_cpu");
    auto blob = ts::make_chunk_blob(missing);
    // A track of the wrong shape is refused.
    missing.residual_section = ts::chunked_residual_section(3, 2, 5, 2, {{}, {}, {}});
    r2.load_chunk_bytes(ts::make_chunk_blob(missing), ts::simple_dataset_meta(3, 2, 4, 2));
    FAIL();
  } catch (const core::DecompressionError& e) {
    // rfind with position 0 tests for a prefix, leaving the detail after it free to change.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to load residuals: ", 0), 0u);
  }
}

TEST(ReaderQueries, MessagesAndTimeRules) {
  Loaded l(parts(), ts::simple_dataset_meta(4, 5, 6, 2));
  auto& r = l.r;
  try {
    // Without a height and width the window does not default to the whole frame; it is refused.
    r.reconstruct_window({.t_idx = 0});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "window out of bounds (5x6)");
  }
  try {
    // The window itself is valid here, so the missing time is what gets reported.
    r.reconstruct_window({.height = 1, .width = 1});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "provide t_idx or t_norm");
  }
  try {
    // Row 5 is the first one past the end of 5 rows, and frame 4 below is the first past the end
    // of 4.
    r.reconstruct_points({5}, {0}, {.t_idx = 0});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "point coordinates out of bounds (5x6)");
  }
  try {
    r.reconstruct_points_times({0}, {0}, {4});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "time indices out of bounds (0..3)");
  }
  EXPECT_THROW(r.reconstruct_pixel_series(5, 0), core::ValueError);
  // t_norm between frames: evaluated there, residuals and mask of the nearest frame.
  const auto mid = r.reconstruct_points({1}, {1}, {.t_norm = 0.5});
  const auto at1 = r.reconstruct_points({1}, {1}, {.t_idx = 1});
  EXPECT_NE(mid(0, 0), at1(0, 0));
  // The arguments are x then y, but the result is row then column, and it stays fractional instead
  // of being rounded to a pixel.
  const auto [row, col] = r._lonlat_to_rowcol(125, 170);
  EXPECT_DOUBLE_EQ(row, 2.5);
  EXPECT_DOUBLE_EQ(col, 2.0);

  auto meta2 = ts::simple_dataset_meta(4, 5, 6, 2);
  // These bytes loaded fine above, so the changed metadata alone causes the refusal.
  meta2["norm_mode"] = 2;
  QORVReader n2("native_cpu");
  Quiet q;
  EXPECT_THROW(n2.load_chunk_bytes(l.blob, meta2), core::NativeCapabilityError);
}

// Frames whose normalised times the load could not rebuild from their dates
// are refused by the decode that needs them, saying why, value and all.
TEST(ReaderQueries, TimesThatCouldNotBeRebuiltAreRefusedWithTheirReason) {
  // edit spoils one entry of otherwise good metadata, and reason is the text the error must quote.
  // A JSON null is quoted as 'None'.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a frame's date", [](Json& m) { m["timestamps"][1] = "not a date"; }, "'not a date'"},
      {"the window's start", [](Json& m) { m["global_start_date"] = nullptr; }, "'None'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json meta = ts::simple_dataset_meta(4, 5, 6, 2);
    // With the ready-made times gone, the load has to derive them from the dates set below.
    meta.erase("t_norms");
    meta["timestamps"] = Json::array({"2024-03-01T10:30:00", "2024-03-02T10:30:00", "2024-03-03T10:30:00",
                                      "2024-03-04T10:30:00"});
    meta["global_start_date"] = "2024-03-01T10:30:00";
    meta["global_end_date"] = "2024-03-04T10:30:00";
    // Has to come after the dates are set, which would otherwise overwrite the edit.
    c.edit(meta);
    // Stands outside the try because the load must succeed: the bad date is remembered and
    // reported by the query.
    Loaded l(parts(), meta);
    try {
      l.r.reconstruct_pixel_series(1, 1);
      FAIL();
    } catch (const core::KeyError& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find("dataset_meta: missing key 't_norms' (the frames' normalised times, from meta.json "
                          "time.values): they could not be rebuilt: "),
                std::string::npos)
          << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
  }
}

TEST(ReaderQueries, ModelBandsMustMatchTheChunk) {
  // A model of 2 bands in a chunk that claims 3 is refused when it loads,
  // rather than pairing values with the wrong residuals and masks.
  QORVReader r("native_cpu");
  Quiet q;
  EXPECT_EQ(test::error_of<core::ValueError>(
                [&] { r.load_chunk_bytes(ts::make_chunk_blob(parts()), ts::simple_dataset_meta(2, 3, 3, 3)); }),
            "model_config n_bands 2 does not match the container's 3 bands");
}

TEST(ReaderQueries, DenormForms) {
  // No chunk is loaded; _denorm takes its range from the metadata passed in and changes the array
  // in place.
  QORVReader r("native_cpu");
  core::NdArray<float> a({1, 2}, 0.5f);
  r._denorm(a, core::loads(R"({"data_range": [[0, 10], [100, 200]]})"));
  // Each band has its own range: 0 + 0.5 * (10 - 0) = 5 and 100 + 0.5 * (200 - 100) = 150.
  EXPECT_EQ(a[0], 5.0f);
  EXPECT_EQ(a[1], 150.0f);
  core::NdArray<float> b({1, 3}, 0.25f);
  r._denorm(b, core::loads(R"({"data_range": [2, 4]})"));
  // A single pair serves all the bands: 2 + 0.25 * (4 - 2) = 2.5.
  EXPECT_EQ(b[2], 2.5f);
  core::NdArray<float> c({1, 1}, 1.0f);
  // The range 0 to 1 leaves the value at 1, so the result shows the log step alone, exp(x) - 1.
  r._denorm(c, core::loads(R"({"data_range": [0.0, 1.0], "use_log": true})"));
  EXPECT_FLOAT_EQ(c[0], std::exp(1.0f) - 1.0f);
}

// Queries from several threads on one loaded reader give what serial ones
// give. Run under ThreadSanitizer (see the README) this also proves them free
// of data races, the device bookkeeping included.
TEST(ReaderConcurrency, EightThreadsAgreeWithSerialQueries) {
  auto p = parts();
  const std::int32_t T = 3, H = 2, W = 4;
  p.mask_section = ts::mask_section(1, T, H, W, {{0x00}, {0x80}, {0x00}});
  p.residual_section = ts::chunked_residual_section(T, H, W, 2, {{}, {{1, 7}, {(1 * W + 2) * 2 + 1, 5}}, {}});
  p.residual_info = Json{{"outlier_count", 2}};
  Loaded l(p, ts::simple_dataset_meta(T, H, W, 2));
  // Appends the results of several query kinds in a fixed order to one vector, so that a serial
  // and a threaded run can be compared as one block of memory. The series and the t_norm query do
  // not depend on t.
  const auto run = [&](std::int64_t t) {
    std::vector<float> out;
    const auto add = [&](const core::NdArray<float>& a) { out.insert(out.end(), a.begin(), a.end()); };
    add(l.r.reconstruct_single_frame(t));
    add(l.r.reconstruct_window({.t_idx = t, .row_off = 1, .col_off = 1, .height = 1, .width = 3}));
    add(l.r.reconstruct_pixel_series(1, 2));
    add(l.r.reconstruct_points({0, 1}, {3, 2}, {.t_norm = 0.3}));
    add(l.r.reconstruct_point_series({1}, {2}));
    EXPECT_EQ(l.r.device(), "cpu");
    return out;
  };
  // Filled before any thread starts and only read afterwards, so the threads need no lock for it.
  std::vector<std::vector<float>> serial;
  for (std::int64_t t = 0; t < T; ++t) serial.push_back(run(t));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // At repetition 0 the threads ask for frames 0, 1, 2, 0, 1, 2, 0, 1, so equal and different
  // frames are decoded side by side. k is captured by value because the loop goes on changing it
  // while the threads run.
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 20; ++rep) {
        const std::int64_t t = (k + rep) % T;
        const auto got = run(t);
        // Masked cells are NaN in both; compare bit patterns.
        if (std::memcmp(got.data(), serial[static_cast<std::size_t>(t)].data(), got.size() * sizeof(float)) != 0) {
          ++mismatches;
        }
      }
    });
  }
  // Joining comes before the count is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ReaderGpuModes, FallBackToCpuAndRecordWhy) {
  Loaded cpu(parts(), ts::simple_dataset_meta(2, 3, 3, 2), "native_cpu");
  EXPECT_FALSE(cpu.r.device_fallback_reason().has_value());
  const auto expected = cpu.r.reconstruct_window({.t_idx = 1, .height = 3, .width = 3});
  // The test expects both GPU engines to be unavailable where it runs, each with its own reason
  // text.
  for (const auto& [mode, why] :
       {std::pair{"native_wgpu", engine::kWgpuUnavailable}, {"native_cuda", engine::kCudaUnavailable}}) {
    Loaded l(parts(), ts::simple_dataset_meta(2, 3, 3, 2), mode);
    // mode() keeps the name that was asked for, while device() tells what actually runs.
    EXPECT_EQ(l.r.mode(), mode);
    EXPECT_EQ(l.r.device(), "cpu") << mode;
    EXPECT_EQ(l.r.device_fallback_reason(), std::string(why));
    const auto got = l.r.reconstruct_window({.t_idx = 1, .height = 3, .width = 3});
    // Fatal, because the memcmp below reads got.size() floats from both arrays.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << mode;
  }
}

TEST(ReaderContainer, LoadsTheFirstChunkByPath) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / "qorv_reader_container";
  // Clears what an interrupted run may have left, which also makes sure that missing.qorv does not
  // exist.
  fs::remove_all(dir);
  fs::create_directories(dir);
  QORVReader r("native_cpu");
  try {
    r.load(dir / "missing.qorv");
    FAIL();
  } catch (const core::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Model file not found: " + (dir / "missing.qorv").string());
  }
  const auto p = parts();
  // Two bands to match the model from parts(), and three dates for the three frames.
  format::Meta meta = format::Meta::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "shape": [3, 4, 5, 2], "axes": ["time", "y", "x", "band"], "dtype": "float32",
    "bands": [{"name": "a"}, {"name": "b"}],
    "transform": {"a": 30, "b": 0, "c": 600, "d": 0, "e": -30, "f": 900},
    "time": {"values": ["2024-01-01T00:00:00", "2024-07-01T00:00:00", "2025-01-01T00:00:00"],
             "global_start": "2024-01-01T00:00:00", "global_end": "2025-01-01T00:00:00"}})"));
  // One chunk spans the whole dataset. Its file entry has to equal the name under which the blob
  // is stored in the container below.
  format::Manifest manifest = format::Manifest::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}},
    "chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 3], "y": [0, 4], "x": [0, 5]},
                "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0}]})"));
  const auto path = dir / "one.qorv";
  format::write_container(path, meta, manifest, {{"chunks/t0000_y0000_x0000.qorvc", ts::make_chunk_blob(p)}});
  {
    Quiet q;
    r.load(path);
  }
  fs::remove(path);  // the reader keeps nothing of the file
  const auto& dm = *r.dataset_meta();
  EXPECT_EQ(dm["shape"], Json::array({3, 4, 5, 2}));
  EXPECT_EQ(dm["t_norms"].size(), 3u);
  // The times are scaled between global_start and global_end, so the first date gives 0 and the
  // last gives 1.
  EXPECT_EQ(dm["t_norms"][0].get<double>(), 0.0);
  EXPECT_EQ(dm["t_norms"][2].get<double>(), 1.0);
  EXPECT_EQ(r.reconstruct_single_frame(1).shape(), (core::Shape{4, 5, 2}));
  fs::remove_all(dir);
}

TEST(DatasetMeta, WidensByTheHalosAndMovesTheTransform) {
  format::Meta meta = format::Meta::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "shape": [24, 100, 120, 4], "axes": ["time", "y", "x", "band"], "dtype": "float32",
    "transform": {"a": 30, "b": 0, "c": 600, "d": 0, "e": -30, "f": 900}})"));
  format::ChunkMeta cm;
  cm.model_config = core::loads(R"({"block_size": [2, 2]})");
  cm.quantization_info.mode = "float16";
  cm.train_data_range = Json::array({Json::array({0.0, 1.0})});
  format::ChunkEntry entry = format::ChunkEntry::from_dict(core::loads(
      R"({"id": [0, 1, 0], "bounds": {"time": [0, 12], "y": [50, 100], "x": [0, 60]}, "file": "c", "size_bytes": 1})"));
  const Json dm = reader::build_legacy_dataset_meta(
      {.outer_meta = &meta, .chunk_meta = &cm, .chunk_entry = &entry, .overlap = 4, .t_overlap = 2});
  // The halo is added on both sides and clipped to the dataset. Time 0 to 12 grows to 0 to 14,
  // which is 14 frames; y 50 to 100 to 46 to 100, which is 54 rows; x 0 to 60 to 0 to 64, which is
  // 64 columns.
  EXPECT_EQ(dm["shape"], Json::array({14, 54, 64, 4}));
  // The origin follows the widened start: row 46 gives 900 + 46 * -30 = -480, while x still starts
  // at column 0 and keeps 600.
  EXPECT_EQ(core::dumps(dm["transform"]), "[30.0, 0.0, 600.0, 0.0, -30.0, -480.0]");
  EXPECT_EQ(dm["data_range"], Json::array({Json::array({0.0, 1.0})}));
  EXPECT_EQ(dm["norm_mode"], 2);
  EXPECT_EQ(dm["block_size"], Json::array({2, 2}));
  // Compares names and order together, so a key that is added, dropped or moved in the builder
  // must be changed here too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : dm.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "height", "width", "n_bands", "timestamps", "global_start_date",
                                            "global_end_date", "crs", "transform", "trans_matrix", "scale_factor",
                                            "data_range", "use_log", "block_size", "norm_mode", "local_xyz_params",
                                            "local_planar_params", "bounds"}));
  // Without overlaps the shape is that of the bounds themselves, and the origin is that of row 50:
  // 900 + 50 * -30 = -600.
  const Json plain = reader::build_legacy_dataset_meta({.outer_meta = &meta, .chunk_meta = &cm, .chunk_entry = &entry});
  EXPECT_EQ(plain["shape"], Json::array({12, 50, 60, 4}));
  EXPECT_EQ(plain["transform"][5].get<double>(), -600.0);
}
