// Reading and bounding a model configuration, and the flat weight layout.
#include "qorv/engine/model_config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::engine {

namespace {

using core::Json;

// Turns a JSON model description into a bounded ModelConfig, then into a NetworkLayout that says
// where each grid and decoder layer sits in one flat weight vector. parse_model_config checks the
// fields one at a time, with integer sizes going through model_size so they are range checked at
// 64 bits before being narrowed. make_network_layout checks what only a combination of fields
// reveals: level resolutions, output count and total weights. The spatial scale bound reuses the
// same grid reading, while grid_weight_count reads its keys under looser limits of its own.
[[noreturn]] void bad(const std::string& key, const std::string& what) {
  throw core::ValueError("model_config " + key + " " + what);
}


// The finite check follows the narrowing to float32, so a double such as 1e300, infinite as a
// float32, is refused as well. With has_fallback false the fallback argument is ignored.
float float_key(const Json& config, const std::string& key, double fallback, bool has_fallback) {
  const Json* v = core::find(config, key);
  if (v == nullptr) {
    if (!has_fallback) throw core::KeyError(key);
    return static_cast<float>(fallback);
  }
  const float f = static_cast<float>(core::to_float(*v));
  if (!std::isfinite(f)) bad(key, "must be a finite number");
  return f;
}

GridParams read_grid(const Json& config, const std::string& p) {
  using L = ConfigLimits;
  GridParams g;
  g.log2_hash = static_cast<int>(model_size(config, p + "_hash_size", 0, L::kMaxLog2Hash));
  g.base_resolution = static_cast<int>(model_size(config, p + "_base_resolution", 1, L::kMaxBaseResolution));
  g.n_levels = static_cast<int>(model_size(config, p + "_n_levels", 0, L::kMaxLevels));
  g.per_level_scale = float_key(config, p + "_per_level_scale", 0, false);
  if (!(g.per_level_scale > 0.0f) || g.per_level_scale > L::kMaxPerLevelScale) {
    bad(p + "_per_level_scale", "must lie in (0, " + std::to_string(static_cast<int>(L::kMaxPerLevelScale)) + "]");
  }
  g.features = static_cast<int>(model_size(config, p + "_features_per_level", 1, L::kMaxFeatures));
  return g;
}

GridLayout grid_of(const GridParams& g, int dim, const std::string& prefix) {
  GridLayout layout =
      make_grid_layout(dim, g.n_levels, g.features, g.log2_hash, g.base_resolution, g.per_level_scale);
  // A base resolution and a scale that each pass their own limit can still combine into a level
  // that is too fine, so the computed levels are checked as well.
  for (const GridLevel& lv : layout.levels) {
    if (lv.resolution > ConfigLimits::kMaxResolution || lv.resolution < 1) {
      bad(prefix + "_per_level_scale", "gives a level resolution of " + std::to_string(lv.resolution));
    }
  }
  return layout;
}

}  // namespace

std::int64_t model_size(const Json& config, const std::string& key, std::int64_t lo, std::int64_t hi) {
  return stored_model_size(core::require(config, key), key, lo, hi);
}

std::int64_t stored_model_size(const Json& stored, const std::string& key, std::int64_t lo, std::int64_t hi) {
  // Never returns, because bad throws; the range test further down therefore never sees a v left
  // at 0 by a failed conversion.
  const auto outside = [&](const std::string& value) {
    bad(key, "= " + value + " is outside [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  };
  std::int64_t v = 0;
  // A ValueError about something other than a JSON number is passed on unchanged. One about a
  // number becomes the same range message as an ordinary value out of bounds.
  try {
    v = core::to_int(stored);
  } catch (const core::ValueError&) {
    // Past any integer width: no narrower reading may stand in for it.
    if (!stored.is_number()) throw;
    outside(core::dumps_prefix(stored));
  }
  if (v < lo || v > hi) outside(std::to_string(v));
  return v;
}

ModelConfig parse_model_config(const Json& config) {
  using L = ConfigLimits;
  core::require_object(config, "model_config");
  ModelConfig c;
  // Presence alone picks the key: an n_bands that fails its range check is an error, and
  // n_output_dims is not tried instead.
  const std::string bands_key = core::find(config, "n_bands") != nullptr ? "n_bands" : "n_output_dims";
  c.n_bands = static_cast<int>(model_size(config, bands_key, 1, L::kMaxBands));
  // A null block_size counts as absent and keeps the 1 x 1 default.
  if (const Json* block = core::find(config, "block_size"); block != nullptr && !block->is_null()) {
    if (!block->is_array() || block->size() < 2) bad("block_size", "must be a list of two integers");
    // Height comes first, then width. Both stay 64-bit until decodes_block has bounded them, so
    // the casts below cannot change their values.
    const std::int64_t bh = core::to_int((*block)[0]), bw = core::to_int((*block)[1]);
    if (!decodes_block(bh, bw)) {
      bad("block_size", "must hold two integers in [1, " + std::to_string(L::kMaxBlockSide) + "]");
    }
    c.block_h = static_cast<int>(bh);
    c.block_w = static_cast<int>(bw);
  }
  c.xy = read_grid(config, "xy");
  if (const Json* dt = core::find(config, "disable_temporal"); dt != nullptr) c.disable_temporal = core::truthy(*dt);
  // The flag has to be read first: when it is set, the t_ keys are not looked at and may be
  // missing, and c.t keeps its zero levels.
  if (!c.disable_temporal) c.t = read_grid(config, "t");
  c.spatial_scale = float_key(config, "spatial_scale", 1.0, true);
  // Coordinates are multiplied by it: zero folds every pixel onto one.
  if (!(c.spatial_scale > 0.0f)) bad("spatial_scale", "must be positive");
  c.decoder_hidden = static_cast<int>(model_size(config, "decoder_hidden", 1, L::kMaxHidden));
  c.n_hidden_layers = static_cast<int>(model_size(config, "n_hidden_layers", 0, L::kMaxHiddenLayers));
  return c;
}

ModelConfig parse_model_config_json(std::string_view json_text) { return parse_model_config(core::loads(json_text)); }

NetworkLayout make_network_layout(const ModelConfig& config) {
  NetworkLayout n;
  n.config = config;
  n.spatial = grid_of(config.xy, 2, "xy");
  if (!config.disable_temporal) n.temporal = grid_of(config.t, 3, "t");
  n.spatial_offset = 0;
  n.temporal_offset = n.spatial.total_params;
  n.decoder_offset = n.temporal_offset + n.temporal.total_params;
  n.decoder_in_dim = n.spatial.output_dim() + n.temporal.output_dim();
  // read_grid lets either grid have 0 levels; the decoder needs at least one feature from the two
  // together.
  if (n.decoder_in_dim < 1) bad("xy_n_levels", "and t_n_levels give the decoder no input");
  n.padded_in_dim = pad16(n.decoder_in_dim);
  n.width = config.decoder_hidden;
  // The separate limits are not enough: 4 bands of 64 x 64 pixels give exactly 16384 outputs and
  // pass, 5 bands give 20480 and are refused.
  const std::int64_t outputs = std::int64_t{config.n_bands} * config.block_h * config.block_w;
  if (outputs > ConfigLimits::kMaxOutputs) {
    bad("n_bands", "times the block pixels gives " + std::to_string(outputs) + " outputs, more than " +
                       std::to_string(ConfigLimits::kMaxOutputs));
  }
  n.output_dim = static_cast<int>(outputs);
  const int n_linear = config.n_hidden_layers + 1;
  // With width 16 and 20 outputs, for example, rows 16 to 19 would fall outside the block.
  if (n_linear == 1 && n.output_dim > n.width) {
    // The padded layout stores a lone layer in a width x pad16(in) block.
    throw core::ValueError("a decoder without hidden layers cannot have more outputs (" +
                           std::to_string(n.output_dim) + ") than decoder_hidden (" + std::to_string(n.width) + ")");
  }
  std::int64_t offset = n.decoder_offset;
  // Blocks are laid end to end, so each offset is the end of the block before. With 20 input
  // features padded to 32, width 64, one hidden layer and 3 outputs, the blocks are 64 x 32 = 2048
  // and 16 x 64 = 1024 values, and decoder_params is 3072.
  for (int i = 0; i < n_linear; ++i) {
    LayerShape s;
    const bool first = i == 0, last = i == n_linear - 1;
    s.in = first ? n.padded_in_dim : n.width;
    s.out = last ? n.output_dim : n.width;
    // Tested before last, so a lone layer, which is both, gets width rows; the output check above
    // relies on this.
    if (first) {
      s.rows = n.width;
      s.cols = n.padded_in_dim;
    } else if (last) {
      s.rows = pad16(n.output_dim);
      s.cols = n.width;
    } else {
      s.rows = n.width;
      s.cols = n.width;
    }
    s.offset = offset;
    offset += std::int64_t{s.rows} * s.cols;
    n.layers.push_back(s);
  }
  n.decoder_params = offset - n.decoder_offset;
  n.weight_count = offset;
  if (n.weight_count > ConfigLimits::kMaxWeights) {
    throw core::ValueError("model_config describes " + std::to_string(n.weight_count) +
                           " weights, more than the engine's limit of " + std::to_string(ConfigLimits::kMaxWeights));
  }
  return n;
}

namespace {

// The largest level scale decides, since |x| is at most 1. The first loop steps down until the
// product is finite, the second steps up while the next float32 still gives a finite one, so the
// result is the exact edge. For s = 2 it is half of kMax.
float finite_scale_bound(const GridLayout& temporal) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // Stays 0 when there are no levels; the early return keeps that zero out of the division.
  float s = 0.0f;
  for (const GridLevel& lv : temporal.levels) s = std::max(s, lv.scale);
  if (s <= 1.0f) return kMax;  // x * spatial_scale * s never exceeds a finite spatial_scale
  // The quotient in double is within an ulp of the bound; step to it in float32.
  float c = static_cast<float>(static_cast<double>(kMax) / s);
  while (!std::isfinite(c * s)) c = std::nextafter(c, 0.0f);
  while (std::isfinite(std::nextafter(c, kMax) * s)) c = std::nextafter(c, kMax);
  return c;
}

}  // namespace

float largest_finite_spatial_scale(const NetworkLayout& layout) { return finite_scale_bound(layout.temporal); }

std::optional<float> largest_finite_spatial_scale(const Json& config) {
  core::require_object(config, "model_config");
  // Tested before the t_ keys are read, since they may be absent here. The overload taking a
  // layout returns the largest float32 in this case, not nullopt.
  if (const Json* dt = core::find(config, "disable_temporal"); dt != nullptr && core::truthy(*dt)) return std::nullopt;
  return finite_scale_bound(grid_of(read_grid(config, "t"), 3, "t"));
}

std::int64_t grid_weight_count(const Json& config, std::string_view prefix_view, int dimensions) {
  const std::string prefix(prefix_view);
  const std::int64_t levels = core::to_int(core::require(config, prefix + "_n_levels"));
  const std::int64_t features = core::to_int(core::require(config, prefix + "_features_per_level"));
  const std::int64_t log2_hash = core::to_int(core::require(config, prefix + "_hash_size"));
  if (log2_hash < 0) throw core::ValueError("negative shift count");
  if (log2_hash > 62) throw core::ValueError(prefix + "_hash_size is too large");
  const std::int64_t base = core::to_int(core::require(config, prefix + "_base_resolution"));
  // Rounded through float32 as read_grid does, so both hand make_grid_layout the same scale.
  const double scale = static_cast<float>(core::to_float(core::require(config, prefix + "_per_level_scale")));
  // Placed after the reads, so a missing key is an error even when there are no levels to count.
  if (levels <= 0) return 0;
  if (levels > 4096) throw core::ValueError(prefix + "_n_levels is too large");
  // Built with one feature per level; the real count multiplies the table sizes below and so is
  // never narrowed to int.
  const GridLayout g = make_grid_layout(dimensions, static_cast<int>(levels), 1, static_cast<int>(log2_hash),
                                        static_cast<double>(base), scale);
  std::int64_t total = 0;
  for (const GridLevel& lv : g.levels) total += lv.table_size * features;
  return total;
}

}  // namespace qorv::engine
