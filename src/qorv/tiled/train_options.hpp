// The tiled encoder's option tables and how one chunk's training options
// and model parameters are resolved from the run's overrides, or, for model
// keys the overrides lack, from the parameter planner.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qorv/core/json.hpp"

namespace qorv::tiled {

// The 14 keys that make up one chunk's model, in order.
extern const std::array<const char*, 14> MODEL_KEYS;
// The ten latent temporal-mode keys, in order.
extern const std::array<const char*, 10> LATENT_KEYS;

// The 16 training options with the encoder's defaults, in table order.
const core::Json& train_opt_defaults();

// Every option of the table, from `have` when it holds the key (whatever
// the value, null included), else the default; other keys are ignored.
core::Json resolve_train_opts(const core::Json& have);

// The chunk size handed to the planner.
struct ChunkProbe {
  std::int64_t T = 0, H = 0, W = 0, n_bands = 0;
};

// Plans one chunk: returns the plan's params (the 14 model keys, "epochs"
// and "lr" among them).
using ChunkPlanner = std::function<core::Json(const ChunkProbe& probe, std::optional<double> gpu_mem_gb,
                                              std::pair<std::int64_t, std::int64_t> block_size)>;
// Installs the planner the encoder asks for chunks whose overrides lack
// model keys (empty restores the built-in fallback).
void set_chunk_planner(ChunkPlanner planner);
// The fallback used while no planner is installed: a small model that fits
// any chunk, 30 epochs at 0.01.
core::Json default_chunk_plan();

struct ChunkModelParams {
  core::Json model_params;  // ordered: 14 model keys, deformation, latent extras
  core::Json epochs;
  core::Json lr;
  core::Json train_opts;
};

ChunkModelParams resolve_chunk_model_params(std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
                                            const std::optional<core::Json>& params_override,
                                            std::optional<double> gpu_mem_gb,
                                            std::pair<std::int64_t, std::int64_t> block_size);

}  // namespace qorv::tiled
