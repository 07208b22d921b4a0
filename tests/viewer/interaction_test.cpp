// Time axis, canvas fitting, picking and region mapping, the pixel series
// helpers and the window geometry, without a display.
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/dpi/high_dpi.hpp"
#include "qorv/viewer/interactive/interaction/canvas_mapping.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/series/pixel_series.hpp"
#include "qorv/viewer/interactive/widgets/series_window.hpp"

namespace qorv::viewer::interactive {
namespace {

// Text without an offset stays without one, "Z" becomes +00:00, a bare day becomes midnight, and a
// fraction is written with six digits.
TEST(TimeAxis, StoredDatesKeepTheirInstant) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2024-03-15 10:00:00", "2024-03-15T10:00:00"},      {"2024-03-15T10:00:00Z", "2024-03-15T10:00:00+00:00"},
      {"2024-03-15T10:00:00+02:00", "2024-03-15T10:00:00+02:00"}, {"2024-03-15T10:00:00-05:00", "2024-03-15T10:00:00-05:00"},
      {"2024-03-15", "2024-03-15T00:00:00"},               {"2024-03-15T10:00:00.5", "2024-03-15T10:00:00.500000"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_stored_iso(in).isoformat(), out) << in;
  // A JSON number is refused by its type, not read as a count of seconds.
  EXPECT_THROW(_stored_iso_json(core::Json(5)), core::TypeError);
  // The seconds are the instant's: an offset shifts them, and the two 02:30
  // readings of a daylight-saving night are an hour apart.
  EXPECT_EQ(to_seconds(_stored_iso("2024-03-15T10:00:00+02:00")), to_seconds(_stored_iso("2024-03-15T08:00:00")));
  // 02:30+01:00 is 01:30 UTC and 02:30+02:00 is 00:30 UTC, so equal wall-clock readings still
  // differ by 3600 seconds.
  EXPECT_EQ(to_seconds(_stored_iso("2021-10-31T02:30:00+01:00")) - to_seconds(_stored_iso("2021-10-31T02:30:00+02:00")),
            3600.0);
  // A value turns back into the instant it came from, offset and fraction
  // kept.
  const std::vector<core::DateTime> obs{_stored_iso("2021-10-30T23:30:00+02:00"), _stored_iso("2021-10-31T02:30:00+02:00"),
                                        _stored_iso("2021-10-31T02:30:00+01:00"), _stored_iso("2020-03-01T06:30:00.040000")};
  // Seconds carry the instant alone, so the offset must be handed back in. Near 1.6e9 a double
  // steps by about 2.4e-7, so the 0.04 fraction survives if it is rounded to microseconds; cutting
  // it could yield .039999.
  for (const auto& d : obs) EXPECT_EQ(from_seconds(to_seconds(d), d.offset).isoformat(), d.isoformat());
  EXPECT_EQ(from_seconds(0.5).isoformat(), "1970-01-01T00:00:00.500000");
}

// Steps go from the shown frame by position, so frames stored at one
// instant (stops 1 and 2 here) are each one step; a slider value shows the
// shown frame where it is that frame's stop, else the nearest, the first
// of equals.
TEST(TimeAxis, StepsAndSliderValuesGoByFramePosition) {
  const std::vector<double> obs{0, 100, 200, 300};
  const std::vector<double> shared{0, 100, 100, 200};
  // An empty target means that the step changes neither the frame nor the slider value. Both
  // count: from frame 3 of obs a step ahead gives nothing at value 300, but at 290 it still moves
  // the slider to 300.
  struct Step {
    const std::vector<double>* stops;
    std::int64_t from;
    double value;
    int step;
    std::optional<std::size_t> to;
  };
  // The huge steps stand for "as far as possible" and are clipped to the first or last frame. In
  // the shared list a step from frame 1 to frame 2 leaves the value at 100, so a check on the
  // value alone would lose it.
  const Step steps[] = {
      {&obs, 1, 100, 1, 2},      {&obs, 3, 300, 1, std::nullopt}, {&obs, 0, 0, -1, std::nullopt},
      {&obs, 1, 140, 1, 2},      // shown 100 behind
      {&obs, 2, 160, 1, 3},      // shown 200 ahead is stepped from
      {&obs, 3, 290, 1, 3},      // clipped, but the value differs
      {&shared, 1, 100, 1, 2},   // the second frame of the instant, at the same value
      {&shared, 2, 100, 1, 3},   {&shared, 2, 100, -1, 1}, {&shared, 3, 200, -1, 2},
      {&shared, 3, 200, -(1 << 30), 0},  // Home
      {&shared, 0, 0, 1 << 30, 3},       // End
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.from << " " << s.value << " " << s.step);
    const auto t = step_target(*s.stops, s.from, s.value, s.step);
    // The presence check must be fatal, because the lines below read the expected index whenever a
    // target came back.
    ASSERT_EQ(t.has_value(), s.to.has_value());
    if (t) {
      EXPECT_EQ(t->index, *s.to);
      EXPECT_EQ(t->target, (*s.stops)[*s.to]);
    }
  }
  struct At {
    double value;
    std::optional<std::int64_t> shown;
    std::int64_t frame;
  };
  // At 100 the shown frame 2 stays, since its own stop is 100; shown frame 3 stops at 200, so the
  // search starts afresh and finds frame 1 before frame 2. At 150 the stops 100 and 200 are both
  // 50 away, and the first of them is frame 1.
  const At ats[] = {{100, std::nullopt, 1}, {100, 2, 2}, {100, 1, 1}, {100, 3, 1},
                    {150, 2, 1},  // midway: the earlier counts
                    {190, 2, 3},  {-5, 3, 0}};
  for (const At& a : ats) EXPECT_EQ(frame_at_value(shared, a.value, a.shown), a.frame) << a.value;
  // A track of zero width has no value to give. Otherwise the position is a share of the width,
  // clamped to the ends: 50 of 100 over the range 10 to 20 gives 10 + 0.5 * 10 = 15.
  EXPECT_FALSE(jump_value(5, 0, 0, 10));
  EXPECT_EQ(*jump_value(-5, 100, 10, 20), 10);
  EXPECT_EQ(*jump_value(50, 100, 10, 20), 15);
  EXPECT_EQ(*jump_value(500, 100, 10, 20), 20);
}

// Frames and the slider's dates are named by their UTC day; a day holding
// several frames adds the UTC time of day, an instant holding several adds
// the frame's position, and a frame past the time values is "Frame k".
TEST(TimeAxis, FrameNamesAndTheDateLabel) {
  // The first two entries are one instant written with different offsets. The third is 23:00 UTC
  // on the 17th although its text says the 18th, so that UTC day holds three frames and each of
  // them needs its time.
  const std::vector<core::DateTime> obs{_stored_iso("2017-11-17T10:30:00Z"), _stored_iso("2017-11-17T12:30:00+02:00"),
                                        _stored_iso("2017-11-18T01:00:00+02:00"), _stored_iso("2017-12-03T10:30:00"),
                                        _stored_iso("2017-12-19T00:00:00.040000"),
                                        _stored_iso("2017-12-19T00:00:00.080000")};
  const std::int64_t n = 7;  // the last frame has no time value
  const std::vector<std::string> names{"2017-11-17 10:30:00 UTC (frame 0)", "2017-11-17 10:30:00 UTC (frame 1)",
                                       "2017-11-17 23:00:00 UTC",           "2017-12-03",
                                       "2017-12-19 00:00:00.040000 UTC",    "2017-12-19 00:00:00.080000 UTC",
                                       "Frame 6"};
  for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(frame_name(obs, n, k), names[static_cast<std::size_t>(k)]) << k;
  // A frame the count leaves without a time value is named by its position.
  EXPECT_EQ(frame_name(obs, 2, 1), "2017-11-17 10:30:00 UTC (frame 1)");
  EXPECT_EQ(frame_name(obs, 4, 3), "2017-12-03");
  struct Label {
    std::int64_t shown;
    std::optional<core::DateTime> at;
    std::string text;
  };
  // A date on no frame's instant gets no frame position: 12:00 on the 17th shows just the time, as
  // that day holds several frames. 2017-12-04T01:00+02:00 is 23:00 UTC on the 3rd, a day with one
  // frame, so the day is enough.
  const Label labels[] = {
      {1, obs[1], "Date: 2017-11-17 10:30:00 UTC (frame 1)"},
      {1, _stored_iso("2017-11-17T12:00:00Z"), "Date: 2017-11-17 12:00:00 UTC"},  // between frames of one day
      {3, _stored_iso("2017-11-25T04:00:00"), "Date: 2017-11-25"},
      {3, _stored_iso("2017-12-04T01:00:00+02:00"), "Date: 2017-12-03"},
      {2, std::nullopt, "Date: 2017-11-17 23:00:00 UTC"},  // a slider of frame positions
      {6, std::nullopt, "Frame 6"},
  };
  for (const Label& l : labels) EXPECT_EQ(date_label(obs, n, l.shown, l.at), l.text) << l.text;
}

// The scale is the smaller of the two side ratios and the image is centred: 1000 x 500 for 800 x
// 800 gives min(1.25, 0.625) = 0.625, a 500 x 500 picture, and (1000 - 500) / 2 = 250 on the left.
TEST(CanvasMapping, FittingCases) {
  struct Case { int cw, ch, iw, ih; double scale; int w, h, x, y; };
  // Tiny canvas sides, as before a window is laid out, are replaced one by one: 1 x 1 counts as
  // 800 x 600, and 9 x 700 as 800 x 700, which leaves 50 at the left. In the last case the spare
  // pixel halves to 0.5 and is cut to 0.
  const std::vector<Case> cases{{1000, 500, 800, 800, 0.625, 500, 500, 250, 0},
                                {800, 600, 100, 50, 8.0, 800, 400, 0, 100},
                                {1, 1, 1600, 900, 0.5, 800, 450, 0, 75},
                                {9, 700, 400, 400, 1.75, 700, 700, 50, 0},
                                {801, 600, 800, 600, 1.0, 800, 600, 0, 0}};
  for (const auto& c : cases) {
    const auto f = fit_image(c.cw, c.ch, c.iw, c.ih);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
    EXPECT_EQ(f.draw_w, c.w);
    EXPECT_EQ(f.draw_h, c.h);
    EXPECT_EQ(f.offset_x, c.x);
    EXPECT_EQ(f.offset_y, c.y);
  }
}

TEST(CanvasMapping, RegionSelectionCases) {
  const ImageFit whole{.scale = 2, .offset_x = 50, .offset_y = 20};
  const RenderFrame full{{0, 0, 400, 300}, 400, 300};
  // Canvas corners lose the offset and are divided by the scale: (150 - 50) / 2 = 50 and (120 -
  // 20) / 2 = 50. Regions are given as left, top, right, bottom.
  EXPECT_EQ(map_crop(150, 120, 250, 220, whole, full, 400, 300).region, (Region{50, 50, 100, 100}));
  EXPECT_EQ(map_crop(250, 220, 150, 120, whole, full, 400, 300).region, (Region{50, 50, 100, 100}));
  // The drag is nine canvas pixels wide and 100 tall; one short side is enough to reject it.
  EXPECT_TRUE(map_crop(150, 120, 159, 220, whole, full, 400, 300).too_small);
  // With the offset of 50 this drag spans x from -25 to -5, wholly left of the raster, so there is
  // no region to return.
  EXPECT_FALSE(map_crop(0, 0, 40, 40, whole, full, 400, 300).region);
  const ImageFit zoom{.scale = 8, .offset_x = 100, .offset_y = 0};
  const RenderFrame zoomed{{50, 50, 100, 100}, 50, 50};
  EXPECT_EQ(map_crop(100, 0, 300, 200, zoom, zoomed, 400, 300).region, (Region{50, 50, 75, 75}));
  // A drag may leave the zoomed picture and still reach raster pixels: (50 - 100) / 8 = -6.25,
  // added to the region's left edge 50, is 43.75 and becomes 43. The limit is the raster, not the
  // part on show.
  EXPECT_EQ(map_crop(50, 0, 300, 200, zoom, zoomed, 400, 300).region, (Region{43, 50, 75, 75}));
  EXPECT_EQ(map_crop(350, 0, 600, 200, zoom, zoomed, 400, 300).region, (Region{81, 50, 112, 75}));
  // The picture is drawn with fewer pixels than it covers: 3200 columns on 1600 and 2400 rows on
  // 1600, factors 2 and 1.5. x = 13 gives 13 / 0.625 * 2 = 41.6, so 41; cutting 20.8 to 20 before
  // the factor would give 40. Fractions are dropped at the end.
  const ImageFit big{.scale = 0.625};
  EXPECT_EQ(map_crop(113, 63, 13, 13, big, RenderFrame{{0, 0, 3200, 2400}, 1600, 1600}, 3200, 2400).region,
            (Region{41, 31, 361, 151}));
}

TEST(CanvasMapping, PixelPicking) {
  const ImageFit one{.scale = 1.0};
  // One drawn pixel covers 4000 / 1600 = 2.5 columns, so x = 100 picks column 250.
  const RenderFrame wide{{0, 0, 4000, 100}, 1600, 100};
  EXPECT_EQ(pick_pixel(100, 0, one, wide, 4000, 100)->col, 250);
  EXPECT_EQ(pick_pixel(0.3, 0, one, wide, 4000, 100)->col, 0);
  // -0.3 * 2.5 is -0.75, which a cast to integer would turn into column 0; the result must be
  // floored before the range check.
  EXPECT_FALSE(pick_pixel(-0.3, 0, one, wide, 4000, 100));  // left of the image: no pixel contains it
  EXPECT_FALSE(pick_pixel(-1, 0, one, wide, 4000, 100));
  EXPECT_FALSE(pick_pixel(1600, 0, one, wide, 4000, 100));  // col 4000 == W
  // Without a render frame the fitted position is the raster position itself, so y = 7 is row 7.
  EXPECT_EQ(pick_pixel(3, 7, one, std::nullopt, 10, 10)->row, 7);
}

TEST(PixelSeries, StepTextsAndGrids) {
  // Unusable text has to come back as zero or less, the values that mean "no grid". A NaN passed
  // through would fail this comparison, as every comparison with NaN is false.
  for (std::string t : {"", "0", "-3", "abc", "nan"}) EXPECT_LE(parse_step_days(t), 0) << t;
  EXPECT_EQ(parse_step_days(" 7 "), 7);
  EXPECT_EQ(parse_step_days("2.5"), 2.5);
  // The dates are out of order on purpose: the grid runs from the earliest to the latest, not from
  // the first to the last entry.
  const std::vector<core::DateTime> obs{_stored_iso("2024-01-10T10:00:00"), _stored_iso("2024-01-01T10:00:00"),
                                        _stored_iso("2024-01-05T10:00:00")};
  auto days = [](const SeriesGrid& g) {
    std::vector<unsigned> d;
    for (const auto& x : g.dates) d.push_back(x.day());
    return d;
  };
  // The last observation is added when the steps miss it (1, 5, 9, then 10) and is not repeated
  // when they land on it (1, 4, 7, 10).
  EXPECT_EQ(days(build_series_grid(obs, 4)), (std::vector<unsigned>{1, 5, 9, 10}));
  EXPECT_EQ(days(build_series_grid(obs, 3)), (std::vector<unsigned>{1, 4, 7, 10}));
  EXPECT_EQ(days(build_series_grid(obs, 50)), (std::vector<unsigned>{1, 10}));
  EXPECT_EQ(build_series_grid({obs[0]}, 5).dates.size(), 1u);
  // 9 days over at most 100 dates: the step widens to 9/99 days, rounded up
  // to a thousandth so the title and console show the step used.
  const auto capped = build_series_grid(obs, 0.001, 100);
  // Steps of 0.091 give 99 dates up to 98 * 0.091 = 8.918 days, and the end date makes 100.
  // Rounding down to 0.09 would take 100 steps and 101 dates, one over the cap.
  EXPECT_EQ(capped.dates.size(), 100u);
  ASSERT_TRUE(capped.widened_step);
  EXPECT_EQ(*capped.widened_step, 0.091);
  EXPECT_EQ(trend_window_title(*capped.widened_step, 3, 5), "Interpolation (step=0.091d) @ (3, 5)");
}

TEST(PixelSeries, SavitzkyGolayKeepsQuadraticsAndSmoothsNoise) {
  std::vector<float> v;
  // A local quadratic fit reproduces a quadratic exactly, also at the first and last two samples,
  // where the five-point window does not fit around the sample.
  for (int i = 0; i < 9; ++i) v.push_back(0.5f * i * i - 2.0f * i + 3.0f);
  const auto q = core::NdArray<float>::from_vector({9, 1}, v);
  const auto s = savgol_5_2(q);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.data()[i], v[i], 1e-4) << i;
  // The centre weight of the five-point quadratic filter is 17/35, so a spike of 35 leaves 17.
  const auto spike = savgol_5_2(core::NdArray<float>::from_vector({5, 1}, {0, 0, 35, 0, 0}));
  EXPECT_NEAR(spike.data()[2], 17, 1e-4);
  // Four samples cannot fill the window of five, so they come back unchanged.
  const auto short4 = savgol_5_2(core::NdArray<float>::from_vector({4, 1}, {1, 9, 1, 9}));
  EXPECT_EQ(short4.data()[1], 9);
  const auto simple = simple_smooth(core::NdArray<float>::from_vector({3, 1}, {1, 2, 6}));
  // The first sample has no left neighbour and still uses all three values: 0.2 * 1 + 0.6 * 2 +
  // 0.2 * 6 = 2.6.
  EXPECT_NEAR(simple.data()[0], 0.2 + 1.2 + 1.2, 1e-6);
}

TEST(PixelSeries, PlotBandsTitlesAndRanges) {
  // "ALL" stops at ten bands even if there are twelve. Labels count from one and band indices from
  // zero, so index 3 is "B4" and "Band 3" selects band 2.
  auto bands = select_plot_bands("ALL", 12);
  ASSERT_EQ(bands.size(), 10u);
  EXPECT_EQ(bands[7].color, 'r');
  EXPECT_EQ(bands[3].label, "B4");
  EXPECT_EQ(select_plot_bands("Band 3", 6).at(0).band, 2);
  // A number past the last band and a text without a number both give an empty list, not an
  // exception.
  EXPECT_TRUE(select_plot_bands("Band 5", 3).empty());
  EXPECT_TRUE(select_plot_bands("Band x", 3).empty());
  EXPECT_EQ(trend_window_title(16, 120, 340), "Interpolation (step=16.0d) @ (120, 340)");
  EXPECT_EQ(trend_window_title(-1, 120, 340), "Raw Observation @ (120, 340)");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equal values still need a visible height: 0.08 is added on either side of 0.25, and the NaN
  // takes no part.
  const auto r1 = plot_value_range({0.25f, 0.25f, nan});
  EXPECT_NEAR(r1.first, 0.17, 1e-6);
  EXPECT_NEAR(r1.second, 0.33, 1e-6);
  const auto r2 = plot_value_range({0.1f, 0.5f});
  // The top gets 0.12 of room above 0.5. Taking as much from 0.1 would give -0.02, but the low end
  // is held at 0.
  EXPECT_NEAR(r2.first, 0.0, 1e-6);
  EXPECT_NEAR(r2.second, 0.62, 1e-6);
  EXPECT_EQ(plot_value_range({nan}), (std::pair<double, double>{0, 1}));
}

TEST(HighDpi, InitialGeometryPerScreen) {
  // Sizes are cut to whole pixels: 0.88 * 1920 = 1689.6 gives 1689, and (1920 - 1689) / 2 = 115.5
  // gives an offset of 115. Large screens stop at 1800 x 1200 and small ones at the minimum of 960
  // x 640, unless the screen itself is smaller, which then sets both the size and the minimum.
  const std::vector<std::tuple<int, int, std::string, int, int>> cases{
      {1920, 1080, "1689x885+115+97", 960, 640},  {1920, 1200, "1689x983+115+108", 960, 640},
      {2560, 1440, "1800x1180+380+130", 960, 640}, {3840, 2160, "1800x1200+1020+480", 960, 640},
      {1366, 768, "1202x640+82+64", 960, 640},    {1024, 768, "960x640+32+64", 960, 640},
      {800, 600, "800x600+0+0", 800, 600}};
  for (const auto& [w, h, text, mw, mh] : cases) {
    const auto g = dpi::initial_root_geometry(w, h);
    EXPECT_EQ(g.text(), text);
    EXPECT_EQ(g.min_width, mw);
    EXPECT_EQ(g.min_height, mh);
  }
}

TEST(HighDpi, DecisionChainWithFakeOsCalls) {
  std::vector<std::string> calls;
  auto os = [&](bool has_context, bool has_shcore, long shcore_result) {
    dpi::DpiOsCalls c;
    c.is_windows = true;
    // The flag is captured by value because the finder runs after this builder has returned, when
    // its parameters are gone; calls lives in the test body and can be captured by reference. An
    // empty function means the entry point was not found.
    c.find_set_process_dpi_awareness_context = [&, has_context]() -> std::function<long(std::intptr_t)> {
      if (!has_context) return {};
      return [&](std::intptr_t v) { calls.push_back("context " + std::to_string(v)); return 1L; };
    };
    c.find_set_process_dpi_awareness = [&, has_shcore, shcore_result]() -> std::function<long(int)> {
      // Here a missing library is an exception, not an empty function, so both ways a lookup can
      // fail are tried.
      if (!has_shcore) throw std::runtime_error("no shcore");
      return [&, shcore_result](int v) { calls.push_back("awareness " + std::to_string(v)); return shcore_result; };
    };
    c.find_set_process_dpi_aware = [&]() -> std::function<long()> {
      return [&] { calls.push_back("aware"); return 1L; };
    };
    return c;
  };
  // The first success ends the chain. A result of 0 from the awareness call counts as success,
  // while 5 leads on to the oldest call. When the lookup throws, the exception is swallowed and
  // nothing further is tried.
  const std::vector<std::tuple<bool, bool, long, std::vector<std::string>>> cases{
      {true, true, 0, {"context -4"}},
      {false, true, 0, {"awareness 2"}},
      {false, true, 5, {"awareness 2", "aware"}},
      {false, false, 0, {}}};
  for (const auto& [ctx, shcore, result, expected] : cases) {
    calls.clear();
    dpi::enable_high_dpi(os(ctx, shcore, result));
    EXPECT_EQ(calls, expected);
  }
  calls.clear();
  auto linux_os = os(true, true, 0);
  linux_os.is_windows = false;
  dpi::enable_high_dpi(linux_os);
  EXPECT_TRUE(calls.empty());
  // With the default argument nothing is recorded; the call just has to return without throwing.
  dpi::enable_high_dpi();
}

// The plot's date ticks stand on the first of months, each month at most
// once, and thin out to every few months over long spans.
TEST(DateAxis, MonthTicksNeverRepeatALabel) {
  // The axis works in milliseconds, hence the factor 1000 on the seconds.
  const auto ms = [](const char* iso) { return to_seconds(_stored_iso(iso)) * 1000.0; };
  const auto labels = [](const std::vector<DateTick>& ticks) {
    std::vector<std::string> out;
    for (const auto& t : ticks) out.push_back(t.label);
    return out;
  };
  struct Case {
    const char* lo;
    const char* hi;
    std::vector<std::string> want;
  };
  // September is left out of the first span because its first day lies before the start, while a
  // start exactly on the first counts. A span holding no first of a month still gets one label.
  // Over 23 months the ticks fall on every third month, counted from January.
  for (const Case& c : {Case{"2017-09-20", "2017-12-05", {"2017-10", "2017-11", "2017-12"}},
                        Case{"2017-10-01", "2017-10-30", {"2017-10"}},
                        Case{"2017-10-03", "2017-10-30", {"2017-10"}},
                        Case{"2017-01-15", "2018-12-20", {"2017-04", "2017-07", "2017-10", "2018-01", "2018-04",
                                                          "2018-07", "2018-10"}}}) {
    const auto ticks = month_ticks(ms(c.lo), ms(c.hi));
    EXPECT_EQ(labels(ticks), c.want) << c.lo << " " << c.hi;
  }
  const auto ticks = month_ticks(ms("2017-09-20"), ms("2017-12-05"));
  // The tick stands on the first of the month, not at the left end of the axis.
  EXPECT_EQ(ticks.front().msecs, ms("2017-10-01"));
}

}  // namespace
}  // namespace qorv::viewer::interactive
