// Option tables and per-chunk resolution.
#include "qorv/tiled/train_options.hpp"

#include <chrono>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/param_planner.hpp"

namespace qorv::tiled {

using core::Json;

// Presence of all 14 keys in the override decides whether resolve_chunk_model_params runs the
// planner at all; one missing key is enough to bring it in. The order here is also the order in
// which the keys enter model_params.
const std::array<const char*, 14> MODEL_KEYS = {
    "xy_hash_size",  "xy_base_resolution", "xy_n_levels",         "xy_per_level_scale", "xy_features_per_level",
    "t_hash_size",   "t_base_resolution",  "t_n_levels",          "t_per_level_scale",  "t_features_per_level",
    "spatial_scale", "decoder_hidden",     "n_hidden_layers",     "disable_temporal"};

// Copied only when temporal_mode is the string "latent". A key the override lacks stays out of
// model_params, with no default, and none of these counts towards the completeness test on
// MODEL_KEYS.
const std::array<const char*, 10> LATENT_KEYS = {
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale", "code_features_per_level",
    "t1d_hash_size",  "t1d_base_resolution",  "t1d_n_levels",  "t1d_per_level_scale",  "t1d_features_per_level"};

const Json& train_opt_defaults() {
  // Built on the first call and shared afterwards, so callers hold a reference to one table that
  // lives as long as the program.
  static const Json table = [] {
    Json t = Json::object();
    t["lr_hash"] = 0.005;
    t["train_loss_type"] = "MSE";
    t["batch_size"] = 524288;
    t["use_log"] = false;
    t["force_zero_training"] = false;
    t["train_dtype"] = "auto";
    t["train_mode"] = "native_wgpu";
    t["early_stop"] = true;
    t["early_stop_patience"] = 8;
    t["early_stop_min_delta_rel"] = 0.005;
    t["early_stop_warmup_epochs"] = 20;
    t["early_stop_ema_alpha"] = 0.3;
    t["importance_sampling"] = false;
    t["imp_warmup_frac"] = 0.4;
    t["imp_alpha"] = 0.5;
    t["imp_refresh_epochs"] = 3;
    return t;
  }();
  return table;
}

Json resolve_train_opts(const Json& have) {
  Json out = Json::object();
  // Walking the table rather than `have` fixes both the key set and its order: {"batch_size":
  // 1024, "foo": 1} gives the 16 table keys with batch_size 1024 and no foo.
  for (const auto& [key, value] : train_opt_defaults().items()) {
    const Json* given = have.is_object() ? core::find(have, key) : nullptr;
    out[key] = given ? *given : value;
  }
  return out;
}

Json run_train_opts(const std::optional<Json>& params_override) {
  return resolve_train_opts(params_override ? *params_override : Json::object());
}

encoder::ProbeResult chunk_probe(std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands) {
  encoder::ProbeResult p;
  p.input_folder = "chunk";
  p.input_files = {"chunk/a.tif"};
  p.H = h;
  p.W = w;
  p.T = Tseg;
  p.n_bands = n_bands;
  p.dtype = "uint8";
  for (std::int64_t i = 0; i < Tseg; ++i) {
    // Frames are one day apart, so Tseg = 3 gives 1, 2 and 3 January 2020, and p.dates has as many
    // entries as p.T says.
    core::DateTime d = core::DateTime::from_ymd(2020, 1, 1);
    d.local += std::chrono::days(i);
    p.dates.push_back(d);
  }
  p.has_nodata = true;
  return p;
}

ChunkModelParams resolve_chunk_model_params(std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
                                            const std::optional<Json>& params_override,
                                            std::optional<double> gpu_mem_gb,
                                            std::pair<std::int64_t, std::int64_t> block_size) {
  // An absent or non-object override becomes an empty object, so the lookups below need no further
  // type check.
  const Json have = (params_override && params_override->is_object()) ? *params_override : Json::object();
  ChunkModelParams out;
  // Must come before the planner call, which reads the training mode from these resolved options.
  out.train_opts = run_train_opts(params_override);

  Json extra = Json::object();
  const Json* deform = core::find(have, "enable_deformation");
  extra["enable_deformation"] = deform ? core::truthy(*deform) : false;
  const Json* ref_t = core::find(have, "ref_t_for_deformation");
  extra["ref_t_for_deformation"] = ref_t ? core::to_float(*ref_t) : -1.0;
  const Json* tmode = core::find(have, "temporal_mode");
  // The is_string test comes first, so a value of another type skips the branch and never reaches
  // get<std::string>.
  if (tmode && tmode->is_string() && tmode->get<std::string>() == "latent") {
    extra["temporal_mode"] = "latent";
    for (const char* k : LATENT_KEYS) {
      if (const Json* v = core::find(have, k)) extra[k] = *v;
    }
  }

  bool complete = true;
  for (const char* k : MODEL_KEYS) {
    if (!core::find(have, k)) {
      complete = false;
      break;
    }
  }
  Json mp = Json::object();
  // With all 14 keys given, the planner is skipped and neither the chunk's size, gpu_mem_gb nor
  // block_size affects the result.
  if (complete) {
    for (const char* k : MODEL_KEYS) mp[k] = have.at(k);
    out.epochs = core::find(have, "epochs") ? have.at("epochs") : Json(30);
    out.lr = core::find(have, "lr") ? have.at("lr") : Json(0.01);
  } else {
    const Json plan = encoder::estimate_params(chunk_probe(Tseg, h, w, n_bands),
                                               {.gpu_mem_gb = gpu_mem_gb,
                                                .block_size_override = block_size,
                                                .train_mode = encoder::train_mode_of(out.train_opts)})
                          .params;
    // The plan fills every model key first, then the override replaces those it holds. An override
    // with only xy_hash_size = 20 keeps that 20 and takes the other 13 from the plan.
    for (const char* k : MODEL_KEYS) mp[k] = core::require(plan, k);
    for (const char* k : MODEL_KEYS) {
      if (const Json* v = core::find(have, k)) mp[k] = *v;
    }
    const Json* e = core::find(have, "epochs");
    const Json* pe = core::find(plan, "epochs");
    // The override wins over the plan, and 30 applies only when neither has the key; lr below
    // follows the same order with 0.01.
    out.epochs = e ? *e : (pe ? *pe : Json(30));
    const Json* l = core::find(have, "lr");
    const Json* pl = core::find(plan, "lr");
    out.lr = l ? *l : (pl ? *pl : Json(0.01));
  }
  // Added last so the extras follow the 14 model keys. No extra shares a name with a model key, so
  // nothing set above is overwritten.
  for (const auto& [k, v] : extra.items()) mp[k] = v;
  out.model_params = std::move(mp);
  return out;
}

}  // namespace qorv::tiled
