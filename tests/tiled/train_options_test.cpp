// Training options and per-chunk model parameters.
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "qorv/tiled/train_options.hpp"

namespace qorv::tiled {
namespace {

using core::Json;

TEST(TrainOptions, ResolvedInTableOrderFromOverridesOnly) {
  const Json defaults = train_opt_defaults();
  EXPECT_EQ(resolve_train_opts(Json::object()), defaults);
  EXPECT_EQ(defaults["batch_size"], 524288);
  const Json r = resolve_train_opts(
      core::loads(R"({"train_mode": "native_cpu", "lr_hash": null, "epochs": 60, "xy_hash_size": 19, "batch_size": "1024"})"));
  // A given null stays null instead of falling back to the default, and the text "1024" is not
  // turned into a number here.
  EXPECT_TRUE(r["lr_hash"].is_null());
  EXPECT_EQ(r["batch_size"], "1024");
  EXPECT_EQ(r["train_mode"], "native_cpu");
  // Keys outside the training table, such as the epochs, are dropped without an error.
  EXPECT_FALSE(r.contains("epochs"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // `lr_hash` leads although `train_mode` was given first: the order is the table's, not the
  // caller's.
  EXPECT_EQ(keys.front(), "lr_hash");
  EXPECT_EQ(keys.back(), "imp_refresh_epochs");
  EXPECT_EQ(keys.size(), 16u);
}

Json all_model_keys() {
  Json o = Json::object();
  // One value for all keys, so that a 7 in a result shows that it came from the overrides.
  for (const char* k : MODEL_KEYS) o[k] = 7;
  return o;
}

TEST(TrainOptions, OverrideRoadAndPlannerRoad) {
  // Complete overrides are taken as they are, with the fixed epochs and lr.
  const auto full = resolve_chunk_model_params(3, 512, 640, 6, all_model_keys(), 8.0, {2, 2});
  EXPECT_EQ(full.epochs, 30);
  EXPECT_EQ(full.lr, 0.01);
  EXPECT_EQ(full.model_params.size(), 16u);
  EXPECT_EQ(full.model_params["xy_hash_size"], 7);
  // The helper does not set the two deformation keys (a 7 would not read back as false or -1.0),
  // so these are their defaults.
  EXPECT_EQ(full.model_params["enable_deformation"], false);
  EXPECT_EQ(full.model_params["ref_t_for_deformation"], -1.0);

  // Otherwise the planner sizes the chunk and the given keys win.
  const encoder::ProbeResult probe = chunk_probe(3, 512, 640, 6);
  EXPECT_EQ(probe.dates.back().isoformat(), "2020-01-03T00:00:00");
  EXPECT_EQ(probe.input_files, (std::vector<std::filesystem::path>{"chunk/a.tif"}));
  // Memory and block size must equal those passed to `resolve_chunk_model_params` below, or the
  // two plans could differ.
  const Json plan = encoder::estimate_params(probe, {.gpu_mem_gb = 8.0, .block_size_override = std::pair{2, 2}}).params;
  Json partial = all_model_keys();
  // One absent model key is enough to leave the override road: that key and the epochs then come
  // from the plan, while the other 7s stay.
  partial.erase("disable_temporal");
  partial["lr"] = 0.02;
  // The text is not read as a word: "no" comes out as true below, whereas "0.25" is parsed to the
  // number.
  partial["enable_deformation"] = "no";
  partial["ref_t_for_deformation"] = "0.25";
  partial["temporal_mode"] = "latent";
  partial["code_hash_size"] = 16;
  partial["t1d_n_levels"] = 4;
  const auto mixed = resolve_chunk_model_params(3, 512, 640, 6, partial, 8.0, {2, 2});
  EXPECT_EQ(mixed.epochs, plan["epochs"]);
  EXPECT_EQ(mixed.lr, 0.02);
  EXPECT_EQ(mixed.model_params["xy_hash_size"], 7);
  EXPECT_EQ(mixed.model_params["disable_temporal"], plan["disable_temporal"]);
  EXPECT_EQ(mixed.model_params["enable_deformation"], true);
  EXPECT_EQ(mixed.model_params["ref_t_for_deformation"], 0.25);
  std::vector<std::string> tail;
  for (const auto& [k, v] : mixed.model_params.items()) tail.push_back(k);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 5, tail.end()),
            (std::vector<std::string>{"enable_deformation", "ref_t_for_deformation", "temporal_mode", "code_hash_size",
                                      "t1d_n_levels"}));
  // The mode is matched by case: with "Latent" the given `code_hash_size` is left out.
  partial["temporal_mode"] = "Latent";
  EXPECT_FALSE(resolve_chunk_model_params(3, 512, 640, 6, partial, 8.0, {2, 2}).model_params.contains("code_hash_size"));

  // With neither overrides nor a memory size, a single 4 x 4 frame still resolves, to the 16
  // parameters without the latent extras.
  const auto planned = resolve_chunk_model_params(1, 4, 4, 1, std::nullopt, std::nullopt, {1, 1});
  EXPECT_EQ(planned.train_opts, train_opt_defaults());
  EXPECT_EQ(planned.model_params.size(), 16u);
}

}  // namespace
}  // namespace qorv::tiled
