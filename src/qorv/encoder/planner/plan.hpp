// The planner's record and constants: what a Plan holds, the hash-size
// bounds every solver respects, and the physical scale of each input element
// type.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::encoder {

// Smallest and default largest log2 hash-table size of the solvers.
inline constexpr int HASH_MIN = 16;
inline constexpr int HASH_MAX_XY = 25;
// Public bounds kept for callers; the planner itself does not read them.
inline constexpr int HASH_MAX_T = 24;
inline constexpr int L_MAX_XY = 10;
inline constexpr int L_MAX_T = 8;
inline constexpr int CLIFF_LOG2 = 27;
// Fixed allowance of the GPU-memory estimate, in GB.
inline constexpr double ACTIVATION_BUFFER_GB = 2.0;

// Physical value of one stored unit per element type, in this order.
inline constexpr std::pair<std::string_view, double> DTYPE_SCALE[] = {
    {"uint8", 1.0 / 255.0}, {"uint16", 0.0001}, {"int16", 0.0001}, {"float32", 1.0}, {"float64", 1.0}};

// The DTYPE_SCALE entry of a type name, nullopt when it has none.
std::optional<double> dtype_scale(std::string_view dtype);

// An advisory note of the planner ("WARN" for the GPU budget).
struct Downgrade {
  std::string rule;
  std::string msg;
  friend bool operator==(const Downgrade&, const Downgrade&) = default;
};

struct Plan {
  // Planned settings under configuration key names (a JSON object).
  core::Json params;
  // Estimates: total_params, total_params_M, gpu_mem_gb, gpu_mem_budget_gb,
  // gpu_mem_total_gb, file_mb, wall_min.
  core::Json estimated;
  std::vector<Downgrade> downgrades{};
  std::string report{};
  bool feasible = true;

  Plan(core::Json params_, core::Json estimated_, std::vector<Downgrade> downgrades_ = {}, std::string report_ = {},
       bool feasible_ = true)
      : params(std::move(params_)),
        estimated(std::move(estimated_)),
        downgrades(std::move(downgrades_)),
        report(std::move(report_)),
        feasible(feasible_) {}

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The text form of a plan is its report, unchanged.
inline std::string to_string(const Plan& plan) { return plan.report; }
inline std::ostream& operator<<(std::ostream& os, const Plan& plan) { return os << plan.report; }

}  // namespace qorv::encoder
