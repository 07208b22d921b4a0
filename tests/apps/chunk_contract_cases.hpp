// The refusals of the chunk contract through `qorv compress`, run for each
// training mode.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/refusal_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/sources/open_source.hpp"

namespace qorv::test {

// The one valid pixel at the float32 fill -3.4028235e38, declared nowhere.
inline void add_undeclared_fill(const std::filesystem::path& folder) {
  set_first_valid(folder / "bcsd_tas_D19990131_.tif", -static_cast<double>(std::numeric_limits<float>::max()));
}

// The same pixel at `fill`, declared nowhere.
inline std::function<void(const std::filesystem::path&)> undeclared_fill_at(double fill) {
  return [fill](const std::filesystem::path& folder) { set_first_valid(folder / "bcsd_tas_D19990131_.tif", fill); };
}

// The largest difference between the container's decoded values and the
// source's valid ones, read in the mode the container picks.
inline double largest_error_to_source(const std::filesystem::path& container, const std::filesystem::path& input) {
  const reader::ModeChoice choice = dataset::QORVDataset::reading_mode(container.string(), "native_cpu");
  dataset::QORVDataset ds(container.string(), choice.mode);
  const auto src = encoder::open_source(input);
  double worst = 0;
  std::int64_t compared = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::NdArray<float> want = src->read_full(t);
    core::NdArray<float> got;
    captured_stdout([&] { got = ds.read(t); });
    EXPECT_EQ(got.size(), want.size());
    for (std::int64_t i = 0; i < want.size() && i < got.size(); ++i) {
      const float w = want.data()[i];
      if (std::isnan(w) || (src->nodata && w == static_cast<float>(*src->nodata))) continue;
      worst = std::max(worst, std::fabs(static_cast<double>(got.data()[i]) - w));
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000);
  return worst;
}

inline void expect_settings_refused(const std::string& mode) {
  struct Case {
    core::Json params;
    std::vector<std::string> said;
    std::function<void(const std::filesystem::path&)> edit = {};
  };
  const std::vector<Case> cases{
      {{{"spatial_scale", 1e-300}}, {"model_config.spatial_scale 1e-300 is 0 in single precision", "give a value"}},
      {{{"spatial_scale", 1e39}}, {"model_config.spatial_scale 1e+39 is infinite in single precision"}},
      {{{"spatial_scale", 1e-40}}, {"model_config.spatial_scale 1e-40 is subnormal"}},
      // Finite in single precision, but past what the planned temporal grid
      // keeps finite: either engine would decode NaN.
      {{{"spatial_scale", 3e37}}, {"model_config.spatial_scale 3e+37 is beyond ", "give a smaller spatial_scale"}},
      {{{"xy_n_levels", 0}}, {"model_config.xy_n_levels is 0: the spatial grid has no weights", "at least 1"}},
      // A grid's size that is not a whole number: the engines would read
      // different grids from it.
      {{{"t_base_resolution", 16.4}}, {"train.t_base_resolution must be an integer, got 16.4"}},
      {{{"xy_base_resolution", 64.5}}, {"train.xy_base_resolution must be an integer, got 64.5"}},
      {{{"t_features_per_level", 0}}, {"model_config.t_features_per_level is 0: the temporal grid has no weights"}},
      // Value ranges whose decode single precision does not hold: at the
      // edge (the span rounds back to the largest float) and past it.
      {core::Json::object(),
       {"band 0's range [-3.4028235e+38, ", "] is too wide to decode in single precision (+-3.4e38)", "nothing is trained",
        "declare such values as the files' no-data value, or give a valid range (input_valid_range)"},
       add_undeclared_fill},
      {core::Json::object(),
       {"band 0's range [-3.4028235e+38, 3e+38] is too wide to decode in single precision (+-3.4e38)", "no-data value", "valid range"},
       add_far_values},
      // Spans single precision holds, but whose decode a field's output
      // past the range takes to infinity.
      {core::Json::object(),
       {"band 0's range [-3.4e+38, ", "] is too wide to decode in single precision (+-3.4e38)", "nothing is trained", "no-data value"},
       undeclared_fill_at(-3.4e38)},
      {core::Json::object(),
       {"band 0's range [-3.4028233e+38, ", "] is too wide to decode in single precision (+-3.4e38)", "nothing is trained", "no-data value"},
       undeclared_fill_at(std::nextafter(-std::numeric_limits<float>::max(), 0.0f))},
      {core::Json::object(),
       {"band 0's range [-3e+38, ", "] is too wide to decode in single precision (+-3.4e38)", "nothing is trained", "no-data value"},
       undeclared_fill_at(-3e38)},
      {{{"lr", -1}}, {"train.lr must be a finite number of at least 0, not -1.0"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const PlannedRun run = plan_tas(dir, mode, c.params, c.edit);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", run.yaml.string()));
    SCOPED_TRACE(c.params.dump());
    expect_refused(r, run, c.said);
    EXPECT_EQ(r.out.find("Training Start"), std::string::npos) << r.out;
  }
}

inline void expect_chunks_refused(const std::string& mode) {
  {
    // Trained at this rate the decoder's weights leave float16 (the native
    // trainer's pass 9e4 at 100, the GPU compressor's at 1e5).
    const double lr = mode == "native_cpu" ? 100 : 1e5;
    TempDir dir;
    const PlannedRun run = plan_tas(dir, mode, {{"lr", lr}, {"lr_hash", lr}});
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", run.yaml.string()));
    expect_refused(r, run, {"chunks/t0000_y0000_x0000.qorvc: weights section: ", " is infinite (float16 bits ",
                            "the chunk is not stored", "lower learning rate"});
  }
}

// The fill the refusal names, declared as the files' no-data value: the run
// masks it and every other value decodes within the bound.
inline void expect_declared_fill_encodes(const std::string& mode) {
  constexpr double kBound = 0.05;  // kelvin
  const double fill = -static_cast<double>(std::numeric_limits<float>::max());
  TempDir dir;
  const PlannedRun run = plan_tas(dir, mode, core::Json::object(), [&](const std::filesystem::path& folder) {
    redeclare_nodata(folder, fill);
    add_undeclared_fill(folder);
  });
  auto cfg = encoder::QORVConfig::from_yaml(run.yaml);
  cfg.save_residuals = true;
  cfg.residual_threshold = kBound;
  cfg.save_yaml(run.yaml);
  const CliRun r = run_qorv(dir, fmt::format("compress '{}'", run.yaml.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(largest_error_to_source(run.output, run.input), kBound * (1 + 1e-4));
}

}  // namespace qorv::test
