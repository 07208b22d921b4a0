// Model configuration against stored weight sizes.
#include "qorv/reader/model_checks.hpp"
#include "qorv/reader/weight_decoding.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::reader {

namespace {

using core::Json;
using Wide = __int128;

// Keys with a default: absent, or the value that gives the native layout.
bool is_text(const Json& config, const char* key, std::string_view want) {
  // A key that holds a number, list or object does not match, so a configuration with such a value
  // is treated as having another layout.
  const Json* v = core::find(config, key);
  return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>() == want);
}

// Decides whether the size arithmetic in expected_weight_payload applies at all. With no keys set,
// the answer is yes: a missing type, temporal_mode or enable_deformation counts as the native
// choice.
bool has_native_layout(const Json& config) {
  if (!config.is_object() || !is_text(config, "type", "HashField") || !is_text(config, "temporal_mode", "hash3d")) {
    return false;
  }
  // Truthiness is tested rather than presence, so an explicit false or 0 still counts as native.
  const Json* deform = core::find(config, "enable_deformation");
  return deform == nullptr || !core::truthy(*deform);
}

// How the stored payload is cut into integer and float16 values. The defaults describe one run of
// float16 values covering the whole weight vector, which is also what a record without a mode
// means.
struct StoredMode {
  bool per_tensor = false;   // "sizes" list the integer parts
  bool f16_decoder = false;  // the decoder follows them as float16
  int width = 2;             // bytes of one stored integer or float16
};

// Maps the mode name to its storage form. The result is empty for a mode that is not a string or
// not listed here, and the caller then skips the size checks instead of throwing.
std::optional<StoredMode> stored_mode_of(const Json& q_info) {
  const Json* m = core::find(q_info, "mode");
  if (m == nullptr) return StoredMode{};
  if (!m->is_string()) return std::nullopt;
  const std::string& s = m->get_ref<const std::string&>();
  if (s == "float16") return StoredMode{};
  // Taken from the prefix before the full name is matched. An unlisted name starting with int8
  // gets a width here too, but it is never used because the function ends in nullopt.
  const int width = s.starts_with("int8") ? 1 : 2;
  if (s == "int8_per_tensor_f16dec" || s == "int16_per_tensor_f16dec") return StoredMode{true, true, width};
  if (s == "int8_per_tensor" || s == "int16_per_tensor") return StoredMode{true, false, width};
  if (s == "int8" || s == "int16") return StoredMode{false, false, width};
  return std::nullopt;
}

// The grid a named stored part holds, by the names the weight export gives.
std::optional<std::int64_t> grid_values(const engine::NetworkLayout& layout, const Json& components, std::size_t i,
                                        std::string& name) {
  // Components and sizes are parallel lists, so entry i names the part whose count is sizes[i]. A
  // short list or a non-string entry leaves the part unnamed and gives no expected count.
  if (!components.is_array() || i >= components.size() || !components[i].is_string()) return std::nullopt;
  name = components[i].get<std::string>();
  if (name == "spatial") return layout.spatial.total_params;
  // The stored name phenology stands for the temporal grid. A part with any other name gets no
  // check of its own here.
  if (name == "phenology") return layout.temporal.total_params;
  return std::nullopt;
}

// Values of the integer parts, each checked against its grid.
Wide per_tensor_values(const engine::NetworkLayout& layout, const Json& q_info) {
  // Sums the counts in the sizes list. Named grids are compared one by one so that the error can
  // point at the configuration keys behind the mismatch; the remaining parts only enter the total,
  // which expected_weight_payload compares with the weight count.
  const Json& sizes = quantization_member(q_info, "sizes");
  if (!sizes.is_array()) throw core::TypeError("quantization_info sizes must be a list");
  const Json* components = core::find(q_info, "components");
  Wide total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::int64_t n = core::to_int(sizes[i]);
    std::string name;
    const auto want = components ? grid_values(layout, *components, i, name) : std::nullopt;
    if (want && n != *want) {
      const char* prefix = name == "spatial" ? "xy" : "t";
      throw core::ValueError(fmt::format(
          "model_config {0}_hash_size, {0}_n_levels, {0}_features_per_level, {0}_base_resolution and "
          "{0}_per_level_scale give the {1} grid {2} values, but quantization_info sizes[{3}] stores {4}",
          prefix, name, *want, i, n));
    }
    // The sum is kept in 128 bits because each count is a 64-bit number from the file, and adding
    // a few large ones could wrap a 64-bit total round to a plausible value.
    total += n;
  }
  return total;
}

// A size key and the widest range a decoder reads it in. The network reads
// more bands and larger blocks than the engine, which holds them to its own
// bounds when it is the one reading.
struct DecodedSize {
  std::string key;
  std::int64_t lo = 0, hi = 0;
};

// The four sizes share their suffixes across all grids, so a prefix such as xy yields
// xy_hash_size, xy_base_resolution, xy_n_levels and xy_features_per_level. Levels may be 0, while
// resolution and features must be at least 1.
void add_grid_sizes(std::vector<DecodedSize>& out, const std::string& prefix) {
  using L = engine::ConfigLimits;
  out.push_back({prefix + "_hash_size", 0, L::kMaxLog2Hash});
  out.push_back({prefix + "_base_resolution", 1, L::kMaxBaseResolution});
  out.push_back({prefix + "_n_levels", 0, L::kMaxLevels});
  out.push_back({prefix + "_features_per_level", 1, L::kMaxFeatures});
}

// The sizes of `config` some decoder reads: the spatial grid, the temporal
// grid its mode builds (none when disabled), the decoder and the bands.
std::vector<DecodedSize> decoded_sizes(const Json& config) {
  using L = engine::ConfigLimits;
  std::vector<DecodedSize> out{{"n_bands", 1, L::kMaxOutputs},
                             {"n_output_dims", 1, L::kMaxOutputs},
                             {"decoder_hidden", 1, L::kMaxHidden},
                             {"n_hidden_layers", 0, L::kMaxHiddenLayers}};
  add_grid_sizes(out, "xy");
  const Json* disabled = core::find(config, "disable_temporal");
  // A disabled temporal grid adds no keys, so leftover t sizes in such a configuration are not
  // held to any range.
  if (disabled != nullptr && core::truthy(*disabled)) return out;
  const Json* mode = core::find(config, "temporal_mode");
  // The latent mode is described by two grids, code and t1d, in place of the single t grid. Any
  // other mode, or none, is checked by the t keys.
  if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "latent") {
    add_grid_sizes(out, "code");
    add_grid_sizes(out, "t1d");
  } else {
    add_grid_sizes(out, "t");
  }
  return out;
}

// Turns the ValueError of the engine's range check into a message, so callers can choose between
// reporting and throwing. Values that are not numbers yield no problem here.
std::optional<std::string> decoded_size_problem(const Json& stored, const std::string& key, std::int64_t lo,
                                        std::int64_t hi) {
  if (!stored.is_number()) return std::nullopt;
  try {
    engine::stored_model_size(stored, key, lo, hi);
  } catch (const core::ValueError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

// Reports the first size out of range, in the order decoded_sizes lists them, and looks at
// block_size last.
std::optional<std::string> model_sizes_problem(const Json& model_config) {
  if (!model_config.is_object()) return std::nullopt;
  for (const DecodedSize& r : decoded_sizes(model_config)) {
    const Json* v = core::find(model_config, r.key);
    if (v == nullptr) continue;
    if (auto problem = decoded_size_problem(*v, r.key, r.lo, r.hi)) return problem;
  }
  const Json* block = core::find(model_config, "block_size");
  if (block == nullptr || !block->is_array()) return std::nullopt;
  // Just the first two entries are looked at, the sides of the block. A shorter list is checked as
  // far as it goes.
  for (std::size_t i = 0; i < block->size() && i < 2; ++i) {
    auto problem = decoded_size_problem((*block)[i], fmt::format("block_size[{}]", i), 1, engine::ConfigLimits::kMaxOutputs);
    if (problem) return problem;
  }
  return std::nullopt;
}

// The order matters for the message: a size out of range is reported before the scale limit, which
// is itself worked out from the grid sizes.
std::optional<std::string> loaded_model_problem(const Json& model_config) {
  if (auto problem = model_sizes_problem(model_config)) return problem;
  return spatial_scale_problem(model_config);
}

std::optional<std::size_t> expected_weight_payload(const Json& model_config, const Json& q_info,
                                                   std::optional<std::int64_t> n_bands) {
  if (!has_native_layout(model_config) || !q_info.is_object()) return std::nullopt;
  const auto mode = stored_mode_of(q_info);
  if (!mode) return std::nullopt;
  // The layout is computed from the configuration alone, and a failure there ends the check
  // without an error.
  engine::NetworkLayout layout;
  try {
    layout = engine::make_network_layout(engine::parse_model_config(model_config));
  } catch (const std::exception&) {
    return std::nullopt;  // the engine refuses this configuration with its own words
  }
  // Compared before the stored sizes, because a wrong band count also changes the decoder size and
  // would otherwise surface as a less direct decoder mismatch.
  if (n_bands && layout.config.n_bands != *n_bands) {
    throw core::ValueError(fmt::format("model_config n_bands {} does not match the container's {} bands",
                                       layout.config.n_bands, *n_bands));
  }
  const Wide weights = layout.weight_count;
  // With a single run the length follows from the weight count: 1000 weights take 1000 bytes as
  // int8 and 2000 as int16 or float16.
  if (!mode->per_tensor) return static_cast<std::size_t>(weights * mode->width);

  const Wide ints = per_tensor_values(layout, q_info);
  Wide floats = 0;
  // The float16 decoder has its own count outside the sizes list. In the other per-tensor modes
  // floats stays 0, so the sizes list has to account for every weight, the decoder's included.
  if (mode->f16_decoder) {
    const std::int64_t decoder = core::to_int(quantization_member(q_info, "decoder_size"));
    if (decoder != layout.decoder_params) {
      throw core::ValueError(fmt::format(
          "model_config decoder_hidden, n_hidden_layers, n_bands and block_size give the decoder {} values, but "
          "quantization_info decoder_size stores {}",
          layout.decoder_params, decoder));
    }
    floats = decoder;
  }
  // Catches what the checks by name cannot, such as an unnamed part of the wrong length or a part
  // left out of the list.
  if (ints + floats != weights) {
    throw core::ValueError(fmt::format("model_config describes {} weights, but quantization_info sizes store {}",
                                       layout.weight_count, ints + floats));
  }
  // For example, int8 grids of 1000 values with a float16 decoder of 200 give 1000 * 1 + 200 * 2 =
  // 1400 bytes.
  return static_cast<std::size_t>(ints * mode->width + floats * 2);
}

std::optional<std::string> spatial_scale_problem(const Json& model_config) {
  const Json* v = model_config.is_object() ? core::find(model_config, "spatial_scale") : nullptr;
  if (v == nullptr) return std::nullopt;
  std::optional<float> limit;
  float scale = 0.0f;
  try {
    // Narrowed to float before the comparison, since the limit is a single precision value and the
    // positions it protects are computed in that precision.
    scale = static_cast<float>(core::to_float(*v));
    limit = engine::largest_finite_spatial_scale(model_config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A scale equal to the limit is accepted, and no limit means there is nothing to compare.
  if (!limit || !(scale > *limit)) return std::nullopt;
  return fmt::format(
      "model_config.spatial_scale {} is beyond {}, the largest at which the temporal grid's positions stay finite "
      "in single precision (past it the field decodes to NaN); give a smaller spatial_scale",
      core::dumps(*v), core::float_repr(*limit));
}

}  // namespace qorv::reader
