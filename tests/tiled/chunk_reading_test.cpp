// Chunk slabs: nodata, scale, range and NaN rules; the read-ahead's order,
// failure and closing.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/tiled/chunk_prefetch.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A source whose every frame is one fixed list of pixels (rows = 1).
class PixelSource : public encoder::DataSource {
 public:
  PixelSource(std::vector<std::vector<float>> pixels, std::optional<double> nd, bool keep_nan = false)
      : pixels_(std::move(pixels)) {
    T = 4;
    H = 1;
    W = static_cast<std::int64_t>(pixels_.size());
    C = static_cast<std::int64_t>(pixels_[0].size());
    nodata = nd;
    keep_channel_nan = keep_nan;
  }
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override {
    reads.push_back(t);
    reader_threads.insert(std::this_thread::get_id());
    if (fail_at && t == *fail_at) throw core::OSError("disk gone");
    core::NdArray<float> a({r1 - r0, c1 - c0, C});
    for (std::int64_t x = c0; x < c1; ++x) {
      for (std::int64_t c = 0; c < C; ++c) a(0, x - c0, c) = pixels_[static_cast<std::size_t>(x)][static_cast<std::size_t>(c)];
    }
    return a;
  }
  std::vector<std::int64_t> reads;
  std::set<std::thread::id> reader_threads;
  std::optional<std::int64_t> fail_at;
  int closes = 0;
  void close() override {
    ++closes;
    DataSource::close();
  }

 private:
  std::vector<std::vector<float>> pixels_;
};

std::vector<bool> mask_row(const ChunkSlab& s) { return std::vector<bool>(s.mask.begin(), s.mask.begin() + s.mask.shape(2)); }

TEST(ChunkVolume, MaskRules) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> pixels;
    std::optional<double> nodata;
    bool keep_nan;
    std::optional<std::pair<double, double>> range;
    std::vector<bool> mask;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : std::vector<Case>{
           {"nodata 0: a zero band is missing, so its pixel is", {{0, 0, 0, 0}, {0, 120, 30, 255}, {1, 120, 30, 255}}, 0.0,
            false, {}, {true, true, false}},
           {"declared nodata: exact zeros are data", {{0, 0}, {-9999, -9999}, {-9999, 3}}, -9999.0, false, {}, {false, true, true}},
           {"keep_channel_nan: a nodata band is a gap, every band masks", {{-9999, 3}, {-9999, -9999}}, -9999.0, true, {},
            {false, true}},
           {"no nodata, several bands: all-zero is data", {{0, 0}, {0, 1}}, std::nullopt, false, {}, {false, false}},
           {"no nodata, one band: zero is data", {{0}, {kNaN}}, std::nullopt, false, {}, {false, true}},
           {"NaN nodata marks nothing by itself", {{1, kNaN}, {2, 3}}, static_cast<double>(kNaN), false, {}, {true, false}},
           {"keep_channel_nan: only all-NaN masks", {{1, kNaN}, {kNaN, kNaN}}, std::nullopt, true, {}, {false, true}},
           {"range bounds are valid, outside masks", {{0.5, 1.0}, {1.0001, 0.2}, {inf, 0.5}}, std::nullopt, false,
            std::pair{0.0, 1.0}, {false, true, true}},
       }) {
    PixelSource src(c.pixels, c.nodata, c.keep_nan);
    const ChunkSlab s = read_chunk_volume(src, {0, 2, 0, 1, 0, src.W},
                                          {.valid_range = c.range, .dtype = encoder::ValueType::float32});
    EXPECT_EQ(mask_row(s), c.mask) << c.what;
    // NaN survives only in the missing bands (NaN or nodata as read) of
    // valid pixels of a keep_channel_nan source.
    const auto& v = s.vol.f32();
    for (std::int64_t p = 0; p < s.mask.size(); ++p) {
      for (std::int64_t k = 0; k < src.C; ++k) {
        const float read = c.pixels[p % src.W][k];
        const bool gap = std::isnan(read) || (c.nodata && read == *c.nodata);
        EXPECT_EQ(std::isnan(v[p * src.C + k]), c.keep_nan && !s.mask[p] && gap) << c.what;
      }
    }
  }
}

TEST(ChunkVolume, ValuesARangeScreensOutAreCountedPerBandAndPerPixel) {
  // Two frames of: a nodata pixel (outside the range, not counted), a pixel
  // with one band out, one with both out, and a NaN (already no data).
  PixelSource src({{-9999, -9999}, {0.5, 1.6}, {-0.01, 2}, {kNaN, 0.3}}, -9999.0);
  const ChunkSlab s = read_chunk_volume(src, {0, 2, 0, 1, 0, src.W}, {.valid_range = std::pair{0.0, 1.0}});
  EXPECT_EQ(s.screened, (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(s.screened_pixels, 4);  // two pixels in each of two frames
  EXPECT_EQ(mask_row(s), (std::vector<bool>{true, true, true, true}));
  // The data's span, before screening, skips the nodata pixel and the NaN.
  EXPECT_EQ(s.data_range, (std::vector<std::optional<BandSpan>>{BandSpan{-0.01f, 0.5f}, BandSpan{0.3f, 2.0f}}));
  EXPECT_TRUE(read_chunk_volume(src, {0, 2, 0, 1, 0, src.W}, {}).screened.empty());

  // The bounds are compared in float32, the precision the values are scaled
  // in: raw 1 and 10000 at scale 0.0001 are the bounds themselves.
  PixelSource scaled({{1}, {10000}, {10001}}, std::nullopt);
  const ChunkSlab b = read_chunk_volume(scaled, {0, 1, 0, 1, 0, 3},
                                        {.data_scale = {0.0001f}, .valid_range = std::pair{0.0001, 1.0}});
  EXPECT_EQ(mask_row(b), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(b.screened_pixels, 1);
}

TEST(ChunkVolume, NodataBandValuesStayOutOfSpansScreeningAndPrecision) {
  // A float32 source declaring 1e20 holds float32(1e20); the float64 source
  // carries its values as float32 too, so both compare there.
  for (const char* dtype : {"float32", "float64"}) {
    PixelSource src({{1e20f, 0.25f}, {1e20f, 1e20f}, {0.5f, 2.0f}}, 1e20);
    src.dtype = dtype;
    const ChunkSlab s = read_chunk_volume(src, {0, 2, 0, 1, 0, 3}, {.valid_range = std::pair{0.0, 1.0}});
    EXPECT_EQ(mask_row(s), (std::vector<bool>{true, true, true})) << dtype;
    EXPECT_EQ(s.data_range, (std::vector<std::optional<BandSpan>>{BandSpan{0.5f, 0.5f}, BandSpan{0.25f, 2.0f}}))
        << dtype;
    EXPECT_EQ(s.screened, (std::vector<std::int64_t>{0, 2})) << dtype;  // only the 2.0, once per frame
    EXPECT_EQ(s.screened_pixels, 2) << dtype;
    EXPECT_FALSE(s.widened) << dtype;
    EXPECT_TRUE(s.vol.is_f16()) << dtype;
  }
  // An int16 source's -9999 in one band of a pixel; 0 stays data.
  PixelSource ints({{-9999, 0}, {0, 0}}, -9999.0);
  ints.dtype = "int16";
  EXPECT_EQ(mask_row(read_chunk_volume(ints, {0, 1, 0, 1, 0, 2}, {})), (std::vector<bool>{true, false}));
}

TEST(ChunkVolume, InfiniteValuesAreMissingAndHalfPrecisionNeverClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  PixelSource src({{-9999, -9999}, {1e6f, -1e6f}, {inf, 1}, {-inf, 2}}, -9999.0);
  const ChunkSlab s = read_chunk_volume(src, {1, 3, 0, 1, 0, 4}, {.data_scale = {0.0001f}});
  EXPECT_EQ(s.vol.shape(), (core::Shape{2, 1, 4, 2}));
  EXPECT_EQ(mask_row(s), (std::vector<bool>{true, false, true, true}));
  EXPECT_FALSE(s.widened);
  const auto v = s.vol.to_f32();
  EXPECT_EQ(v(0, 0, 0, 0), 0.0f);  // nodata is missing, as NaN is
  EXPECT_EQ(v(0, 0, 1, 0), 100.0f);
  EXPECT_EQ(v(0, 0, 2, 0), 0.0f);  // an infinity is no data, as NaN is
  EXPECT_EQ(src.reads, (std::vector<std::int64_t>{1, 2}));

  // A value beyond the half-precision range makes the chunk single
  // precision instead of being clamped.
  PixelSource big({{1e5f}, {-3e38f}, {0.5f}}, std::nullopt);
  const ChunkSlab w = read_chunk_volume(big, {0, 2, 0, 1, 0, 3}, {});
  EXPECT_TRUE(w.widened);
  EXPECT_TRUE(w.vol.is_f32());
  EXPECT_EQ(w.vol.f32()(1, 0, 0, 0), 1e5f);
  EXPECT_EQ(w.vol.f32()(1, 0, 1, 0), -3e38f);
  EXPECT_EQ(w.vol.f32()(0, 0, 2, 0), 0.5f);
  EXPECT_EQ(w.data_range, (std::vector<std::optional<BandSpan>>{BandSpan{-3e38f, 1e5f}}));
  EXPECT_TRUE(read_chunk_volume(src, {0, 1, 0, 1, 0, 4}, {.data_scale = {0.0001f}}).vol.is_f16());
  EXPECT_EQ(read_chunk_volume(big, {0, 0, 0, 1, 0, 1}, {}).vol.shape(), (core::Shape{0, 1, 1, 1}));
  EXPECT_THROW(read_chunk_volume(big, {1, 0, 0, 1, 0, 1}, {}), core::ValueError);
  EXPECT_THROW(read_chunk_volume(src, {0, 1, 0, 1, 0, 1}, {.data_scale = {1, 2, 3}}), core::ValueError);
}

// Half precision holds a band unless it would clamp its values or round
// them together: its step where they lie must divide their spread into at
// least 256 steps (2^-24 below 2^-14, where 3e-9 reads as 0), and a band of
// one value must be one half precision holds exactly.
TEST(ChunkVolume, HalfPrecisionHoldsABandAtBothEndsOrTheChunkIsSinglePrecision) {
  struct Case {
    const char* what;
    float lo, hi;
    const char* loss;  // nullptr: half precision holds the band
  };
  const char* beyond = "beyond half precision (+-65504)";
  const char* subnormal = "fewer than 256 half-precision steps (of 5.96e-08) across it";
  const Case cases[] = {
      {"reflectance", 0.3f, 0.56f, nullptr},
      {"data numbers", 0.0f, 10000.0f, nullptr},
      {"largest half value", -65504.0f, 65504.0f, nullptr},
      {"past the largest half value", 0.0f, 65504.5f, beyond},
      {"far below", -3e38f, 1.0f, beyond},
      {"values at 3e-9", 3e-9f, 5.65e-9f, subnormal},
      {"subnormal spread from 0", 0.0f, 1e-5f, subnormal},
      {"256 subnormal steps from 0", 0.0f, 0x1p-16f, nullptr},
      {"kelvin", 250.0f, 320.0f, nullptr},
      {"ten kelvin near 300", 290.0f, 300.0f, "fewer than 256 half-precision steps (of 0.25) across it"},
      {"a tiny spread on a large value", 1000.0f, 1000.001f, "fewer than 256 half-precision steps (of 0.5) across it"},
      {"all zero", 0.0f, 0.0f, nullptr},
      {"one value half holds", 7.0f, 7.0f, nullptr},
      {"one value half rounds", 0.1f, 0.1f, "fewer than 256 half-precision steps (of 6.1e-05) across it"},
      {"one value half flushes", 3e-9f, 3e-9f, subnormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> loss = half_precision_loss({c.lo, c.hi});
    EXPECT_EQ(loss.value_or("holds"), c.loss ? c.loss : "holds");
    EXPECT_EQ(spans_beyond_half({std::nullopt, BandSpan{c.lo, c.hi}}), c.loss != nullptr);
  }

  // Values a half-precision read would flush to zero, as read or as a data
  // scale makes them, keep single precision, every value as scaled.
  struct Read {
    const char* what;
    std::vector<std::vector<float>> pixels;
    std::vector<double> scale;
    bool widened;
  };
  const Read reads[] = {
      {"3e-9 as read", {{3e-9f}, {5.65e-9f}, {4e-9f}}, {}, true},
      {"0.3 at scale 1e-8", {{0.3f}, {0.565f}, {0.4f}}, {1e-8}, true},
      {"0.3 as read", {{0.3f}, {0.565f}, {0.4f}}, {}, false},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    PixelSource src(r.pixels, std::nullopt);
    const ChunkSlab s = read_chunk_volume(src, {0, 2, 0, 1, 0, 3}, {.data_scale = r.scale});
    EXPECT_EQ(s.widened, r.widened);
    EXPECT_EQ(s.vol.is_f32(), r.widened);
    const core::NdArray<float> v = s.vol.to_f32();
    for (std::int64_t x = 0; x < 3; ++x) {
      const float want = r.pixels[static_cast<std::size_t>(x)][0] * (r.scale.empty() ? 1.0f : static_cast<float>(r.scale[0]));
      EXPECT_EQ(v(1, 0, x, 0), r.widened ? want : core::to_f16_and_back(want)) << x;
    }
  }
}

// log(1 + x) has a value above -1 however close: under use_log a value the
// source holds above -1 is read as one above -1, in half precision (which
// reads -0.9999 as -1, so the volume becomes single precision) and where
// the float32 product of a data scale rounds it to -1 (-3 x 0.33333333 is
// -0.99999999); -1 itself, and every value without use_log, are read as
// before.
TEST(ChunkVolume, UseLogReadsEveryValueAboveMinusOneAboveIt) {
  const float above = std::nextafter(-1.0f, 0.0f);
  struct Case {
    const char* what;
    float raw;
    std::vector<double> scale;
    encoder::ValueType dtype;
    bool use_log;
    float want;
    bool widened;
  };
  const Case cases[] = {
      {"-0.9999 in half", -0.9999f, {}, encoder::ValueType::float16, true, -0.9999f, true},
      {"-0.9999 in half without use_log", -0.9999f, {}, encoder::ValueType::float16, false, -1.0f, false},
      {"-0.9 in half", -0.9f, {}, encoder::ValueType::float16, true, core::to_f16_and_back(-0.9f), false},
      {"-1 in half", -1.0f, {}, encoder::ValueType::float16, true, -1.0f, false},
      {"-3 x 0.33333333", -3.0f, {0.33333333}, encoder::ValueType::float32, true, above, false},
      {"-3 x 0.33333333 without use_log", -3.0f, {0.33333333}, encoder::ValueType::float32, false, -1.0f, false},
      {"-3 x 0.33333333 in half", -3.0f, {0.33333333}, encoder::ValueType::float16, true, above, true},
      {"-3 x 0.333333333333333333", -3.0f, {1.0 / 3.0}, encoder::ValueType::float32, true, -1.0f, false},
      {"-1.0000001", -1.0000001f, {}, encoder::ValueType::float32, true, -1.0000001f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PixelSource src({{c.raw}, {0.5f}, {2.0f}}, std::nullopt);
    const ChunkSlab s =
        read_chunk_volume(src, {0, 1, 0, 1, 0, 3}, {.data_scale = c.scale, .dtype = c.dtype, .use_log = c.use_log});
    EXPECT_EQ(s.widened, c.widened);
    EXPECT_EQ(s.vol.to_f32()(0, 0, 0, 0), c.want);
  }
}

std::vector<ReadJob> jobs(int n) {
  std::vector<ReadJob> out;
  for (int i = 0; i < n; ++i) out.push_back({{i, 0, 1}, {i, i + 1, 0, 1, 0, 2}});
  return out;
}

// The source's own values kept beside the volume: an int32 source is read
// again at its width (float32 would round 2000000123 to 2000000128), a
// float32 one is not; the data scale applies in double; what the volume
// made missing or 0 is the volume's.
TEST(ChunkVolume, KeptSourceValuesAreTheSourcesOwn) {
  class WideSource : public PixelSource {
   public:
    using PixelSource::PixelSource;
    core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                            std::int64_t c1) override {
      ++exact_reads;
      core::NdArray<double> a({r1 - r0, c1 - c0, C});
      for (std::int64_t x = c0; x < c1; ++x) {
        a(0, x - c0, 0) = 2000000123.0 + static_cast<double>(x);
        a(0, x - c0, 1) = x == 1 ? -9999.0 : 7.0;
      }
      (void)t;
      return a;
    }
    int exact_reads = 0;
  };
  struct Case {
    const char* dtype;
    std::vector<double> scale;
    int exact_reads;
    std::vector<double> pixel0, pixel1, pixel2;  // pixel 1's second band is no data
  };
  for (const Case& c : std::vector<Case>{
           {"int32", {}, 2, {2000000123.0, 7.0}, {2000000124.0, 0.0}, {2000000125.0, 7.0}},
           {"int32", {1.0}, 2, {2000000123.0, 7.0}, {2000000124.0, 0.0}, {2000000125.0, 7.0}},
           {"int32", {1e-4}, 2, {2000000123.0 * 1e-4, 7.0 * 1e-4}, {2000000124.0 * 1e-4, 0.0},
            {2000000125.0 * 1e-4, 7.0 * 1e-4}},
           {"float32", {}, 0, {2000000128.0, 7.0}, {2000000128.0, 0.0}, {2000000128.0, 7.0}},
       }) {
    SCOPED_TRACE(fmt::format("{} scale {}", c.dtype, c.scale.empty() ? 1.0 : c.scale[0]));
    WideSource src({{2000000123.0f, 7.0f}, {2000000124.0f, -9999.0f}, {2000000125.0f, 7.0f}}, -9999.0);
    src.dtype = c.dtype;
    const ChunkSlab s = read_chunk_volume(src, {0, 2, 0, 1, 0, src.W},
                                          {.data_scale = c.scale, .dtype = encoder::ValueType::float32,
                                           .keep_source = true});
    EXPECT_EQ(src.exact_reads, c.exact_reads);
    // A scale taken in float32 moves the volume's values off the exact
    // products by this much at most; without one (or with 1), nothing is kept.
    const bool scaled = !c.scale.empty() && c.scale[0] != 1.0;
    ASSERT_EQ(s.source.scaled_rounding.size(), scaled ? 2u : 0u);
    if (scaled) {
      EXPECT_EQ(s.source.scaled_rounding[0],
                std::fabs(2000000125.0 * 1e-4 - static_cast<double>(2000000125.0f * static_cast<float>(1e-4))));
    }
    ASSERT_EQ(s.source.values.shape(), (core::Shape{2, 1, 3, 2}));
    for (int t = 0; t < 2; ++t) {
      const double* f = s.source.values.data() + t * 6;
      EXPECT_EQ(std::vector<double>(f, f + 2), c.pixel0);
      EXPECT_EQ(std::vector<double>(f + 4, f + 6), c.pixel2);
      EXPECT_EQ(std::vector<double>(f + 2, f + 4), c.pixel1);  // the volume's 0 for the no-data band
    }
  }
  PixelSource plain({{1.0f}}, std::nullopt);
  EXPECT_FALSE(read_chunk_volume(plain, {0, 1, 0, 1, 0, 1}, {}).source);
}

TEST(ChunkPrefetch, DeliversInOrderOnOneWorkerAndClosesTheSource) {
  for (bool enabled : {true, false}) {
    PixelSource src({{1}, {2}}, std::nullopt);
    ChunkPrefetcher p(jobs(3), src, {}, enabled);
    std::vector<std::int64_t> got;
    while (auto item = p.next()) got.push_back(item->cid[0]);
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(src.reads, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(src.reader_threads.size(), 1u);
    EXPECT_EQ(src.reader_threads.count(std::this_thread::get_id()), enabled ? 0u : 1u);
    EXPECT_EQ(src.closes, 1);
    EXPECT_FALSE(p.next());
  }
}

TEST(ChunkPrefetch, AFailedReadSurfacesAtItsItemAndStopsReading) {
  PixelSource src({{1}, {2}}, std::nullopt);
  src.fail_at = 2;
  ChunkPrefetcher p(jobs(4), src, {});
  EXPECT_EQ(p.next()->cid[0], 0);
  EXPECT_EQ(p.next()->cid[0], 1);
  EXPECT_EQ(test::error_of<core::OSError>([&] { p.next(); }), "disk gone");
  EXPECT_EQ(src.reads, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(src.closes, 1);
  EXPECT_FALSE(p.next());
}

TEST(ChunkPrefetch, ClosingEarlyWaitsForTheReadAheadAndNeverStartsTheRest) {
  PixelSource src({{1}, {2}}, std::nullopt);
  {
    ChunkPrefetcher p(jobs(3), src, {});
    EXPECT_EQ(p.next()->cid[0], 0);
    p.close();
    p.close();
  }
  EXPECT_EQ(src.reads, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(src.closes, 1);
  // A sequence never started closes nothing.
  { ChunkPrefetcher unused(jobs(2), src, {}); }
  EXPECT_EQ(src.closes, 1);
  ChunkPrefetcher empty({}, src, {});
  EXPECT_FALSE(empty.next());
  EXPECT_EQ(src.closes, 2);
}

}  // namespace
}  // namespace qorv::tiled
