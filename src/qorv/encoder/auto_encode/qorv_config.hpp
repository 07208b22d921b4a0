// QORVConfig: one encoding configuration, read from the nested mapping the
// planner exports ("project", "paths", "data", "train", "output", "tiled")
// or from the hand-written template shape ("training", "paths" ->
// "input_folder"), from a dict or a YAML file. Every entry is checked for
// its kind on reading, unknown keys are refused (a typo must not silently
// fall back to a default), and to_dict() writes the exported shape back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/json.hpp"

namespace qorv::encoder {

// The model and training settings that travel to the chunk workers in
// params_override, in this order.
inline constexpr std::array<std::string_view, 43> _TILED_PARAM_KEYS = {
    "xy_hash_size",          "xy_base_resolution",   "xy_n_levels",           "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size",          "t_base_resolution",     "t_n_levels",
    "t_per_level_scale",     "t_features_per_level", "spatial_scale",         "decoder_hidden",
    "n_hidden_layers",       "enable_deformation",   "disable_temporal",      "quantization_bit",
    "epochs",                "lr",                   "train_loss_type",       "use_log",
    "force_zero_training",   "train_dtype",          "train_mode",            "early_stop",
    "early_stop_patience",   "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
    "importance_sampling",   "imp_alpha",            "imp_warmup_frac",       "imp_refresh_epochs",
    "temporal_mode",         "code_hash_size",       "code_base_resolution",  "code_n_levels",
    "code_per_level_scale",  "code_features_per_level", "t1d_hash_size",      "t1d_base_resolution",
    "t1d_n_levels",          "t1d_per_level_scale",  "t1d_features_per_level"};

struct QORVConfig {
  // project
  std::string project_name = "auto";
  std::string description;
  // paths
  std::string input_folder;
  std::string output_model;
  // data
  std::optional<std::string> dataset_mode;
  std::optional<std::int64_t> n_bands;
  core::Json data_scale = nullptr;         // a number, one per band, or null
  core::Json input_valid_range = nullptr;  // [low, high] or null
  bool input_p99_removal = false;
  std::optional<std::string> global_start_date;  // ISO date text
  std::optional<std::string> global_end_date;
  core::Json layout = nullptr;  // a mapping or null
  std::optional<std::string> tile_name;
  // tiled
  bool tiled_enabled = false;
  std::int64_t xy_tile_size = -1;
  std::int64_t t_tile_size = -1;
  std::int64_t tile_overlap = 0;
  std::int64_t t_tile_overlap = 0;
  std::optional<std::vector<std::vector<std::int64_t>>> only_tiles;
  bool prefetch_chunks = true;
  // train (the settings outside params)
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  std::int64_t cords_norm_mode = 3;
  std::optional<double> lr_hash;
  std::optional<std::int64_t> batch_size;
  // output
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  std::string out_dtype = "float32";
  bool bake_preview = true;
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;  // one value or one per band
  // The entries of _TILED_PARAM_KEYS other than quantization_bit that are
  // set (the training mode under "train_mode"); a missing key is unset.
  core::Json params = core::Json::object();
  // Entries other tools read and this one carries along unchanged
  // (such as "ref_t_for_deformation").
  core::Json extras = core::Json::object();

  // ValueError naming the entry ("train.epochs must be an integer, got
  // 'abc'", "unknown configuration key 'train.epohcs'").
  static QORVConfig from_dict(const core::Json& d);
  static QORVConfig from_yaml(const std::filesystem::path& path);
  // The exported shape: project, paths, data, train, output, tiled.
  core::Json to_dict() const;
  // `held_lock`: the file's lock, when the caller took it before its work.
  void save_yaml(const std::filesystem::path& path, const core::WriterLock* held_lock = nullptr) const;

  friend bool operator==(const QORVConfig&, const QORVConfig&) = default;
};

}  // namespace qorv::encoder
