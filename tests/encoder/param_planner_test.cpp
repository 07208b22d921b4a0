// The planner's numbers: cost models, solvers, the parameter record, the
// estimates of a worked plan, the report text and the configuration export.
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/planner/cost_models.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::encoder;
using core::Json;

namespace {

// Builds a probe in memory, so the planner can be tested without input on disk. Frame i gets the
// file name f<i>.tif and a date i days after 2024-01-01 10:30, which keeps files and dates matched
// in number and order. With T = 50 the last date is 2024-02-19, the end date the worked plan
// expects.
ProbeResult probe_of(std::int64_t H, std::int64_t W, std::int64_t T, std::int64_t bands = 1,
                     std::string dtype = "float32") {
  ProbeResult p;
  p.input_folder = "/data/tiles_2024";
  p.H = H;
  p.W = W;
  p.T = T;
  p.n_bands = bands;
  p.dtype = std::move(dtype);
  for (std::int64_t i = 0; i < T; ++i) {
    p.input_files.push_back(p.input_folder / ("f" + std::to_string(i) + ".tif"));
    p.dates.push_back(core::DateTime::from_ymd(2024, 1, 1, 10, 30) );
    p.dates.back().local += std::chrono::days(i);
  }
  return p;
}

}  // namespace

TEST(CostModels, HashParamCounts) {
  struct Case {
    std::int64_t base;
    double scale;
    std::int64_t levels, hash, features, dims, want;
  };
  // Each level holds the smaller of its cell count and 2^hash slots, and the sum is multiplied by
  // the features. Base 3, scale 1.5, two levels in one dimension: 3 + floor(4.5) = 7. With scale
  // 0.5 the resolutions are 4, 2, 1 and then 1 again, since a level keeps at least one cell: (16 +
  // 4 + 1 + 1) x 2 = 44. A hash of 0 leaves one slot per level, so 5 levels x 2 features = 10.
  for (const Case& c : std::vector<Case>{{64, 1.3967, 12, 22, 2, 2, 21'798'194},
                                         {16, 1.5633, 8, 19, 2, 3, 4'806'346},
                                         {3, 1.5, 2, 16, 1, 1, 7},
                                         {4, 0.5, 4, 16, 2, 2, 44},
                                         {64, 1.5, 0, 16, 2, 2, 0},
                                         {64, 1.5, 5, 0, 2, 2, 10},
                                         // 2,097,152^3 = 2^63 cells: only the table size counts.
                                         {2'097'152, 1.0, 1, 20, 1, 3, 1 << 20}}) {
    EXPECT_EQ(_count_hash_params(c.base, c.scale, c.levels, c.hash, c.features, c.dims), c.want) << c.base;
  }
  EXPECT_THROW(_count_hash_params(64, 1.5, 2, -1, 2, 2), core::ValueError);
  // Weights and biases of a dense network: 40 inputs to 64 units is 2,624, each of the three 64 to
  // 64 layers is 4,160, and 64 units to 3 outputs is 195, together 15,299. With no hidden layers
  // only the first and last parts remain, 2,624 + 195 = 2,819.
  EXPECT_EQ(_decoder_params(64, 3, 40, 3), 15'299);
  EXPECT_EQ(_decoder_params(64, 0, 40, 3), 2'819);
}

TEST(CostModels, GpuMemoryAndResidualThreshold) {
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0), 2.15);
  // Each parameter costs 24 bytes on top of the fixed part, and a GB here is 2^30 bytes. The
  // comparison uses a tolerance because the sum is not exact in binary.
  EXPECT_NEAR(_estimate_gpu_mem_gb(10'000'000), 2.15 + 240'000'000.0 / 1073741824.0, 1e-12);
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0, 0), 2.05);
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0, 16, 5), 6.0);
  // The second argument stops counting at some point no higher than 16: 64 gives the same 6.0 as
  // 16 does.
  EXPECT_DOUBLE_EQ(_estimate_gpu_mem_gb(0, 64, 5), 6.0);
  // The upper edge of each range belongs to it, so every edge is tested together with the next
  // integer. The thresholds are 1, 4, 10 and 20 times the base, which is 0.005 unless passed, and
  // a negative count falls into the lowest range.
  const std::vector<std::tuple<std::int64_t, double, double>> cases = {
      {100'000'000, 0.005, 0.01},   {100'000'001, 0.02, 0.04},  {1'000'000'000, 0.02, 0.04},
      {1'000'000'001, 0.05, 0.1},   {5'000'000'000, 0.05, 0.1}, {5'000'000'001, 0.1, 0.2},
      {-5, 0.005, 0.01}};
  for (const auto& [n, want, want_base01] : cases) {
    EXPECT_DOUBLE_EQ(_residual_threshold_for(n), want) << n;
    EXPECT_DOUBLE_EQ(_residual_threshold_for(n, 0.01), want_base01) << n;
  }
}

TEST(Solvers, ScaleLevels) {
  struct Case {
    double extent, base;
    std::int64_t levels;
    double overshoot;
    double want_scale;
    std::int64_t want_levels;
  };
  // The scale is the (levels - 1)th root of overshoot x extent / base, rounded up to four decimals
  // so that the finest level does not fall short. For 2500: 2525 / 64 = 39.45, and its 11th root
  // gives 1.3967. The scale must stay within 1.1 to 2.0. Below that range levels are dropped: 100
  // needs only 5. Above it levels are added: 1e6 needs 15. Adding stops at 16 levels, though a
  // request for 20 is kept.
  for (const Case& c : std::vector<Case>{
           {2500, 64, 12, 1.01, 1.3967, 12},   {3000, 64, 12, 1.01, 1.4201, 12},   {10000, 64, 12, 1.01, 1.5843, 12},
           {200, 64, 12, 1.01, 1.1102, 12},    {100, 64, 12, 1.01, 1.1209, 5},     {80, 64, 12, 1.01, 1.1237, 3},
           {70, 64, 12, 1.01, 1.1047, 2},      {1, 64, 12, 1.01, 1.1, 2},          {65, 64, 12, 1.01, 1.1, 2},
           {1e6, 64, 12, 1.01, 1.9947, 15},    {1e7, 64, 12, 1.01, 2.0, 16},       {3000, 64, 20, 1.01, 1.2252, 20},
           {1e8, 64, 20, 1.01, 2.0, 20},       {3000, 64, 1, 1.01, 1.902, 7},      {365, 16, 8, 1.0, 1.5633, 8},
           {100, 16, 8, 1.0, 1.2993, 8},       {30, 16, 8, 1.0, 1.1105, 7},        {20, 16, 8, 1.0, 1.1181, 3},
           {18, 16, 8, 1.0, 1.125, 2},         {16, 16, 8, 1.0, 1.1, 2},           {10000, 16, 8, 1.0, 1.9037, 11}}) {
    const auto [s, l] = _solve_scale_levels(c.extent, c.base, c.levels, {.overshoot = c.overshoot});
    EXPECT_DOUBLE_EQ(s, c.want_scale) << c.extent << " " << c.base;
    EXPECT_EQ(l, c.want_levels) << c.extent << " " << c.base;
  }
  // With l_min lowered to 1 a request for one level is honoured, and the scale comes back as the
  // lower limit, 1.1. With the default minimum the same request for 3000 is raised to 7 levels, as
  // the table above shows.
  const auto [s1, l1] = _solve_scale_levels(5000, 64, 1, {.l_min = 1});
  EXPECT_DOUBLE_EQ(s1, 1.1);
  EXPECT_EQ(l1, 1);
}

TEST(Solvers, HashSizes) {
  // The finest level is about 64 x 1.3967^11 = 2525 cells per axis, or 6.4 million in two
  // dimensions. 2^22 slots would be shared by about 1.52 cells each, which is over both 1.0 and
  // 1.5, so those limits need 2^23. A limit of 2.0 accepts 2^22.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64, 1.3967, 12, 2), 23);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64, 1.3967, 12, 2, 1.5), 23);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(64, 1.3967, 12, 2, 2.0), 22);
  // In three dimensions 365^3 is about 48.6 million cells, which would need 2^26 slots to meet a
  // ratio of 1.0. The default cap of 25 wins over the ratio, and so does the explicit cap of 24 on
  // the next line.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5633, 8, 3), 25);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5633, 8, 3, 1.0, 24), 24);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(128, 1.0, 1, 2), 16);
  // The resolution is cut to a whole number before it is raised to the power: 4^8 = 65,536 fits
  // 2^16 exactly, whereas 4.5^8 would be about 168,000 and need 2^18.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(4.5, 1.0, 1, 8), 16);
  EXPECT_EQ(test::error_of<core::ValueError>([] { solve_hash_size_for_collision_ratio(64, 1.5, 4, 2, 0.99); }),
            "max_collision_ratio must be >= 1.0");

  // These sizes come from a fill rule, not a collision limit: each result between the limits is
  // the smallest power of two above a quarter of the cells. At 262,143 cells 2^16 is just enough,
  // and at 262,144 it is exactly a quarter, so the size goes up to 17. Results stay within 16 and
  // 25.
  const std::vector<std::pair<double, std::int64_t>> fills = {
      {0, 16},         {4, 16},          {262'143, 16},        {262'144, 17},        {250'000, 16},
      {1'000'000, 18}, {1'048'576, 19},  {2'250'000, 20},      {6'250'000, 21},      {9'000'000, 22},
      {4096.0 * 4096, 23}, {67'108'864, 25}, {1073741824.0, 25}, {12288.0 * 12288, 25}};
  for (const auto& [cells, want] : fills) EXPECT_EQ(_solve_hash(cells), want) << cells;
  // When the cap is below the minimum of 16, the minimum wins.
  EXPECT_EQ(_solve_hash(1073741824.0, {.hard_cap = 12}), 16);
  // With both fractions at one half the table must hold at least half of the 3 x 2^20 cells: 2^20
  // slots is a third of them, 2^21 is two thirds.
  EXPECT_EQ(_solve_hash(3.0 * (1 << 20), {.frac_lo = 0.5, .frac_hi = 0.5}), 21);
}

TEST(EstimateParams, TilingBudgetAndBlock) {
  struct Case {
    std::int64_t H, W, T;
    std::optional<std::int64_t> xy_ov, t_ov;
    std::int64_t want_xy, want_t;
  };
  // A value of -1 means the axis is not tiled. The longer side decides: above 3000 px it is split
  // into the fewest parts of at most 2500, and the tile size is rounded up, so 3001 gives two
  // tiles of 1501 and 12000 gives five of 2400. Time works alike above 200 frames, with parts of
  // at most 200: 401 gives three segments of 134. An override that is negative, or not smaller
  // than the axis, turns tiling off.
  for (const Case& c : std::vector<Case>{{3000, 3000, 2, {}, {}, -1, -1},
                                         {3001, 1000, 2, {}, {}, 1501, -1},
                                         {12000, 12000, 2, {}, {}, 2400, -1},
                                         {20000, 20000, 2, {}, {}, 2500, -1},
                                         {100, 100, 200, {}, {}, -1, -1},
                                         {100, 100, 201, {}, {}, -1, 101},
                                         {100, 100, 365, {}, {}, -1, 183},
                                         {100, 100, 401, {}, {}, -1, 134},
                                         {4000, 4000, 2, 1000, {}, 1000, -1},
                                         {4000, 4000, 2, 5000, {}, -1, -1},
                                         {12000, 12000, 2, -5, {}, -1, -1},
                                         {100, 100, 100, {}, 50, -1, 50},
                                         {100, 100, 100, {}, 100, -1, -1}}) {
    const Plan plan = estimate_params(probe_of(c.H, c.W, c.T),
                                      {.xy_tile_size_override = c.xy_ov, .t_tile_size_override = c.t_ov});
    EXPECT_EQ(plan.params["xy_tile_size"], c.want_xy) << c.H << "x" << c.W << "x" << c.T;
    EXPECT_EQ(plan.params["t_tile_size"], c.want_t) << c.H << "x" << c.W << "x" << c.T;
    EXPECT_EQ(plan.params["tiled_enabled"], c.want_xy > 0 || c.want_t > 0);
  }
  // The budget is 85% of the GPU memory, as in 6.8 of 8.0, but not less than 1 GB: 0.85 is raised
  // to 1.0 here.
  EXPECT_DOUBLE_EQ(estimate_params(probe_of(10, 10, 2), {.gpu_mem_gb = 1.0}).estimated["gpu_mem_budget_gb"], 1.0);
  // Forced tiles size the grids per tile; a block shrinks the spatial extent.
  const Plan tile = estimate_params(probe_of(4000, 4000, 2), {.block_size_override = std::pair{4, 4},
                                                              .xy_tile_size_override = 2500});
  // A 2500 px tile in blocks of 4 leaves 625 cells per axis. 625 x 1.01 / 64 = 9.86, whose 11th
  // root rounds up to 1.2314, and a quarter of 625^2 is 97,656 cells, so the table needs 2^17
  // slots.
  EXPECT_EQ(tile.params["xy_per_level_scale"], 1.2314);
  EXPECT_EQ(tile.params["xy_hash_size"], 17);
  EXPECT_EQ(tile.params["block_size"], Json::array({4, 4}));
  for (auto bad : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, -2}}) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { estimate_params(probe_of(10, 10, 2), {.block_size_override = bad}); }),
              fmt::format("block_size must be at least 1, got ({}, {})", bad.first, bad.second));
  }
}

TEST(EstimateParams, TemporalGrid) {
  struct Case {
    std::int64_t T;
    std::optional<std::int64_t> t_ov;
    double scale, spatial_scale;
    std::int64_t levels, hash;
  };
  // The temporal grid uses a base of 16 and no overshoot: 50 / 16 = 3.125, whose 7th root rounds
  // up to 1.1768. An override of 0 keeps a long series in one grid, so 5000 frames need 10 levels
  // because 8 would push the scale above 2.0. An override of 1 sizes the grid for a single step,
  // which ends at the minimum of two levels.
  for (const Case& c : std::vector<Case>{{50, {}, 1.1768, 0.1, 8, 16},
                                         {10, {}, 1.1, 0.1, 2, 16},
                                         {1000, 0, 1.8054, 0.07, 8, 22},
                                         {5000, 0, 1.8933, 0.0168, 10, 22},
                                         {100, 1, 1.1, 0.1, 2, 16}}) {
    const Plan plan = estimate_params(probe_of(20, 20, c.T), {.t_tile_size_override = c.t_ov});
    EXPECT_EQ(plan.params["t_per_level_scale"], c.scale) << c.T;
    EXPECT_EQ(plan.params["spatial_scale"], c.spatial_scale) << c.T;
    EXPECT_EQ(plan.params["t_n_levels"], c.levels) << c.T;
    EXPECT_EQ(plan.params["t_hash_size"], c.hash) << c.T;
  }
  // A single frame has nothing to learn over time, so the temporal grid is switched off. Its
  // settings are still present in the record, with small fixed values that do not come from the
  // solvers; 8 is below their minimum hash size of 16.
  const Plan single = estimate_params(probe_of(500, 400, 1));
  EXPECT_EQ(single.params["disable_temporal"], true);
  EXPECT_EQ(single.params["t_hash_size"], 8);
  EXPECT_EQ(single.params["t_base_resolution"], 4);
  EXPECT_EQ(single.params["t_n_levels"], 1);
  EXPECT_EQ(single.params["t_per_level_scale"], 1.0);
  EXPECT_EQ(single.params["t_features_per_level"], 1);
  EXPECT_EQ(single.params["spatial_scale"], 1.0);
  EXPECT_EQ(single.estimated["total_params"], 1'736'828);
  EXPECT_EQ(single.estimated["wall_min"], 1.0);
  EXPECT_EQ(single.params["residual_threshold"], 0.005);
}

// The worked plan: 2000 x 2000 pixels, 50 frames, one band, defaults.
TEST(EstimateParams, WorkedPlanRecordAndEstimates) {
  const Plan plan = estimate_params(probe_of(2000, 2000, 50));
  const Json& p = plan.params;
  // This must stop the test on failure, because the loop below indexes the list of names by
  // position. A new setting in the record therefore needs a new size here and its name at the
  // right place in the list.
  ASSERT_EQ(p.size(), 49u);
  const std::vector<std::string> order = {
      "project_name", "n_bands", "data_scale", "global_start_date", "global_end_date", "input_valid_range",
      "input_p99_removal", "dataset_mode", "epochs", "lr", "lr_hash", "cords_norm_mode", "mode", "train_dtype",
      "train_loss_type", "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
      "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
      "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers", "disable_temporal", "block_size",
      "enable_deformation", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
      "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
      "imp_refresh_epochs", "tiled_enabled", "xy_tile_size", "t_tile_size", "quantization_bit", "mask_mode",
      "out_dtype", "bake_preview", "save_residuals", "residual_threshold"};
  std::size_t i = 0;
  for (auto it = p.begin(); it != p.end(); ++it, ++i) EXPECT_EQ(it.key(), order[i]);
  EXPECT_EQ(p["project_name"], "auto_tiles_2024");
  EXPECT_EQ(p["global_start_date"], "2024-01-01");
  EXPECT_EQ(p["global_end_date"], "2024-02-19");
  EXPECT_EQ(p["xy_per_level_scale"], 1.3687);
  EXPECT_EQ(p["xy_hash_size"], 20);
  EXPECT_EQ(p["t_per_level_scale"], 1.1768);
  EXPECT_EQ(p["t_hash_size"], 16);
  // The input has 2000 x 2000 x 50 = 200 million values, which is in the second range of the
  // threshold table.
  EXPECT_EQ(p["residual_threshold"], 0.02);
  const Json& e = plan.estimated;
  EXPECT_EQ(e["total_params"], 18'881'588);
  EXPECT_DOUBLE_EQ(e["total_params_M"].get<double>(), 18.881588);
  // 18,881,588 parameters at 24 bytes are 0.422 GB, on top of a fixed 2.05 GB.
  EXPECT_NEAR(e["gpu_mem_gb"].get<double>(), 2.472, 5e-4);
  // One byte per parameter: 18,881,588 / 1,048,576 = 18.007.
  EXPECT_NEAR(e["file_mb"].get<double>(), 18.007, 5e-4);
  EXPECT_NEAR(e["wall_min"].get<double>(), 3.54, 5e-3);
  EXPECT_DOUBLE_EQ(e["gpu_mem_budget_gb"].get<double>(), 6.8);
  EXPECT_DOUBLE_EQ(e["gpu_mem_total_gb"].get<double>(), 8.0);
  EXPECT_TRUE(plan.downgrades.empty());
  EXPECT_TRUE(plan.feasible);
  EXPECT_EQ(to_string(plan), plan.report);

  // A small GPU only adds the advisory note.
  const Plan small = estimate_params(probe_of(2000, 2000, 50), {.gpu_mem_gb = 2.0});
  // The assertion has to end the test when the count is wrong, since the next lines read element
  // 0.
  ASSERT_EQ(small.downgrades.size(), 1u);
  EXPECT_EQ(small.downgrades[0].rule, "WARN");
  EXPECT_EQ(small.downgrades[0].msg,
            "estimated GPU need 2.5 GB > budget 1.7 GB. Params kept as-is (size-driven). If training OOMs, lower "
            "tile_size or xy_hash_size.");
  // The memory check runs on a plan that is already sized and does not feed back into it, so the
  // same input gives the same parameters on a small GPU and a large one.
  EXPECT_EQ(small.params, plan.params);
  EXPECT_EQ(small.estimated["total_params"], e["total_params"]);

  // An override of 0 turns tiling off even for a side of 40000 px, which is the way to get a
  // single grid far over budget: 624,818,692 x 24 bytes is about 13.97 GB, plus 2.05 GB.
  const Plan huge = estimate_params(probe_of(40000, 40000, 50), {.xy_tile_size_override = 0});
  EXPECT_EQ(huge.estimated["total_params"], 624'818'692);
  ASSERT_EQ(huge.downgrades.size(), 1u);
  EXPECT_EQ(huge.downgrades[0].msg.rfind("estimated GPU need 16.0 GB > budget 6.8 GB", 0), 0u);
}

TEST(EstimateParams, RecordFromProbe) {
  ProbeResult p = probe_of(10, 10, 3, 6, "uint16");
  // The dates are out of order on purpose. The window has to come from the earliest and the latest
  // date, not from the first and last entries.
  p.dates = {core::from_isoformat("2024-03-05T10:30:00"), core::from_isoformat("2024-01-01T10:30:00"),
             core::from_isoformat("2024-02-10T10:30:00")};
  Plan plan = estimate_params(p);
  EXPECT_EQ(plan.params["global_start_date"], "2024-01-01");
  EXPECT_EQ(plan.params["global_end_date"], "2024-03-05");
  EXPECT_EQ(plan.params["data_scale"], 0.0001);
  // With several bands the threshold becomes a list with one entry per band, where a one-band plan
  // holds a plain number.
  EXPECT_EQ(plan.params["residual_threshold"], Json(std::vector<double>(6, 0.005)));
  p.dtype = "uint8";
  EXPECT_EQ(estimate_params(p).params["data_scale"], 1.0 / 255.0);
  p.dtype = "int8";
  EXPECT_EQ(estimate_params(p).params["data_scale"], 1.0);
  // A source that applied its own scales gives physical values.
  p.dtype = "int16";
  // The flag overrides the scale of the data type. Scaling again by type would shrink values that
  // are already in physical units.
  p.source_scaled = true;
  EXPECT_EQ(estimate_params(p).params["data_scale"], 1.0);
  p.source_scaled = false;
  // No planned range screens real values: saturated or negative
  // reflectance, temperatures and indices all reach training.
  for (const char* t : {"uint16", "uint8", "int16", "int8", "float32"}) {
    p.dtype = t;
    EXPECT_TRUE(estimate_params(p).params["input_valid_range"].is_null()) << t;
  }
  p.dates = {core::from_isoformat("2024-12-31T00:00:00")};
  p.T = 1;
  EXPECT_EQ(estimate_params(p).params["global_end_date"], "2024-12-31");
  // Without a date there is no window to plan, so the planner throws instead of writing an empty
  // or made-up one.
  p.dates.clear();
  EXPECT_THROW(estimate_params(p), core::ValueError);
}

// The planned window is the whole UTC days of the instants the frames
// name, so it holds every frame whatever its offset: its end, a date alone,
// takes in the last frame's day, or the next one for a frame in the last
// second past 23:59:59; the report names the frames' days as UTC days too;
// a day past the last storable one is refused.
TEST(EstimateParams, WindowHoldsFramesDatedWithOffsets) {
  struct Case {
    std::vector<const char*> dates;
    const char* start;
    const char* end;
    const char* days;
  };
  // The offsets are chosen so that the local day and the UTC day differ: 00:10 at +14:00 is 10:10
  // UTC on the day before, and 23:00 at -12:00 is 11:00 UTC on the day after. In the third case
  // the first frame is the later one in UTC. In the last case one microsecond past 23:59:59 moves
  // the end to the next day, while the day shown in the report stays the same.
  for (const Case& c : std::vector<Case>{
           {{"2020-01-01T00:10:00+14:00", "2020-01-01T00:40:00+14:00"}, "2019-12-31", "2019-12-31",
            "2019-12-31 -> 2019-12-31"},
           {{"2020-01-01T00:10:00+05:45", "2020-02-18T23:00:00-12:00"}, "2019-12-31", "2020-02-19",
            "2019-12-31 -> 2020-02-19"},
           {{"2020-01-01T23:59:59.999999-00:01", "2020-01-01T00:00:00+00:01"}, "2019-12-31", "2020-01-02",
            "2019-12-31 -> 2020-01-02"},
           {{"2020-06-01T10:30:00", "2020-06-02T10:30:00"}, "2020-06-01", "2020-06-02", "2020-06-01 -> 2020-06-02"},
           {{"2020-06-01T10:30:00", "2020-06-02T23:59:59"}, "2020-06-01", "2020-06-02", "2020-06-01 -> 2020-06-02"},
           {{"2020-06-01T10:30:00", "2020-06-02T23:59:59.000001"}, "2020-06-01", "2020-06-03",
            "2020-06-01 -> 2020-06-02"},
       }) {
    ProbeResult p = probe_of(10, 10, static_cast<std::int64_t>(c.dates.size()));
    p.dates.clear();
    for (const char* d : c.dates) p.dates.push_back(core::from_isoformat(d));
    const Plan plan = estimate_params(p);
    EXPECT_EQ(plan.params["global_start_date"], c.start) << c.dates.front();
    EXPECT_EQ(plan.params["global_end_date"], c.end) << c.dates.front();
    EXPECT_NE(plan.report.find(std::string("  Dates:   ") + c.days + "\n"), std::string::npos) << plan.report;
    const auto start = core::from_isoformat(plan.params["global_start_date"].get<std::string>());
    // Reads the end date back through inclusive_end, which widens a bare date to the end of its
    // day. Comparing with the bare date itself, midnight, would reject frames from later on the
    // last day.
    const auto end = *inclusive_end(core::from_isoformat(plan.params["global_end_date"].get<std::string>()));
    for (const auto& d : p.dates) EXPECT_TRUE(start <= d && d <= end) << d.isoformat();
  }
  ProbeResult last = probe_of(10, 10, 1);
  last.dates = {core::from_isoformat("9999-12-31T10:00:00-12:00")};
  // 10:00 at -12:00 is 22:00 UTC on the same day, so the last storable date can still be the end.
  // The next case, half a second past 23:59:59, needs the day after, and the error names the file
  // of that frame.
  EXPECT_EQ(estimate_params(last).params["global_end_date"], "9999-12-31");
  last.dates = {core::from_isoformat("9999-12-31T23:59:59.5")};
  EXPECT_EQ(test::error_of<core::ValueError>([&] { estimate_params(last); }),
            last.input_files[0].string() + ": date 9999-12-31 is out of the range the format can hold: the day after it "
                                         "is past 9999-12-31");
}

TEST(PlanningReport, WorkedPlanByteForByte) {
  ProbeResult probe = probe_of(2000, 2000, 50);
  // 52,429 bytes is just above 0.05 MB, so the size is about 3.05 MB and shows as 3.1. One byte
  // less would show as 3.0.
  probe.file_size_total = 3 * 1048576 + 52429;
  probe.crs = "EPSG:32613";
  probe.notes = {"Only 49/50 files had parseable dates; missing ones reuse the previous file's date."};
  Plan plan = estimate_params(probe);
  // The text is compared as a whole, so spacing, line order and the missing newline at the end are
  // all fixed. Some figures are derived while printing: 2^20 slots over 2000^2 cells is 0.26, and
  // the 3.54 minutes show as 4.
  EXPECT_EQ(plan.report,
            "--- Auto-estimated params -------------------------\n"
            "Input: /data/tiles_2024\n"
            "  Files:   50  (3.1 MB on disk)\n"
            "  Frames:  50  (time-series)\n"
            "  Shape:   2000 x 2000 x 1 bands  (float32)\n"
            "  Dates:   2024-01-01 -> 2024-02-19\n"
            "  CRS:     EPSG:32613\n"
            "  Note:    Only 49/50 files had parseable dates; missing ones reuse the previous file's date.\n"
            "  Valid range: none (no value is screened out; set input_valid_range to screen)\n"
            "\n"
            "Tiling:\n"
            "  XY: off (image <= 3000 px) \u2014 full image, extent=2000\n"
            "  T:  off (<= 200 frames) \u2014 single time chunk over 50 frames\n"
            "\n"
            "Spatial:\n"
            "  finest 2021 px = 1.01x extent  (n_levels=12, base=64, scale=1.3687)\n"
            "  hash_size=20 (1.0M slots, 0.26x extent\u00b2),  features_per_level=4\n"
            "\n"
            "Temporal:\n"
            "  finest 50 steps  (n_levels=8, base=16, scale=1.1768)\n"
            "  hash_size=16, features_per_level=4, spatial_scale=0.1\n"
            "\n"
            "Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False\n"
            "\n"
            "Estimated:\n"
            "  total params:    18.9 M\n"
            "  GPU memory:      2.5 GB  (budget 6.8 GB, free 8.0 GB)  [OK]\n"
            "  file size:       ~18 MB\n"
            "  wall time:       ~4 min (epochs=30, with early stop)\n"
            "\n"
            "--- Phase 2 feasibility ---------------------------------\n"
            "  no downgrades needed.");
}

TEST(PlanningReport, BranchesAndEdges) {
  // Tiled in both axes, with a pixel block and an over-budget warning.
  ProbeResult probe = probe_of(5000, 7000, 400, 2);
  // The longer side, 7000, is split in three and rounded up to 2334, and 5000 also needs three
  // such tiles: 9 spatial tiles x 2 time segments = 18 chunks. The decoder emits 2 x 3 pixels for
  // each of 2 bands, so 12 channels, and 2334 / 3 = 778 cells per axis.
  Plan plan = estimate_params(probe, {.gpu_mem_gb = 2.0, .block_size_override = std::pair{2, 3}});
  const std::string& r = plan.report;
  EXPECT_NE(r.find("  XY: xy_tile_size=2334  ->  3x3 spatial tiles (hyperparams sized per tile, extent=2334)\n"),
            std::string::npos);
  EXPECT_NE(r.find("  T:  t_tile_size=200  ->  2 temporal segments (t-hyperparams sized per segment)\n"
                   "  => 9 x 2 = 18 total chunks\n"),
            std::string::npos);
  EXPECT_NE(r.find("  block_size=(2, 3) (decoder outputs 12 channels per query)\n"), std::string::npos);
  EXPECT_NE(r.find("x block grid (778 cells/axis = extent / 3)"), std::string::npos);
  EXPECT_NE(r.find("  [WARN] estimated GPU need "), std::string::npos);
  // The report ends with the full stop of the last warning, with no newline after it.
  EXPECT_EQ(r.back(), '.');

  // Hand-made plans: CRS cut at 60 code points, [OK]/[OVER] on unrounded
  // values, fixed-point halves to even, NOT FEASIBLE tail, T = 1 lines.
  probe = probe_of(800, 1000, 1);
  // The string has 61 code points but 62 bytes, as the accented letter takes two in UTF-8. A cut
  // at 60 bytes would split that letter and leave invalid text.
  probe.crs = std::string(59, 'a') + "\u00e9" + "b";
  plan = estimate_params(probe);
  // 6.84 and the 6.8 budget look the same with one decimal, yet the verdict must be [OVER],
  // because it compares the stored values.
  plan.estimated["gpu_mem_gb"] = 6.84;
  plan.estimated["gpu_mem_budget_gb"] = 6.8;
  // A half goes to the even neighbour: 12.5 shows as 12 here, and the 3.5 minutes below show as 4.
  plan.estimated["file_mb"] = 12.5;
  plan.estimated["wall_min"] = 3.5;
  plan.feasible = false;
  // The plan was changed after estimate_params filled in its report, so plan.report is out of date
  // and the text has to be built again.
  const std::string text = build_report(probe, plan);
  EXPECT_NE(text.find("  CRS:     " + std::string(59, 'a') + "\u00e9...\n"), std::string::npos);
  EXPECT_NE(text.find("  Frames:  1  (single frame, disable_temporal=ON)\n"), std::string::npos);
  EXPECT_NE(text.find("Tiling:\n  XY: off (image <= 3000 px) \u2014 full image, extent=1000\n\nSpatial:"),
            std::string::npos);
  EXPECT_EQ(text.find("Temporal:"), std::string::npos);
  EXPECT_NE(text.find("  GPU memory:      6.8 GB  (budget 6.8 GB, free 8.0 GB)  [OVER]\n"), std::string::npos);
  EXPECT_NE(text.find("  file size:       ~12 MB\n  wall time:       ~4 min"), std::string::npos);
  // The expected tail is 48 characters long, so the number passed to substr has to change with the
  // wording.
  EXPECT_EQ(text.substr(text.size() - 48), "\n\n!! NOT FEASIBLE on this GPU with these inputs.");

  plan.params.erase("xy_hash_size");
  EXPECT_THROW(build_report(probe, plan), core::KeyError);
}

// Sizes too small to show in megabytes are shown in the unit that holds
// them, so a report never says a folder or a file takes nothing.
TEST(PlanningReport, SmallSizesKeepTheirMeasure) {
  struct Case {
    std::int64_t on_disk;
    double file_mb;
    const char *files, *file_size;
  };
  // The unit changes when the value would round to zero. On disk the limit is 0.05 MB: 52,428
  // bytes show as 51.2 KB, one byte more as 0.1 MB. The file estimate has no decimals in MB, so
  // 0.49 becomes 501.8 KB, and 0.0001 MB, about 104.9 bytes, is cut to 104 B. A true zero stays in
  // MB.
  const Case cases[] = {
      {492205, 0.3, "  Files:   24  (0.5 MB on disk)\n", "  file size:       ~307.2 KB\n"},
      {52428, 0.49, "  Files:   24  (51.2 KB on disk)\n", "  file size:       ~501.8 KB\n"},
      {700, 0.0001, "  Files:   24  (700 B on disk)\n", "  file size:       ~104 B\n"},
      // A half rounds to the even 0: below a whole MB the estimate is shown in KB.
      {52429, 0.5, "  Files:   24  (0.1 MB on disk)\n", "  file size:       ~512.0 KB\n"},
      {0, 1.5, "  Files:   24  (0.0 MB on disk)\n", "  file size:       ~2 MB\n"},
      {0, 0.0, "  Files:   24  (0.0 MB on disk)\n", "  file size:       ~0 MB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    ProbeResult probe = probe_of(50, 50, 24);
    probe.file_size_total = c.on_disk;
    Plan plan = estimate_params(probe);
    plan.estimated["file_mb"] = c.file_mb;
    const std::string text = build_report(probe, plan);
    EXPECT_NE(text.find(c.files), std::string::npos) << text;
    EXPECT_NE(text.find(c.file_size), std::string::npos) << text;
  }
}

// A plan whose models (grids and decoder) hold more parameters than the
// input has values says so under its estimates, counting every chunk model;
// the plan is unchanged.
TEST(PlanningReport, WarnsWhenTheModelsOutgrowTheInput) {
  struct Case {
    std::int64_t H, W, T, bands, xy_tile, models;
  };
  for (const Case& c : {Case{33, 81, 12, 1, -1, 1}, Case{100, 100, 4, 2, 50, 4}}) {
    const Plan plan = estimate_params(probe_of(c.H, c.W, c.T, c.bands), {.xy_tile_size_override = c.xy_tile});
    const Json& q = plan.params;
    // total_params covers the grids only, so the decoder is added here. Its input width is
    // features times levels for the spatial and the temporal grid together, 4 x 12 + 4 x 8 = 80 in
    // the worked plan.
    const std::int64_t decoder = _decoder_params(
        64, 3, q["xy_features_per_level"].get<std::int64_t>() * q["xy_n_levels"].get<std::int64_t>() +
                   q["t_features_per_level"].get<std::int64_t>() * q["t_n_levels"].get<std::int64_t>(),
        c.bands);
    // Each chunk has its own grids and decoder. In the second case tiles of 50 on a 100 x 100
    // image make 4 models, set against 100 x 100 x 4 x 2 = 80,000 values.
    const std::int64_t params = (plan.estimated["total_params"].get<std::int64_t>() + decoder) * c.models;
    const std::int64_t values = c.H * c.W * c.T * c.bands;
    // Makes sure the case really is on the warning side; otherwise a missing warning would point
    // to the wrong cause.
    ASSERT_GT(params, values);
    EXPECT_NE(plan.report.find(fmt::format("  total params:    {} M\n  Warning: {} model parameters for {} input values; "
                                           "the container can be larger than the input.\n  GPU memory:",
                                           core::fixed(plan.estimated["total_params_M"].get<double>(), 1),
                                           core::group_thousands(params), core::group_thousands(values))),
              std::string::npos)
        << plan.report;
    // The warning is part of the report text only. It adds no downgrade entry, unlike the note
    // about GPU memory.
    EXPECT_TRUE(plan.downgrades.empty());
  }
  EXPECT_EQ(estimate_params(probe_of(2000, 2000, 50)).report.find("Warning:"), std::string::npos);
}

TEST(PlanExport, SectionsAndPick) {
  const Plan plan = estimate_params(probe_of(2000, 2000, 50));
  const Json cfg = plan_to_config_dict(plan, "/data/tiles_2024", "/out/x.qorv");
  std::vector<std::string> sections;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"project", "paths", "data", "train", "output", "tiled"}));
  EXPECT_EQ(cfg["project"]["name"], "auto_tiles_2024");
  EXPECT_EQ(cfg["paths"], Json({{"input_path", "/data/tiles_2024"}, {"output_model", "/out/x.qorv"}}));
  // The 7 data, 32 train and 6 output settings, with the project name and the three tiling values,
  // add up to the 49 entries of the record. The paths come from the arguments, and both overlaps
  // are 0 without being in the record.
  EXPECT_EQ(cfg["data"].size(), 7u);
  EXPECT_EQ(cfg["train"].size(), 32u);
  EXPECT_TRUE(cfg["train"].contains("mode"));
  EXPECT_FALSE(cfg["train"].contains("batch_size"));
  EXPECT_EQ(cfg["output"].size(), 6u);
  EXPECT_EQ(cfg["tiled"], Json({{"enabled", false}, {"xy_tile_size", -1}, {"t_tile_size", -1}, {"overlap", 0},
                                {"t_overlap", 0}}));

  // A sparse record shows how the export converts values: 1 becomes true, 2047.9 is cut to 2047,
  // and a null valid range is kept as null. The missing project name falls back to "auto", and
  // train_mode is not a key the export picks, so the train section stays empty.
  Plan hand(Json{{"tiled_enabled", 1}, {"xy_tile_size", 2047.9}, {"input_valid_range", nullptr},
                 {"train_mode", "native_cpu"}},
            Json::object());
  const Json c2 = plan_to_config_dict(hand, "in", "out");
  EXPECT_EQ(c2["project"]["name"], "auto");
  EXPECT_EQ(c2["tiled"]["enabled"], true);
  EXPECT_EQ(c2["tiled"]["xy_tile_size"], 2047);
  EXPECT_TRUE(c2["data"]["input_valid_range"].is_null());
  EXPECT_TRUE(c2["train"].empty());
  EXPECT_TRUE(c2["output"].empty());
  // A null tile size is refused with a TypeError, while a missing one, like t_tile_size in this
  // record, is accepted.
  hand.params["xy_tile_size"] = nullptr;
  EXPECT_THROW(plan_to_config_dict(hand, "in", "out"), core::TypeError);

  const Json p = {{"lr", nullptr}, {"epochs", 3}};
  EXPECT_TRUE(pick(p, {}).empty());
  // A null value counts as present and is copied, a key the record lacks is skipped, and a key
  // asked for twice appears once.
  const Json picked = pick(p, {"lr", "epochs", "batch_size", "lr"});
  EXPECT_EQ(picked.dump(), R"({"lr":null,"epochs":3})");
}

TEST(PlanRecord, Defaults) {
  Plan a(Json::object(), Json::object());
  Plan b(Json::object(), Json::object());
  EXPECT_TRUE(a.downgrades.empty());
  EXPECT_EQ(to_string(a), "");
  EXPECT_TRUE(a.feasible);
  // Each plan must own its list: adding to a may not show up in b. The difference in downgrades
  // alone then makes the two unequal.
  a.downgrades.push_back({"WARN", "x"});
  EXPECT_TRUE(b.downgrades.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(dtype_scale("uint8"), 1.0 / 255.0);
  // A type with no known scale gives an empty result instead of 1.0, so a caller can tell the two
  // apart.
  EXPECT_FALSE(dtype_scale("uint32"));
  EXPECT_FALSE(_gpu_free_gb());
}
