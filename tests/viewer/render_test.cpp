// Stretch, colormaps, colorbar strips and composite images, without a display.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/interactive/render/colorbar.hpp"
#include "qorv/viewer/interactive/render/colormap.hpp"
#include "qorv/viewer/interactive/render/composite.hpp"
#include "qorv/viewer/interactive/render/stretch.hpp"
#include "qorv/viewer/interactive/render/view_grid.hpp"

namespace qorv::viewer::interactive {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Reads six pixels of three bands. The pixels of zeros go, the one starting with -0.0 among them,
// and a single NaN or infinity drops its whole pixel; (0, 0.5, 0) stays, because zeros count as
// nodata only when all the bands are zero.
TEST(Stretch, SampleDropsNodataSignatureAndNonFinitePixels) {
  const std::vector<float> px{0, 0, 0, kNaN, 1, 1, 0, 0.5f, 0, -0.0f, 0, 0, kInf, 2, 2, 1, 2, 3};
  EXPECT_EQ(stretch_sample(px.data(), 6, 3), (std::vector<float>{0, 0.5f, 0, 1, 2, 3}));
  EXPECT_TRUE(stretch_sample(px.data(), 0, 3).empty());
}

// The sample holds 0 to 1000, so the value p percent of the way up is exactly 10p: Linear 2% gives
// 20 and 980. None and HSV get those same bounds.
TEST(Stretch, BoundsOfEachModeOnTheWorkedExample) {
  std::vector<float> sample;
  for (int i = 0; i <= 1000; ++i) sample.push_back(static_cast<float>(i));
  const std::vector<std::tuple<std::string, double, double>> cases{
      {"Linear", 0, 1000},    {"Linear 1%", 10, 990},          {"Linear 2%", 20, 980},
      {"Linear 5%", 50, 950}, {"Optimized Linear", 0, 1000},   {"None", 20, 980},
      {"HSV", 20, 980}};
  for (const auto& [mode, lo, hi] : cases) {
    const auto [vmin, vmax] = compute_stretch_bounds(sample, mode);
    EXPECT_NEAR(vmin, lo, 1e-9) << mode;
    EXPECT_NEAR(vmax, hi, 1e-9) << mode;
  }
  // A constant sample gives equal bounds in every listed mode, so code that divides by their
  // difference must allow for zero. An empty sample, which stretch_sample can return, is refused
  // with an exception.
  for (const auto& mode : stretch_modes()) {
    const auto [vmin, vmax] = compute_stretch_bounds({7, 7, 7}, mode);
    EXPECT_EQ(vmin, 7) << mode;
    EXPECT_EQ(vmax, 7) << mode;
  }
  EXPECT_THROW(compute_stretch_bounds({}, "Linear"), core::ValueError);
}

// The bucket is the height rounded to a multiple of 32, a half going to the even multiple, and no
// less than 64: 80 is 2.5 steps and gives 64, 144 is 4.5 and gives 128. The width is 3 percent of
// the bucket cut to a whole number, at least 12: 1088 gives 32.64, so 32.
TEST(Colorbar, BucketsWidthsAndLabels) {
  const std::vector<std::tuple<double, int, int>> cases{{0, 64, 12},    {80, 64, 12},     {81, 96, 12},
                                                        {112, 128, 12}, {144, 128, 12},   {448, 448, 13},
                                                        {600, 608, 18}, {1080, 1088, 32}, {1600, 1600, 48}};
  for (const auto& [h, bucket, width] : cases) {
    EXPECT_EQ(colorbar_bucket(h), bucket) << h;
    EXPECT_EQ(colorbar_bar_width(bucket), width) << h;
  }
  EXPECT_EQ(format_g3(0.1234), "0.123");
  EXPECT_EQ(format_g3(1234.5), "1.23e+03");
  EXPECT_EQ(format_g3(999.5), "1e+03");
  EXPECT_EQ(format_g3(-0.25), "-0.25");
}

// Heights 600 and 610 share the 608 bucket, so both calls must return the same object. The
// reference a is used again after more entries are added, so the cache has to keep existing images
// in place when it grows.
TEST(Colorbar, CacheSharesEntriesPerBucketAndDrawsHighEndOnTop) {
  ColorbarCache cache;
  const Image& a = cache.get("RdYlGn", 0, 1, 600);
  const Image& b = cache.get("RdYlGn", 0.0, 1.0, 610);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.width, 18 + 5 + 15 + 5);  // "1" and "0" at three times their size
  EXPECT_EQ(a.height, 608);
  cache.get("RdYlGn", 0, 0.12341, 600);
  cache.get("RdYlGn", 0, 0.1234, 600);
  // 0.12341 and 0.1234 both print as 0.123 but get entries of their own, so the key holds the
  // bounds and not the labels: one entry from above and these two make three.
  EXPECT_EQ(cache.size(), 3u);
  const auto& top = Colormap::get("RdYlGn").at(1.0);
  EXPECT_EQ(a.at(0, 0)[1], static_cast<std::uint8_t>(top.g * 255.0));
  // Something of the label column is lit, the rest stays black.
  int lit = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 18; x < a.width; ++x) lit += a.at(x, y)[0] == 255;
  EXPECT_GT(lit, 10);
  EXPECT_THROW(cache.get("nope", 0, 1, 10), core::ValueError);
}

// The rows of the label column holding any lit pixel, as runs [first, last].
std::vector<std::pair<int, int>> lit_row_runs(const Image& strip, int from_x) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < strip.height; ++y) {
    bool lit = false;
    for (int x = from_x; x < strip.width; ++x) lit = lit || strip.at(x, y)[0] == 255;
    if (!lit) continue;
    // A lit row directly below the last run extends it, while a blank row in between makes the
    // next lit row start a new one.
    if (!runs.empty() && runs.back().second == y - 1) runs.back().second = y;
    else runs.push_back({y, y});
  }
  return runs;
}

// The low label stands under the high one in every strip, the smallest too,
// and the labels grow with the strip, small beside a small frame; the label
// column is as wide as its labels, up to 120 pixels for "-1e+03" from 384
// rows on.
TEST(Colorbar, LabelsStandApartAndGrowWithTheStrip) {
  const std::vector<std::tuple<double, double, int, int>> cases{
      {50, -1, 1, 21}, {300, -1, 2, 32}, {600, -1, 3, 43}, {600, -1000, 3, 115}, {50, -1000, 1, 40}};
  for (const auto& [h, low, scale, text_width] : cases) {
    SCOPED_TRACE(h);
    ColorbarCache cache;
    const Image& strip = cache.get("RdYlGn", low, 1, h);
    const int bar = colorbar_bar_width(colorbar_bucket(h));
    EXPECT_EQ(colorbar_label_scale(colorbar_bucket(h)), scale);
    EXPECT_EQ(strip.width, bar + text_width);
    const auto runs = lit_row_runs(strip, bar);
    ASSERT_EQ(runs.size(), 2u);
    // A glyph is 7 rows high times the scale, and the labels keep 5 rows from each end. At scale 3
    // in a strip of 608 rows they fill rows 5 to 25 and 582 to 602.
    EXPECT_EQ(runs[0], (std::pair<int, int>{5, 5 + 7 * scale - 1}));
    EXPECT_EQ(runs[1], (std::pair<int, int>{strip.height - 5 - 7 * scale, strip.height - 6}));
  }
}

core::NdArray<float> field(std::int64_t h, std::int64_t w, std::int64_t c, std::vector<float> v) {
  return core::NdArray<float>::from_vector({h, w, c}, v);
}

// The first call writes its bounds into stretch and the second reads them back; bounds taken anew
// from the second frame would break the check that vmax is still 0.3. The masked pixel holds 0.3,
// the top of the range, so only the mask can turn it black.
TEST(Composite, RgbStretchHoldsBoundsAndBlanksNodata) {
  StretchState stretch{.mode = "Linear"};
  auto vals = field(1, 2, 3, {0.1f, 0.2f, 0.3f, 0.5f, 0.4f, 0.3f});
  ColorbarCache cache;
  Image img = render_composite_image(vals, "RGB", nullptr, stretch, {}, cache);
  ASSERT_TRUE(stretch.vmin && stretch.vmax);
  EXPECT_FLOAT_EQ(*stretch.vmin, 0.1f);
  EXPECT_FLOAT_EQ(*stretch.vmax, 0.3f);  // only every tenth column is sampled
  EXPECT_EQ(img.channels, 3);
  EXPECT_EQ(img.at(0, 0)[0], 0);
  EXPECT_EQ(img.at(1, 0)[0], 255);
  // A later frame keeps the held bounds; nodata cells go black.
  auto nodata = core::NdArray<bool>::from_vector({1, 2}, {false, true});
  img = render_composite_image(field(1, 2, 3, {0.9f, 0.9f, 0.9f, 0.3f, 0.3f, 0.3f}), "RGB", &nodata, stretch, {},
                               cache);
  EXPECT_FLOAT_EQ(*stretch.vmax, 0.3f);
  EXPECT_EQ(img.at(0, 0)[2], 255);
  EXPECT_EQ(img.at(1, 0)[2], 0);
}

// 0.5 * 255 is 127.5 and is cut to 127, not rounded. The 1.5 in band 1 is not asked for, so it
// shows nowhere, and no bounds are stored in this mode.
TEST(Composite, NoneStretchTruncatesAndBandsClampToTheLast) {
  StretchState stretch{.mode = "None"};
  ColorbarCache cache;
  CompositeSettings s{.bands_idx = std::vector<std::int64_t>{0, 3, 2}};
  Image img = render_composite_image(field(1, 1, 3, {0.5f, 1.5f, kNaN}), "RGB", nullptr, stretch, s, cache);
  EXPECT_EQ(img.at(0, 0)[0], 127);
  EXPECT_EQ(img.at(0, 0)[1], 0);  // band 3 -> band 2 (NaN)
  EXPECT_EQ(img.at(0, 0)[2], 0);
  EXPECT_FALSE(stretch.vmin);
}

TEST(Composite, GreyNdviAndUnknownModes) {
  StretchState stretch;
  ColorbarCache cache;
  // With two bands, RGB falls back to a grey image of the first one. NDVI for the first pixel is
  // (3 - 1) / (3 + 1) = 0.5, and the map's range of -1 to 1 puts that at (0.5 + 1) / 2 = 0.75.
  auto two_band = field(1, 2, 2, {1.0f, 3.0f, 0.0f, 0.0f});
  Image grey = render_composite_image(two_band, "RGB", nullptr, stretch, {}, cache);
  EXPECT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{254, 0}));  // (1-0)/(1+1e-6)
  CompositeSettings no_bar{.show_colorbar = false};
  Image ndvi = render_composite_image(two_band, "NDVI", nullptr, stretch, no_bar, cache);
  const Rgba high = Colormap::get("RdYlGn").at(0.75);  // ndvi 0.5
  EXPECT_EQ(ndvi.at(0, 0)[0], static_cast<std::uint8_t>(high.r * 255.0));
  const Rgba mid = Colormap::get("RdYlGn").at(0.5);  // 0 / 1e-8 = 0
  EXPECT_EQ(ndvi.at(1, 0)[1], static_cast<std::uint8_t>(mid.g * 255.0));
  Image with_bar = render_composite_image(two_band, "NDVI", nullptr, stretch, {}, cache);
  EXPECT_EQ(with_bar.width, 2 + 4 + 12 + 5 + 11 + 5);  // "-1" at its own size
  EXPECT_EQ(with_bar.height, 64);
  EXPECT_EQ(with_bar.at(0, 0)[0], ndvi.at(0, 0)[0]);
  try {
    render_composite_image(two_band, "HSV", nullptr, stretch, {}, cache);
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown mode HSV");
  }
}

TEST(Colormapped, NanBlackInfinitiesAtEndsAndAbsentBounds) {
  auto arr = core::NdArray<float>::from_vector({2, 2}, {0.2f, kNaN, kInf, -kInf});
  Image img = render_without_colorbar(arr, "viridis", 0.2, 0.6);
  const Rgba lo = Colormap::get("viridis").at(0), hi = Colormap::get("viridis").at(1);
  EXPECT_EQ(img.at(0, 0)[0], static_cast<std::uint8_t>(lo.r * 255.0));
  // at takes the column first, so (1, 0) is the NaN. The channels are unsigned, so a sum of 0
  // means all three are black.
  EXPECT_EQ(img.at(1, 0)[0] + img.at(1, 0)[1] + img.at(1, 0)[2], 0);
  EXPECT_EQ(img.at(0, 1)[2], static_cast<std::uint8_t>(hi.b * 255.0));
  EXPECT_EQ(img.at(1, 1)[2], static_cast<std::uint8_t>(lo.b * 255.0));
  EXPECT_THROW(render_without_colorbar(core::NdArray<float>({2, 2, 1})), core::ValueError);
  ColorbarCache cache;
  // With no bounds passed and every value 0.5, both labels read 0.5 and the strip is still drawn;
  // 10 rows take the narrowest bar, 12.
  Image wide = render_with_colorbar(core::NdArray<float>({10, 500}, 0.5f), cache);
  EXPECT_EQ(wide.width, 500 + 5 + 12 + 5 + 17 + 5);  // "0.5"
}

TEST(ViewGrid, SamplingPlans) {
  auto p = plan_render(10000, 8000, std::nullopt, 1600);
  EXPECT_EQ(p.render_w, 1600);
  EXPECT_EQ(p.rows.front(), 0);
  EXPECT_EQ(p.rows.back(), 7999);
  EXPECT_EQ(p.cols.back(), 9999);
  // A region is left, top, right, bottom, with the last two just outside it: columns 100 to 399
  // give 300 samples, one per pixel because that is under the limit of 1600.
  p = plan_render(10000, 8000, Region{100, 50, 400, 250}, 1600);
  EXPECT_EQ(p.render_w, 300);
  EXPECT_EQ(p.render_h, 200);
  EXPECT_EQ(p.rows.front(), 50);
  EXPECT_EQ(p.cols.back(), 399);
  EXPECT_EQ(plan_render(5000, 5000, Region{0, 0, 3000, 1000}, 1600).render_w, 1600);
  EXPECT_EQ(linspace_indices(0, 1, 3), (std::vector<std::int64_t>{0, 0, 1}));  // 0.5 to even
  // 5 is as far from 0 as from 10, and the earlier index wins. An empty list gives 0 too, so a
  // caller must check for it before indexing.
  EXPECT_EQ(nearest_index({0, 10, 20}, 5), 0);
  EXPECT_EQ(nearest_index({0, 10, 20}, 16), 2);
  EXPECT_EQ(nearest_index({}, 16), 0);
}

}  // namespace
}  // namespace qorv::viewer::interactive
