// estimate_config, the argument mapping of compress, auto_encode and the
// block-size and compound-layout rules they share.
#include "qorv/encoder/auto_encode/auto_encode.hpp"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/encoder/auto_encode/compound_probe.hpp"
#include "qorv/encoder/planner/input_probe.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/tiled/staging.hpp"

namespace qorv::encoder {

using core::Json;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// An array folder (what `convert_tif_folder_to_npy` writes): its
// "metadata.json" beside no GeoTIFF. A GeoTIFF folder that also holds a
// "metadata.json" stays a GeoTIFF folder.
bool is_array_folder(const fs::path& input) {
  std::error_code ec;
  // A metadata.json that is no regular file still marks the folder, so its
  // reader refuses it by name.
  if (!fs::is_directory(input, ec) || !core::is_file_entry(input / "metadata.json")) return false;
  for (const auto& entry : fs::directory_iterator(input, ec)) {
    const std::string suffix = lower(entry.path().extension().string());
    if (suffix == ".tif" || suffix == ".tiff") return false;
  }
  return !ec;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> _normalize_block_size(const Json& block_size,
                                                                           const std::optional<std::string>& train_mode) {
  if (block_size.is_null()) return std::nullopt;
  std::pair<std::int64_t, std::int64_t> pair;
  if (block_size.is_number_integer()) {
    pair = {block_size.get<std::int64_t>(), block_size.get<std::int64_t>()};
  } else if (block_size.is_array() || block_size.is_string()) {
    // Every element is converted first, then the count is checked.
    std::vector<std::int64_t> v;
    for (const auto& x : core::list_copy(block_size)) v.push_back(core::to_int(x));
    if (v.size() != 1 && v.size() != 2) {
      throw core::ValueError("block_size must be an int or a 1-2 element sequence");
    }
    pair = {v.front(), v.back()};
  } else {
    throw core::TypeError(fmt::format("'{}' object is not iterable", core::py_type_name(block_size)));
  }
  check_block_size(pair.first, pair.second, train_mode);
  return pair;
}

Json _resolve_compound_layout(const QORVConfig& cfg) {
  if (!cfg.layout.is_null()) return cfg.layout;
  const std::string mode = cfg.dataset_mode ? lower(*cfg.dataset_mode) : "none";
  if (mode != "sylvane_lai_fpar" && mode != "sylvane") return nullptr;
  if (!cfg.tile_name || cfg.tile_name->empty()) {
    throw core::ValueError(fmt::format("dataset_mode={} requires data.tile_name or data.layout",
                                       core::repr_prefix(*cfg.dataset_mode)));
  }
  double lai = 1.0, fpar = 1.0;
  if (cfg.data_scale.is_array()) {
    if (cfg.data_scale.size() < 2) throw core::ValueError("Sylvane data_scale requires [LAI scale, FPAR scale]");
    lai = core::to_float(cfg.data_scale[0]);
    fpar = core::to_float(cfg.data_scale[1]);
  } else if (!cfg.data_scale.is_null()) {
    lai = fpar = core::to_float(cfg.data_scale);
  }
  Json layout = Json::object();
  layout["variables"] = Json::array({Json{{"name", "LAI"}, {"subdir", "LAI/" + *cfg.tile_name}, {"scale", lai}},
                                     Json{{"name", "FPAR"}, {"subdir", "FPAR/" + *cfg.tile_name}, {"scale", fpar}}});
  layout["bands_per_file"] = 73;
  layout["step_days"] = 5;
  return layout;
}

EncodeTiledCall compress_arguments(const QORVConfig& cfg) {
  EncodeTiledCall call;
  Json& po = call.params_override;
  for (const auto& key : _TILED_PARAM_KEYS) {
    const std::string k(key);
    if (k == "quantization_bit") {
      po[k] = cfg.quantization_bit;
    } else if (const Json* v = core::find(cfg.params, k); v != nullptr && !v->is_null()) {
      po[k] = *v;
    }
  }
  const Json* mode = core::find(cfg.params, "train_mode");
  const bool native = mode != nullptr && mode->is_string() && mode->get<std::string>().rfind("native_", 0) == 0;
  if (native && !cfg.lr_hash) {
    const Json* lr = core::find(cfg.params, "lr");
    po["lr_hash"] = lr != nullptr ? *lr : Json(0.005);
  } else {
    po["lr_hash"] = cfg.lr_hash.value_or(0.005);
  }
  po["batch_size"] = cfg.batch_size.value_or(524288);

  call.input_path = cfg.input_folder;
  call.output_path = cfg.output_model;
  call.xy_tile_size = cfg.tiled_enabled ? cfg.xy_tile_size : -1;
  call.t_tile_size = cfg.tiled_enabled ? cfg.t_tile_size : -1;
  call.overlap = cfg.tile_overlap;
  call.t_overlap = cfg.tiled_enabled ? cfg.t_tile_overlap : 0;
  call.block_size = cfg.block_size;
  call.only_tiles = cfg.only_tiles;
  call.quantization_bit = cfg.quantization_bit;
  call.mask_mode = cfg.mask_mode;
  call.save_residuals = cfg.save_residuals;
  call.residual_threshold = cfg.residual_threshold;
  call.cords_norm_mode = cfg.cords_norm_mode;
  call.data_scale = cfg.data_scale;
  call.valid_range = cfg.input_valid_range;
  call.global_start_date = cfg.global_start_date;
  call.global_end_date = cfg.global_end_date;
  call.dataset_mode = cfg.dataset_mode;
  call.layout = _resolve_compound_layout(cfg);
  // The built-in year-file layout took data_scale as its variables' scales,
  // which the source applies; the encoder must not apply it again.
  if (cfg.layout.is_null() && !call.layout.is_null()) call.data_scale = nullptr;
  call.bake_preview = cfg.bake_preview;
  call.prefetch_chunks = cfg.prefetch_chunks;
  call.n_bands = cfg.n_bands;
  return call;
}

namespace {

// The encoding reads what the probe read; a file this run writes over one
// of them would replace its own input, so it is refused before any plan.
void refuse_outputs_over_input(const fs::path& input, bool array_folder, const ProbeResult& found,
                               const fs::path& container, const std::optional<fs::path>& config) {
  core::RunInputs read;
  read.add(input, "a file of the input");
  for (const fs::path& f : found.input_files) {
    if (array_folder) {
      read.add(f, "a file of the input");
    } else {
      read.add_raster(f, "a file of the input");
    }
  }
  for (const fs::path& f : found.read_files) read.add_read_file(f, "a file of the input");
  if (array_folder) read.add(input / "metadata.json", "a file of the input");
  read.check(container, "the container");
  if (config) {
    read.check(*config, "the configuration");
    check_config_beside_run(*config, container);
  }
}

}  // namespace

fs::path default_output_path(const fs::path& input_path) {
  const fs::path input = core::resolve_path(input_path);
  std::error_code ec;
  if (fs::is_regular_file(input, ec)) {
    fs::path output = input;
    output.replace_extension(".qorv");
    return output;
  }
  return input / (input.filename().string() + ".qorv");
}

void check_config_beside_run(const fs::path& config, const fs::path& container) {
  core::RunInputs run;
  run.add(container, "the container");
  for (const auto& [file, role] : tiled::Staging::run_files(container)) run.add(file, role);
  run.check(config, "the configuration");
}

QORVConfig estimate_config(const fs::path& input_path, const std::optional<fs::path>& output_path,
                           const EstimateConfigOptions& o) {
  // Checked by the name given, so a refusal names what the caller named.
  core::check_openable(input_path);
  const fs::path input = core::resolve_path(input_path);
  std::optional<std::string> dataset_mode = o.dataset_mode;
  if ((!dataset_mode || dataset_mode->empty()) && is_array_folder(input)) dataset_mode = "npy";
  const std::string mode = dataset_mode ? lower(*dataset_mode) : "";
  // The GeoTIFF probe sees what the GeoTIFF modes read: a file as one frame
  // of all its bands, a folder as one frame per dated file. Every other mode
  // (a stack whose bands are frames, an array folder, year files, HLS tiles)
  // is planned from the source the encoder will read, so the plan's frames
  // and bands are the ones it encodes.
  const bool geotiff_mode =
      mode.empty() || mode == "auto" || mode == "standard" || mode == "folder" || mode == "single";
  const fs::path output = output_path ? *output_path : default_output_path(input);
  const ProbeResult found = geotiff_mode ? probe(input) : probe_compound(input, *dataset_mode, o.layout);
  refuse_outputs_over_input(input, mode == "npy", found, output, o.save_config);
  const auto block = _normalize_block_size(o.block_size, o.train_mode);
  Plan plan = estimate_params(found, {.gpu_mem_gb = o.gpu_mem_gb,
                                      .block_size_override = block,
                                      .xy_tile_size_override = o.xy_tile_size,
                                      .t_tile_size_override = o.t_tile_size,
                                      .train_mode = o.train_mode});
  // The mode the plan is sized for is the mode it runs in: the
  // configuration's checks (the block side) read it from there.
  Json fixed = o.params_override.is_object() ? o.params_override : Json::object();
  if (o.train_mode && !fixed.contains("mode")) fixed["mode"] = *o.train_mode;
  if (!fixed.empty()) {
    for (const auto& [key, value] : fixed.items()) plan.params[key] = value;
    plan.report = build_report(found, plan);
  }
  std::printf("%s\n", plan.report.c_str());
  std::fflush(stdout);

  Json cfg = plan_to_config_dict(plan, input.string(), output.string());
  if (!cfg.contains("data")) cfg["data"] = Json::object();
  if (dataset_mode && !dataset_mode->empty()) cfg["data"]["dataset_mode"] = *dataset_mode;
  if (!o.layout.is_null()) cfg["data"]["layout"] = o.layout;
  return QORVConfig::from_dict(cfg);
}

std::string compress(const fs::path& yaml_path) { return compress(QORVConfig::from_yaml(yaml_path)); }

std::optional<std::string> auto_encode(const fs::path& input_path, const std::optional<fs::path>& output_path,
                                       const AutoEncodeOptions& o) {
  const QORVConfig cfg = estimate_config(input_path, output_path,
                                         {.gpu_mem_gb = o.gpu_mem_gb,
                                          .xy_tile_size = o.xy_tile_size,
                                          .t_tile_size = o.t_tile_size,
                                          .block_size = o.block_size});
  if (o.dry_run) {
    std::printf("\n(dry-run: not training)\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  return compress(cfg);
}

}  // namespace qorv::encoder
