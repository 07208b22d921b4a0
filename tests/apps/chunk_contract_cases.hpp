// The refusals of the chunk contract through `qorv compress`, run for each
// training mode.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/refusal_fixtures.hpp"

namespace qorv::test {

inline void expect_settings_refused(const std::string& mode) {
  struct Case {
    core::Json params;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {{{"spatial_scale", 1e-300}}, {"model_config.spatial_scale 1e-300 is 0 in single precision", "give a value"}},
      {{{"spatial_scale", 1e39}}, {"model_config.spatial_scale 1e+39 is infinite in single precision"}},
      {{{"spatial_scale", 1e-40}}, {"model_config.spatial_scale 1e-40 is subnormal"}},
      // Finite in single precision, but past what the planned temporal grid
      // keeps finite: either engine would decode NaN.
      {{{"spatial_scale", 3e37}}, {"model_config.spatial_scale 3e+37 is beyond ", "give a smaller spatial_scale"}},
      {{{"xy_n_levels", 0}}, {"model_config.xy_n_levels is 0: the spatial grid has no weights", "at least 1"}},
      {{{"t_features_per_level", 0}}, {"model_config.t_features_per_level is 0: the temporal grid has no weights"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const PlannedRun run = plan_tas(dir, mode, c.params);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", run.yaml.string()));
    SCOPED_TRACE(c.params.dump());
    expect_refused(r, run, c.said);
    EXPECT_EQ(r.out.find("Training"), std::string::npos) << r.out;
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
  {
    TempDir dir;
    const PlannedRun run = plan_tas(dir, mode, core::Json::object(), add_far_values);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", run.yaml.string()));
    expect_refused(r, run, {"chunks/t0000_y0000_x0000.qorvc: chunk metadata train_data_range[0] is beyond single "
                            "precision: [-3.4028234663852886e+38, 3.0000000054977558e+38]",
                            "no-data value", "valid range"});
  }
}

}  // namespace qorv::test
