// The engine's reading of a model configuration ("Native V1": a 2-D spatial
// grid on (x, y), a 3-D temporal grid on (x s, y s, t), features
// concatenated, padded with ones to a multiple of 16, a bias-free ReLU MLP)
// and the flat weight layout derived from it. Configurations come from files,
// so every size is checked against fixed bounds before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/engine/grid_layout.hpp"

namespace qorv::engine {

// Bounds of what the engine accepts (inclusive).
struct ConfigLimits {
  static constexpr int kMaxLog2Hash = 26;
  static constexpr int kMaxLevels = 32;
  static constexpr int kMaxFeatures = 16;
  static constexpr std::int64_t kMaxBaseResolution = 1 << 20;
  static constexpr std::int64_t kMaxResolution = 1 << 24;
  static constexpr double kMaxPerLevelScale = 16.0;
  static constexpr int kMaxHidden = 1024;
  static constexpr int kMaxHiddenLayers = 16;
  static constexpr int kMaxBlockSide = 64;
  static constexpr int kMaxBands = 4096;
  static constexpr std::int64_t kMaxOutputs = 16384;
  static constexpr std::int64_t kMaxWeights = std::int64_t{1} << 28;
};

// Whether the engine decodes blocks of bh x bw pixels: each side in
// [1, kMaxBlockSide]. What the engine reads, the native writers check with.
constexpr bool decodes_block(std::int64_t bh, std::int64_t bw) {
  return bh >= 1 && bh <= ConfigLimits::kMaxBlockSide && bw >= 1 && bw <= ConfigLimits::kMaxBlockSide;
}

struct GridParams {
  int log2_hash = 0;
  int base_resolution = 0;  // integer part of the configured value
  int n_levels = 0;
  float per_level_scale = 0;  // nearest float32
  int features = 0;
};

struct ModelConfig {
  int n_bands = 0;
  int block_h = 1, block_w = 1;
  GridParams xy, t;
  float spatial_scale = 1.0f;
  int decoder_hidden = 0;
  int n_hidden_layers = 0;
  bool disable_temporal = false;
};

// Reads the keys the engine needs: "n_bands" (else "n_output_dims"),
// "block_size" (default [1, 1]), the five "xy_" and (unless
// "disable_temporal") five "t_" grid keys, "spatial_scale" (default 1),
// "decoder_hidden", "n_hidden_layers". Integers truncate like the rest of the
// system; a missing key is KeyError; a value out of bounds is ValueError
// naming the key.
ModelConfig parse_model_config(const core::Json& config);

// A size or count of a model configuration ("xy_hash_size", "n_bands", ...)
// as stored, held to [lo, hi] at the width it was written in, before it is
// narrowed to anything: 2^32 + 16 is not 16. ValueError "model_config
// xy_hash_size = 4294967312 is outside [0, 26]" (a number past any integer
// width reads the same), KeyError when missing. Every reader of a model's
// sizes, the engine's and the network's, takes them through it.
std::int64_t model_size(const core::Json& config, const std::string& key, std::int64_t lo, std::int64_t hi);
// The same rule for a stored value named `key` ("block_size[0]").
std::int64_t stored_model_size(const core::Json& stored, const std::string& key, std::int64_t lo, std::int64_t hi);
ModelConfig parse_model_config_json(std::string_view json_text);

inline int pad16(int x) { return (x + 15) / 16 * 16; }

// One linear layer of the decoder: an out x in matrix stored top-left in a
// rows x cols row-major block of the flat vector.
struct LayerShape {
  int out = 0, in = 0;
  int rows = 0, cols = 0;
  std::int64_t offset = 0;  // first value of the block in the flat vector
};

// The model's flat weight layout: spatial grid | temporal grid | decoder.
struct NetworkLayout {
  ModelConfig config;
  GridLayout spatial;
  GridLayout temporal;  // n_levels 0 when disable_temporal
  std::int64_t spatial_offset = 0;
  std::int64_t temporal_offset = 0;
  std::int64_t decoder_offset = 0;
  int decoder_in_dim = 0;  // spatial + temporal features
  int padded_in_dim = 0;   // pad16(decoder_in_dim)
  int width = 0;           // decoder_hidden
  int output_dim = 0;      // n_bands * block_h * block_w
  std::vector<LayerShape> layers;
  std::int64_t decoder_params = 0;
  std::int64_t weight_count = 0;

  // Values of the grids (spatial and temporal) at the front of the vector.
  std::int64_t grid_params() const { return decoder_offset; }
};

// Builds the layout; ValueError when it exceeds the bounds (including a
// decoder without hidden layers whose output count exceeds the hidden width,
// which the padded layout cannot hold).
NetworkLayout make_network_layout(const ModelConfig& config);

// The largest spatial_scale at which the temporal grid keeps every position
// finite: x * spatial_scale * level scale, each product rounded to float32,
// for every coordinate x in [-1, 1] on every 3-D level. Past it a position
// is infinite, its interpolation weights NaN in either engine, and the
// field decodes to NaN wherever x is not 0. The largest float32 when no
// level scale exceeds 1 (or there is no temporal grid).
float largest_finite_spatial_scale(const NetworkLayout& layout);

// The same bound of a configuration, its temporal grid read from the "t_"
// keys as the layout reads them; nullopt when it has no temporal grid.
// ValueError, as parse_model_config gives it, for keys past the engine's
// bounds.
std::optional<float> largest_finite_spatial_scale(const core::Json& config);

// The size rule of one grid as the weight export computes it from a
// configuration: keys prefix + "_n_levels", "_features_per_level",
// "_hash_size", "_base_resolution", "_per_level_scale" read in that order.
std::int64_t grid_weight_count(const core::Json& config, std::string_view prefix, int dimensions);

}  // namespace qorv::engine
