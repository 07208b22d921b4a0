// The console calculators: worked examples, boundary cases and failures.
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/utils/sizing_math.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::utils;

// Runs the two console calculators with stdout captured and checks both the printed report and the
// returned value. One full report is compared for each calculator; tables of cases then compare a
// fragment of the text and the chosen sizes or dates, so a case can target one rule. The refused
// inputs also pin how much is printed before the exception.
TEST(SuggestVqcConfig, WorkedExample) {
  core::Json cfg;
  const std::string out = test::captured_stdout([&] { cfg = suggest_vqc_config(8016, 4008, 365); });
  EXPECT_EQ(out,
            "\n=== VQC Configuration Auto-Calculator ===\n"
            "Input: 8016x4008 pixels, 365 frames.\n"
            "Goal:  Base=256 -> Target=8016, Levels=8\n"
            "\n[1] Multi-Resolution Hierarchy:\n"
            " -> Calculated Scale: 1.6356\n"
            " -> Resolution Steps: [256, 418, 684, 1120, 1832, 2996, 4900, 8016]\n"
            "    (OK) Scale is in the golden range [1.4 - 2.0].\n"
            "\n[2] Spatial Hashmap (XY Plane):\n"
            " -> Estimated Valid Pixels: 16,064,064\n"
            " -> Ideal Log2 Size: 23.94\n"
            " -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)\n"
            "\n[3] Temporal Hashmap (XT/YT Planes):\n"
            " -> Estimated Spatio-Temporal Entries: 1,462,920\n"
            " -> Ideal Log2 Size: 20.48\n"
            " -> Suggested t_hash_size: 21 (Capacity: 2,097,152)\n"
            "\n=== Final Recommended Config ===\n"
            "{'n_levels': 8, 'base_resolution': 256, 'per_level_scale': 1.6356, 'xy_hash_size': 24, "
            "'t_hash_size': 21, 'xt_hash_size': 21, 'yt_hash_size': 21}\n");
}

// Scale is the (levels - 1)th root of target over base: (4096 / 256)^(1/4) is 2.0, which still
// counts as in range. One level reports 1.0. Steps are cut to whole numbers, so the last one can
// read 8015 for a target of 8016.
TEST(SuggestVqcConfig, Boundaries) {
  struct Case {
    std::int64_t w, h, t;
    VqcOptions o;
    std::string expect_in;
    std::int64_t xy, th;
  };
  // The log2 of half the product of two sides is rounded up: 2048 * 1024 / 2 is 2^20, so 20 and
  // not 21. Results are then held within limits: 10 * 10 / 2 needs 6 but gives 19, and 20000 *
  // 1000 / 2 needs 24 but gives 22. The memory option moves only the xy limit here: 28 is wanted,
  // 21 granted at 23, 24 at 39 and 26 at 40.
  for (const Case& c : std::vector<Case>{
           {4096, 2048, 3, {.n_levels = 5}, "Calculated Scale: 2.0000\n -> Resolution Steps: [256, 512, 1024, 2048, "
                                            "4096]\n    (OK)", 22, 17},
           {2048, 1024, 3, {}, "Ideal Log2 Size: 20.00\n", 20, 17},
           {10, 10, 1, {.n_levels = 1}, "Calculated Scale: 1.0000\n -> Resolution Steps: [256]\n    (!) Warning: "
                                       "Scale < 1.4", 19, 17},
           {8016, 4008, 3, {.base_resolution = 16}, "2.4305\n -> Resolution Steps: [16, 38, 94, 229, 558, 1356, "
                                                    "3298, 8015]\n    (!) Warning: Scale > 2.0", 24, 17},
           {1, 1, 1, {}, "Estimated Valid Pixels: 0\n -> Ideal Log2 Size: -1.00", 19, 17},
           {20000, 20000, 1000, {.gpu_mem_gb = 23}, "", 21, 22},
           {20000, 20000, 1000, {.gpu_mem_gb = 39}, "", 24, 22},
           {20000, 20000, 1000, {.gpu_mem_gb = 40}, "", 26, 22}}) {
    core::Json cfg;
    const std::string out = test::captured_stdout([&] { cfg = suggest_vqc_config(c.w, c.h, c.t, c.o); });
    EXPECT_NE(out.find(c.expect_in), std::string::npos) << out;
    EXPECT_EQ(cfg["xy_hash_size"], c.xy) << c.w;
    EXPECT_EQ(cfg["t_hash_size"], c.th) << c.w;
  }
  // The throw is caught inside the lambda, so the text printed before it is still returned: a zero
  // width gets past the first heading and stops before section 2.
  std::string out = test::captured_stdout([] {
    EXPECT_THROW(suggest_vqc_config(0, 10, 3), core::ValueError);
  });
  EXPECT_NE(out.find("[1] Multi"), std::string::npos);
  EXPECT_EQ(out.find("[2]"), std::string::npos);
}

TEST(CalculateTimeParams, WorkedExampleAndEdges) {
  std::pair<std::string, double> r;
  const std::string out = test::captured_stdout([&] { sizing_math_main(); });
  EXPECT_EQ(out,
            "--- Vantrel Time Parameters ---\n"
            "Grid Max Cells:      496\n"
            "Resolution:          10.0 days/cell\n"
            "Total Span:          4960.0 days\n"
            "Global Start:        2010-02-01\n"
            "Global End:          2023-09-01\n"
            "Smooth Interval:     1.0 days (Physical)\n"
            "Calculated Eps:      0.00020161 (Normalized)\n"
            "------------------------------\n");
  struct Case {
    std::string start;
    double base, scale;
    std::int64_t levels;
    TimeParamOptions o;
    std::string end;
    double eps;
    std::string line;
  };
  // Cells are base * scale^(levels - 1), cut to a whole number: 16 * 7^3 is 5488, which at 5 days
  // each spans 27440 days. Zero levels gives 16 / 1.41, cut to 11 cells and 55 days. A span of
  // zero or less falls back to eps 0.001, though a negative one still moves the end date back.
  for (const Case& c : std::vector<Case>{
           {"2010-02-01", 16, 7, 4, {}, "2085-03-19", 1.0 / 27440.0, "Resolution:          5.0 days/cell\n"},
           {"2010-02-01", 16, 1.41, 0, {}, "2010-03-28", 1.0 / 55.0, "Grid Max Cells:      11\n"},
           {"2010-02-01", 16, 7, 4, {.days_per_cell = 0}, "2010-02-01", 0.001, "Resolution:          0 days/cell\n"},
           {"2010-02-01", 3, 1, 1, {.days_per_cell = 2.5}, "2010-02-08", 1.0 / 7.5, "Total Span:          7.5 days\n"},
           {"2010-2-1", 16, 7, 4, {.days_per_cell = 5}, "2085-03-19", 1.0 / 27440.0,
            "Global Start:        2010-2-1\nGlobal End:          2085-03-19\n"},
           {"2010-02-01", 16, 7, 4, {.days_per_cell = -1.0}, "1995-01-23", 0.001, "Calculated Eps:      0.00100000"}}) {
    const std::string text = test::captured_stdout([&] { r = calculate_time_params(c.start, c.base, c.levels, c.scale, c.o); });
    EXPECT_EQ(r.first, c.end) << c.start << " " << c.scale;
    EXPECT_DOUBLE_EQ(r.second, c.eps);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  // Impossible dates, trailing text and a two-digit year are refused before anything is printed,
  // whereas 2010-2-1 above is accepted and echoed as written.
  for (const char* bad : {"2010-02-30", "2010-13-01", "2010-02-01x", "10-02-01"}) {
    const std::string text = test::captured_stdout([&] {
      EXPECT_THROW(calculate_time_params(bad, 16, 4, 7), core::ValueError) << bad;
    });
    EXPECT_EQ(text, "");
  }
}
