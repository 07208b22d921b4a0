// The planner entry: budget, block, tiling, hash-grid sizing, the parameter
// record, the estimates and the plan; and the plan's configuration export.
#include "qorv/encoder/planner/param_planner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/planner/cost_models.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"

namespace qorv::encoder {

using core::Json;

std::optional<double> dtype_scale(std::string_view dtype) {
  for (const auto& [name, scale] : DTYPE_SCALE) {
    if (name == dtype) return scale;
  }
  return std::nullopt;
}

std::optional<double> _gpu_free_gb() { return std::nullopt; }

namespace {

// Automatic tiling: a side above the trigger is cut into tiles of at most
// `max_size`, each at least `min_size`.
struct AxisTiling {
  std::int64_t tile_size = -1;  // -1: whole axis
  std::int64_t extent = 0;      // what the grids are sized for
};

AxisTiling plan_axis(std::int64_t size, const std::optional<std::int64_t>& override_size, std::int64_t trigger,
                     std::int64_t min_size, std::int64_t max_size) {
  if (override_size) {
    const std::int64_t ov = *override_size;
    if (ov <= 0 || ov >= size) return {-1, size};
    return {ov, ov};
  }
  if (size > trigger) {
    const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(size) / max_size)));
    const auto tile = static_cast<std::int64_t>(std::ceil(static_cast<double>(size) / static_cast<double>(n)));
    const std::int64_t clamped = std::max(min_size, std::min(max_size, tile));
    return {clamped, clamped};
  }
  return {-1, size};
}

struct HashGrids {
  std::int64_t base_res = 64, xy_f = 4, xy_n_levels = 0, xy_hash = 0;
  double xy_per_level_scale = 0;
  bool disable_temporal = false;
  std::int64_t t_base = 4, t_n_levels = 1, t_hash = 8, t_f = 1;
  double t_per_level_scale = 1.0, spatial_scale = 1.0;
};

HashGrids size_grids(std::int64_t bh, std::int64_t bw, std::int64_t spatial_extent, std::int64_t temporal_extent,
                     std::int64_t T) {
  HashGrids g;
  const std::int64_t bmul = std::max(bh, bw);
  const auto block_extent = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(spatial_extent) / static_cast<double>(bmul))));
  std::tie(g.xy_per_level_scale, g.xy_n_levels) =
      _solve_scale_levels(static_cast<double>(block_extent), 64, 12, {.overshoot = 1.01});
  g.xy_hash = _solve_hash(static_cast<double>(block_extent) * static_cast<double>(block_extent),
                          {.hard_cap = HASH_MAX_XY});
  if (T == 1) {
    g.disable_temporal = true;  // placeholders of a switched-off temporal grid
    return g;
  }
  g.t_base = 16;
  g.t_f = 4;
  std::tie(g.t_per_level_scale, g.t_n_levels) = _solve_scale_levels(static_cast<double>(temporal_extent), 16, 8);
  // The temporal grid counts x, y and t: shrink the spatial axes inside it
  // until its cell count fits a 2^22 table, or the scale floor is reached.
  double spatial_scale = 0.1;
  std::int64_t t_hash = 0;
  const double te = static_cast<double>(temporal_extent);
  while (true) {
    const double eff_voxels = te * te * te * spatial_scale * spatial_scale;
    t_hash = static_cast<std::int64_t>(core::round_half_even(std::log2(std::max(1.0, eff_voxels))));
    if (t_hash <= 22 || spatial_scale <= 0.02) break;
    spatial_scale *= 0.7;
  }
  g.spatial_scale = core::round_half_even(spatial_scale, 4);
  g.t_hash = std::max<std::int64_t>(HASH_MIN, std::min<std::int64_t>(t_hash, 22));
  return g;
}

// The UTC day that holds the instant `d` names. A planned window is in
// whole UTC days, as the stored dates are instants: a frame dated
// 2020-01-01T00:10+14:00 lies on 2019-12-31.
core::DateTime utc_day(const core::DateTime& d) {
  return core::DateTime::from_utc(std::chrono::floor<std::chrono::days>(d.utc()));
}

// The planned window's end, a date alone, which takes in its whole day
// (inclusive_end): the last frame's UTC day, or the day after it for a
// frame in that day's last second past 23:59:59; refused naming that
// frame's file (the input, when the probe's files are not one a frame)
// when no date-time text can hold it.
core::DateTime end_day(const ProbeResult& probe, std::vector<core::DateTime>::const_iterator last) {
  const core::DateTime day = utc_day(*last);
  if (*last <= *inclusive_end(day)) return day;
  try {
    return plus_day(day);
  } catch (const core::ValueError& e) {
    const auto i = static_cast<std::size_t>(last - probe.dates.begin());
    const bool one_a_frame = probe.input_files.size() == probe.dates.size();
    const std::filesystem::path& file = one_a_frame ? probe.input_files[i] : probe.input_folder;
    throw core::ValueError(fmt::format("{}: {}", file.string(), e.what()));
  }
}

}  // namespace

Plan estimate_params(const ProbeResult& probe, const EstimateOptions& o) {
  // Stage 1: GPU memory and budget.
  check_gpu_mem_gb(o.gpu_mem_gb);
  const double gpu_mem_gb = o.gpu_mem_gb ? *o.gpu_mem_gb : _gpu_free_gb().value_or(8.0);
  const double mem_budget = std::max(gpu_mem_gb * o.safety_factor, 1.0);
  // Stage 2: sizes and pixel block.
  const std::int64_t H = probe.H, W = probe.W, T = probe.T;
  const std::int64_t side = std::max(H, W);
  const std::int64_t pixels = H * W;
  const auto [bh, bw] = o.block_size_override.value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
  check_block_size(bh, bw, o.train_mode);
  const std::int64_t block_pixels = bh * bw;
  // Stages 3 to 5: tiling.
  const AxisTiling xy = plan_axis(side, o.xy_tile_size_override, 3000, 1500, 2500);
  const AxisTiling tt = plan_axis(T, o.t_tile_size_override, 200, 100, 200);
  const bool tiled_enabled = xy.tile_size > 0 || tt.tile_size > 0;
  // Stage 6: hash grids of one chunk model.
  const HashGrids g = size_grids(bh, bw, xy.extent, tt.extent, T);

  // Stage 7: the parameter record.
  if (probe.dates.empty()) throw core::ValueError("min() arg is an empty sequence");
  const auto [first, last] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  // The window is the whole UTC days of the frames, but an end the
  // input's reader chose its frames by is kept as the instant it applied:
  // the run reads the input again through this window, and a whole day
  // would take in frames of that day the plan did not count.
  const std::string window_start =
      probe.window_start ? probe.window_start->isoformat() : utc_day(*first).date_str();
  const std::string window_end = probe.window_end ? probe.window_end->isoformat() : end_day(probe, last).date_str();
  const double threshold = _residual_threshold_for(pixels * probe.n_bands * T, 0.005);
  Json residual_threshold = threshold;
  if (probe.n_bands > 1) residual_threshold = Json(std::vector<double>(static_cast<std::size_t>(probe.n_bands), threshold));
  std::string folder_name = probe.input_folder.lexically_normal().string();
  while (folder_name.size() > 1 && folder_name.back() == '/') folder_name.pop_back();
  folder_name = std::filesystem::path(folder_name).filename().string();

  // No valid range is planned: a range drawn from the data type would screen
  // out real values (saturated reflectance above 1, small negatives, fill
  // values of other bands), and the input's own extremes would screen
  // nothing. Only a user's range screens values; the report says so.
  // A data type's default scale is for stored numbers; a source that has
  // applied its own scales gives physical values already.
  const double data_scale = probe.source_scaled ? 1.0 : dtype_scale(probe.dtype).value_or(1.0);
  Json p = Json::object();
  p["project_name"] = "auto_" + folder_name;
  p["n_bands"] = probe.n_bands;
  p["data_scale"] = data_scale;
  p["global_start_date"] = window_start;
  p["global_end_date"] = window_end;
  p["input_valid_range"] = nullptr;
  p["input_p99_removal"] = false;
  p["dataset_mode"] = "standard";
  p["epochs"] = 30;
  p["lr"] = 0.001;
  p["lr_hash"] = 0.005;
  p["cords_norm_mode"] = 3;
  p["mode"] = "native_wgpu";
  p["train_dtype"] = "auto";
  p["train_loss_type"] = "MSE";
  p["xy_hash_size"] = g.xy_hash;
  p["xy_base_resolution"] = g.base_res;
  p["xy_n_levels"] = g.xy_n_levels;
  p["xy_per_level_scale"] = g.xy_per_level_scale;
  p["xy_features_per_level"] = g.xy_f;
  p["t_hash_size"] = g.t_hash;
  p["t_base_resolution"] = g.t_base;
  p["t_n_levels"] = g.t_n_levels;
  p["t_per_level_scale"] = g.t_per_level_scale;
  p["t_features_per_level"] = g.t_f;
  p["spatial_scale"] = g.spatial_scale;
  p["decoder_hidden"] = 64;
  p["n_hidden_layers"] = 3;
  p["disable_temporal"] = g.disable_temporal;
  p["block_size"] = Json::array({bh, bw});
  p["enable_deformation"] = false;
  p["early_stop"] = true;
  p["early_stop_patience"] = 8;
  p["early_stop_min_delta_rel"] = 0.005;
  p["early_stop_warmup_epochs"] = 15;
  p["early_stop_ema_alpha"] = 0.3;
  p["importance_sampling"] = true;
  p["imp_alpha"] = 0.5;
  p["imp_warmup_frac"] = 0.4;
  p["imp_refresh_epochs"] = 3;
  p["tiled_enabled"] = tiled_enabled;
  p["xy_tile_size"] = xy.tile_size;
  p["t_tile_size"] = tt.tile_size;
  p["quantization_bit"] = 8;
  p["mask_mode"] = "dynamic";
  p["out_dtype"] = "float32";
  p["bake_preview"] = true;
  p["save_residuals"] = false;
  p["residual_threshold"] = residual_threshold;

  // Stage 8: counts from the record itself, estimates and the advisory note.
  const auto I = [&](const char* key) { return p[key].get<std::int64_t>(); };
  const std::int64_t xy_count =
      _count_hash_params(I("xy_base_resolution"), p["xy_per_level_scale"].get<double>(), I("xy_n_levels"),
                         I("xy_hash_size"), I("xy_features_per_level"), 2);
  const bool temporal = !p["disable_temporal"].get<bool>();
  const std::int64_t t_count =
      temporal ? _count_hash_params(I("t_base_resolution"), p["t_per_level_scale"].get<double>(), I("t_n_levels"),
                                    I("t_hash_size"), I("t_features_per_level"), 3)
               : 0;
  const std::int64_t input_dim =
      I("xy_features_per_level") * I("xy_n_levels") + (temporal ? I("t_features_per_level") * I("t_n_levels") : 0);
  const std::int64_t dec_count =
      _decoder_params(I("decoder_hidden"), I("n_hidden_layers"), input_dim, I("n_bands") * block_pixels);
  std::vector<Downgrade> downgrades;
  const double adv_mem = _estimate_gpu_mem_gb(xy_count + t_count + dec_count, block_pixels, probe.n_bands);
  if (adv_mem > mem_budget) {
    downgrades.push_back(
        {"WARN", fmt::format("estimated GPU need {} GB > budget {} GB. Params kept as-is (size-driven). If training "
                             "OOMs, lower tile_size or xy_hash_size.",
                             core::fixed(adv_mem, 1), core::fixed(mem_budget, 1))});
  }
  const std::int64_t total_params = xy_count + t_count;
  const double est_mem_final = _estimate_gpu_mem_gb(total_params, block_pixels, probe.n_bands);
  const double file_mb =
      static_cast<double>(total_params) * (static_cast<double>(I("quantization_bit")) / 8.0) / 1048576.0;
  const std::int64_t queries_total = (pixels * T) / std::max<std::int64_t>(1, block_pixels);
  const double qps =
      350000.0 * std::pow(2.24e8 / static_cast<double>(std::max<std::int64_t>(1, total_params)), 0.4);
  const double wall_min = std::max(1.0, static_cast<double>(queries_total) / std::max(1.0, qps) / 60.0);

  Json estimated = Json::object();
  estimated["total_params"] = total_params;
  estimated["total_params_M"] = static_cast<double>(total_params) / 1e6;
  estimated["gpu_mem_gb"] = est_mem_final;
  estimated["gpu_mem_budget_gb"] = mem_budget;
  estimated["gpu_mem_total_gb"] = gpu_mem_gb;
  estimated["file_mb"] = file_mb;
  estimated["wall_min"] = wall_min;

  Plan plan(std::move(p), std::move(estimated), std::move(downgrades), "", true);
  plan.report = build_report(probe, plan);
  return plan;
}

Json pick(const Json& p, const std::vector<std::string>& keys) {
  Json out = Json::object();
  for (const auto& k : keys) {
    if (out.contains(k)) continue;
    if (const Json* v = core::find(p, k)) out[k] = *v;
  }
  return out;
}

Json plan_to_config_dict(const Plan& plan, const std::string& input_path, const std::string& output_model) {
  const Json& p = plan.params;
  const auto get_or = [&](const char* key, Json fallback) -> Json {
    const Json* v = core::find(p, key);
    return v ? *v : fallback;
  };
  Json cfg = Json::object();
  cfg["project"] = {
      {"name", get_or("project_name", "auto")},
      {"description", "Auto-generated by `qorv auto-encode --save-config`. Edit freely, then run: qorv compress "
                      "<this file>"}};
  cfg["paths"] = {{"input_path", input_path}, {"output_model", output_model}};
  cfg["data"] = pick(p, {"dataset_mode", "n_bands", "global_start_date", "global_end_date", "data_scale",
                         "input_valid_range", "input_p99_removal"});
  cfg["train"] = pick(p, {"epochs",
                          "lr",
                          "lr_hash",
                          "batch_size",
                          "use_log",
                          "cords_norm_mode",
                          "force_zero_training",
                          "mode",
                          "train_dtype",
                          "train_loss_type",
                          "xy_hash_size",
                          "xy_base_resolution",
                          "xy_n_levels",
                          "xy_per_level_scale",
                          "xy_features_per_level",
                          "t_hash_size",
                          "t_base_resolution",
                          "t_n_levels",
                          "t_per_level_scale",
                          "t_features_per_level",
                          "spatial_scale",
                          "decoder_hidden",
                          "n_hidden_layers",
                          "disable_temporal",
                          "block_size",
                          "enable_deformation",
                          "early_stop",
                          "early_stop_patience",
                          "early_stop_min_delta_rel",
                          "early_stop_warmup_epochs",
                          "early_stop_ema_alpha",
                          "importance_sampling",
                          "imp_alpha",
                          "imp_warmup_frac",
                          "imp_refresh_epochs"});
  cfg["output"] =
      pick(p, {"quantization_bit", "mask_mode", "out_dtype", "bake_preview", "save_residuals", "residual_threshold"});
  Json tiled = Json::object();
  tiled["enabled"] = core::truthy(get_or("tiled_enabled", false));
  tiled["xy_tile_size"] = core::to_int(get_or("xy_tile_size", -1));
  tiled["t_tile_size"] = core::to_int(get_or("t_tile_size", -1));
  tiled["overlap"] = core::to_int(get_or("overlap", 0));
  tiled["t_overlap"] = core::to_int(get_or("t_overlap", 0));
  cfg["tiled"] = std::move(tiled);
  return cfg;
}

}  // namespace qorv::encoder
