// The automatic parameter planner: from a ProbeResult alone it decides the
// tiling, pixel block, hash-grid sizes and training settings of an encoding,
// prices them (parameters, GPU memory, file size, time) and explains them in
// a report. Its GPU check only warns; every rule is driven by sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/encoder/planner/plan.hpp"
#include "qorv/encoder/planner/probe_result.hpp"

namespace qorv::encoder {

struct EstimateOptions {
  // GPU memory in GB; absent means the detected amount, else 8 GB.
  std::optional<double> gpu_mem_gb = std::nullopt;
  double safety_factor = 0.85;
  // Pixel block (rows, columns); absent means (1, 1). A side the reader of
  // `train_mode` cannot decode is a ValueError (check_block_size).
  std::optional<std::pair<std::int64_t, std::int64_t>> block_size_override = std::nullopt;
  // Absent: automatic; <= 0: off; > 0: forced (at least the side: off).
  std::optional<std::int64_t> xy_tile_size_override = std::nullopt;
  std::optional<std::int64_t> t_tile_size_override = std::nullopt;
  // The train mode the plan is for; absent: the default mode.
  std::optional<std::string> train_mode = std::nullopt;
};

Plan estimate_params(const ProbeResult& probe, const EstimateOptions& options = {});

// The multi-line report of a plan (no trailing line feed). When the plan's
// chunk models (grids and decoders) hold more parameters than the input has
// values, a "Warning:" line under the estimates gives both counts. KeyError
// for a missing required key, ValueError for a probe without dates.
std::string build_report(const ProbeResult& probe, const Plan& plan);

// The plan as the nested configuration mapping with the sections project,
// paths, data, train, output and tiled.
core::Json plan_to_config_dict(const Plan& plan, const std::string& input_path, const std::string& output_model);

// The entries of `p` under `keys`, in the order of `keys`; absent keys skipped.
core::Json pick(const core::Json& p, const std::vector<std::string>& keys);

// The planner's free GPU memory hook: no device query here, always nullopt.
std::optional<double> _gpu_free_gb();

}  // namespace qorv::encoder
