// A real series planned for `qorv compress` with settings a test changes,
// its input files edited as a test needs, and what a refused run must leave.
#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "support/raster_edits.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"

namespace qorv::test {

struct PlannedRun {
  std::filesystem::path input, yaml, output;
};

// bcsd_tas copied into `dir`, `edit` run on the copy, planned by
// `qorv estimate`, then set to one epoch in `mode` with `params` laid over
// the plan's training settings.
inline PlannedRun plan_tas(const TempDir& dir, const std::string& mode, const core::Json& params,
                           const std::function<void(const std::filesystem::path&)>& edit = {}) {
  namespace fs = std::filesystem;
  PlannedRun run{dir / "tas", dir / "plan.yaml", dir / "out" / "tas.qorv"};
  fs::copy(std::string(QORV_TEST_DATA) + "/bcsd_tas", run.input, fs::copy_options::recursive);
  if (edit) edit(run.input);
  const CliRun r =
      run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", run.input.string(), run.yaml.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  auto cfg = encoder::QORVConfig::from_yaml(run.yaml);
  cfg.params["train_mode"] = mode;
  cfg.params["epochs"] = 1;
  for (const auto& [k, v] : params.items()) cfg.params[k] = v;
  cfg.output_model = run.output.string();
  cfg.save_yaml(run.yaml);
  return run;
}

// The one valid pixel at the float32 fill -3.4028235e38 in one frame and one
// at 3e38 in another: a value range whose span leaves single precision.
inline void add_far_values(const std::filesystem::path& folder) {
  set_first_valid(folder / "bcsd_tas_D19990131_.tif", -static_cast<double>(std::numeric_limits<float>::max()));
  set_first_valid(folder / "bcsd_tas_D19990630_.tif", 3e38);
}

// A run the chunk contract refused: exit 1 with one error line (besides its
// progress lines) holding every text of `said`, no container under the final name and no staged blob of
// the chunk.
inline void expect_refused(const CliRun& r, const PlannedRun& run, const std::vector<std::string>& said) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(line_count(r.err), 1) << r.err;
  // Its training's progress reached the log as whole lines, never a bar.
  EXPECT_EQ(r.raw_err.find('\r'), std::string::npos) << r.raw_err;
  for (const auto& text : said) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  EXPECT_FALSE(std::filesystem::exists(run.output));
  EXPECT_FALSE(std::filesystem::exists(run.output.string() + ".parts/t0000_y0000_x0000.qorvc"));
}

}  // namespace qorv::test
