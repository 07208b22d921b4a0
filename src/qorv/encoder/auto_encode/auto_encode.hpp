// The public encoding entry points over a configuration: estimate_config
// probes an input and plans a QORVConfig (printing the plan's report),
// compress runs the tiled encoder from a configuration record or YAML file,
// and auto_encode chains both (or stops after planning on a dry run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"

namespace qorv::encoder {

// An integer n -> (n, n); a list of one or two integers -> a pair; null ->
// nullopt. ValueError "block_size must be an int or a 1-2 element sequence"
// for other lengths, and for sides the reader of `train_mode` (absent: the
// default mode) cannot decode (check_block_size).
std::optional<std::pair<std::int64_t, std::int64_t>> _normalize_block_size(
    const core::Json& block_size, const std::optional<std::string>& train_mode = std::nullopt);

// The configured layout; for the Sylvane modes without one the built-in
// two-variable LAI/FPAR layout of data.tile_name; otherwise null.
core::Json _resolve_compound_layout(const QORVConfig& cfg);

// The arguments compress hands to the tiled encoder, as the configuration
// determines them.
struct EncodeTiledCall {
  std::string input_path;
  std::string output_path;
  std::int64_t xy_tile_size = -1;
  std::int64_t t_tile_size = -1;
  std::int64_t overlap = 0;
  std::int64_t t_overlap = 0;
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  core::Json params_override = core::Json::object();
  std::optional<std::vector<std::vector<std::int64_t>>> only_tiles;
  std::int64_t quantization_bit = 8;
  std::string mask_mode;
  bool save_residuals = false;
  core::Json residual_threshold;
  std::int64_t cords_norm_mode = 3;
  core::Json data_scale;
  core::Json valid_range;
  std::optional<std::string> global_start_date;
  std::optional<std::string> global_end_date;
  std::optional<std::string> dataset_mode{};
  core::Json layout;
  bool bake_preview = true;
  bool prefetch_chunks = true;
  std::optional<std::int64_t> n_bands;  // the band count the plan was made for
};

EncodeTiledCall compress_arguments(const QORVConfig& cfg);

struct EstimateConfigOptions {
  std::optional<double> gpu_mem_gb;
  std::optional<std::string> dataset_mode{};
  core::Json layout = nullptr;
  std::optional<std::int64_t> xy_tile_size;
  std::optional<std::int64_t> t_tile_size;
  core::Json block_size = nullptr;  // an integer or a list of one or two
  // Planned settings the caller fixes (an object under the plan's key names,
  // such as "epochs" or "save_residuals"): they replace the planned values
  // before the report is printed, so the report shows what will run.
  core::Json params_override = nullptr;
  // The train mode the plan is for and the configuration runs in (its
  // block sides are checked against that mode's reader); absent: the
  // default mode.
  std::optional<std::string> train_mode{};
  // The configuration file the caller writes from the plan: refused, as the
  // container is, when it is one of the files the plan reads.
  std::optional<std::filesystem::path> save_config{};
};

// The container an encoding of `input_path` writes when no output is
// named: a file a/b.tif encodes to a/b.qorv, a folder a/b to a/b/b.qorv
// (absolute, the input's links followed).
std::filesystem::path default_output_path(const std::filesystem::path& input_path);

// A configuration file written for an encoding into `container` is none of
// the files that encoding makes (the container, its lock, the staging
// folder's record and lock): the run would replace it. ValueError in the
// words of core::check_output_not_input.
void check_config_beside_run(const std::filesystem::path& config, const std::filesystem::path& container);

// Probes `input_path`, plans it, prints the plan's report and returns the
// configuration. An output (`output_path`, `save_config`) that is one of the
// files the probe found the run reads (the input, its frames, an array
// folder's "metadata.json") is refused before the plan, by any name or link. Without an output path a file a/b.tif encodes to a/b.qorv
// and a folder a/b to a/b/b.qorv.
QORVConfig estimate_config(const std::filesystem::path& input_path,
                           const std::optional<std::filesystem::path>& output_path = std::nullopt,
                           const EstimateConfigOptions& options = {});

// Encodes with the tiled encoder and returns the container's path.
std::string compress(const QORVConfig& cfg);
std::string compress(const std::filesystem::path& yaml_path);

struct AutoEncodeOptions {
  std::optional<double> gpu_mem_gb;
  bool dry_run = false;
  std::optional<std::int64_t> xy_tile_size;
  std::optional<std::int64_t> t_tile_size;
  core::Json block_size = nullptr;
};

// nullopt on a dry run (after "\n(dry-run: not training)" is printed).
std::optional<std::string> auto_encode(const std::filesystem::path& input_path,
                                       const std::optional<std::filesystem::path>& output_path = std::nullopt,
                                       const AutoEncodeOptions& options = {});

}  // namespace qorv::encoder
