// Shared network settings (see hash_field_settings.hpp).
#include "qorv/models/hash_field_settings.hpp"

#include <limits>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::models {

// Converts network settings to and from JSON. The two directions are not mirror images: the record
// written here leaves out the deformation settings and the optional code and t1d grids, while the
// reader accepts them, so a round trip through the record resets them to their defaults. The
// reader requires the core sizes, fills in defaults for the rest and leaves most range checks to
// the code that builds the layers.
core::Json config_params(const HashFieldSettings& s) {
  core::Json j = core::Json::object();
  j["n_output_dims"] = s.n_output_dims;
  j["n_bands"] = s.n_output_dims;
  j["block_size"] = core::Json::array({s.block_size[0], s.block_size[1]});
  j["block_pixels"] = s.block_pixels();
  // Derived from the bands and the block: 4 bands with a 2x2 block give 16 outputs. The reader
  // ignores this key and block_pixels, and the settings compute both again.
  j["decoder_output_dim"] = s.decoder_output_dim();
  j["xy_hash_size"] = s.xy_hash_size;
  j["xy_base_resolution"] = s.xy_base_resolution;
  j["xy_n_levels"] = s.xy_n_levels;
  j["xy_per_level_scale"] = s.xy_per_level_scale;
  j["xy_features_per_level"] = s.xy_features_per_level;
  j["t_hash_size"] = s.t_hash_size;
  j["t_base_resolution"] = s.t_base_resolution;
  j["t_n_levels"] = s.t_n_levels;
  j["t_per_level_scale"] = s.t_per_level_scale;
  j["t_features_per_level"] = s.t_features_per_level;
  j["spatial_scale"] = s.spatial_scale;
  j["decoder_hidden"] = s.decoder_hidden;
  j["n_hidden_layers"] = s.n_hidden_layers;
  j["spatial_dims"] = s.spatial_dims;
  j["disable_temporal"] = s.disable_temporal;
  j["temporal_mode"] = s.temporal_mode;
  return j;
}

namespace {
// A size as stored, never narrowed: a value past an int is refused here
// rather than read as its low bits; the network's layers bound the rest.
int stored_int(const core::Json& v, const std::string& key) {
  // With a 32-bit int, a stored 4294967297 would otherwise become 1 and pass as a valid size.
  return static_cast<int>(
      engine::stored_model_size(v, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
int int_of(const core::Json& c, const std::string& key) { return stored_int(core::require(c, key), key); }
double num_of(const core::Json& c, const char* key) { return core::to_float(core::require(c, key)); }
template <typename T>
void optional_of(const core::Json& c, const char* key, std::optional<T>& out) {
  // A missing key and a stored null both leave the optional empty, which keeps "not given"
  // distinct from zero.
  const core::Json* v = core::find(c, key);
  if (v == nullptr || v->is_null()) return;
  if constexpr (std::is_same_v<T, int>) {
    out = int_of(c, key);
  } else {
    out = core::to_float(*v);
  }
}
}  // namespace

HashFieldSettings settings_from_model_config(const core::Json& c) {
  core::require_object(c, "model_config");
  HashFieldSettings s;
  // "n_bands" wins when both keys are present, and "n_output_dims" is then not read at all.
  s.n_output_dims = core::find(c, "n_bands") != nullptr ? int_of(c, "n_bands") : int_of(c, "n_output_dims");
  s.xy_hash_size = int_of(c, "xy_hash_size");
  s.xy_base_resolution = num_of(c, "xy_base_resolution");
  s.xy_n_levels = int_of(c, "xy_n_levels");
  s.xy_per_level_scale = num_of(c, "xy_per_level_scale");
  s.xy_features_per_level = int_of(c, "xy_features_per_level");
  if (const core::Json* v = core::find(c, "disable_temporal")) s.disable_temporal = core::truthy(*v);
  if (const core::Json* v = core::find(c, "temporal_mode")) s.temporal_mode = core::to_text(*v);
  // Depends on the two temporal keys, so they must be read first.
  const bool needs_t = !s.disable_temporal && s.temporal_mode != "latent";
  // A configuration without the temporal part may omit the time grid, whose fields then stay 0.
  // Once "t_hash_size" is present, though, the other four keys are required too, even if the mode
  // does not need them.
  if (needs_t || core::find(c, "t_hash_size") != nullptr) {
    s.t_hash_size = int_of(c, "t_hash_size");
    s.t_base_resolution = num_of(c, "t_base_resolution");
    s.t_n_levels = int_of(c, "t_n_levels");
    s.t_per_level_scale = num_of(c, "t_per_level_scale");
    s.t_features_per_level = int_of(c, "t_features_per_level");
  }
  // The struct starts this field at 0, so the fallback of 1.0 has to be set here.
  s.spatial_scale = core::find(c, "spatial_scale") != nullptr ? num_of(c, "spatial_scale") : 1.0;
  s.decoder_hidden = int_of(c, "decoder_hidden");
  s.n_hidden_layers = int_of(c, "n_hidden_layers");
  if (core::find(c, "spatial_dims") != nullptr) s.spatial_dims = int_of(c, "spatial_dims");
  if (const core::Json* v = core::find(c, "enable_deformation")) s.enable_deformation = core::truthy(*v);
  if (const core::Json* v = core::find(c, "ref_t_for_deformation")) s.ref_t_for_deformation = core::to_float(*v);
  // Null counts as missing and keeps the 1x1 block. Entries after the second are ignored.
  if (const core::Json* v = core::find(c, "block_size"); v != nullptr && !v->is_null()) {
    if (!v->is_array() || v->size() < 2) throw core::ValueError("block_size must hold two integers");
    s.block_size = {stored_int((*v)[0], "block_size[0]"), stored_int((*v)[1], "block_size[1]")};
  }
  // These ten keys are read in every temporal mode, and a missing one raises no error here, even
  // when the mode is "latent".
  optional_of(c, "code_hash_size", s.code_hash_size);
  optional_of(c, "code_base_resolution", s.code_base_resolution);
  optional_of(c, "code_n_levels", s.code_n_levels);
  optional_of(c, "code_per_level_scale", s.code_per_level_scale);
  optional_of(c, "code_features_per_level", s.code_features_per_level);
  optional_of(c, "t1d_hash_size", s.t1d_hash_size);
  optional_of(c, "t1d_base_resolution", s.t1d_base_resolution);
  optional_of(c, "t1d_n_levels", s.t1d_n_levels);
  optional_of(c, "t1d_per_level_scale", s.t1d_per_level_scale);
  optional_of(c, "t1d_features_per_level", s.t1d_features_per_level);
  return s;
}

}  // namespace qorv::models
