// The tiled encoder's option tables and how one chunk's training options
// and model parameters are resolved from the run's overrides, or, for model
// keys the overrides lack, from the parameter planner (estimate_params).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qorv/core/json.hpp"
#include "qorv/encoder/planner/probe_result.hpp"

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

// The training options a run's params_override gives every chunk: the
// table resolved from it (absent, or not a mapping: the defaults).
core::Json run_train_opts(const std::optional<core::Json>& params_override);

// The synthetic probe the planner sizes one chunk from: the chunk's frames,
// rows, columns and bands; paths, type, dates and nodata flag are fixed.
encoder::ProbeResult chunk_probe(std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands);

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
