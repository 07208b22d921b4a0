// HashFieldTorch: golden layout and lookup values, the padded network layout,
// and the cross-check against the native engine (forward and training).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine_test_util.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::models {
namespace {

using engine::testing::SmallNet;

TEST(HashGridTorch, LayoutAndLookupGoldens) {
  // Three inputs, 4 levels, 2 features, at most 2^14 rows a level, base resolution 16, growth 1.5.
  // A level has min(resolution^3, 2^14) rows: 4096, 13824, then 16384 twice, as 36^3 = 46656
  // exceeds the cap. Times two features, the running sums are the offsets checked next.
  HashGridTorch g(3, 4, 2, 14, 16, 1.5);
  EXPECT_EQ(g->level_offsets_list, (std::vector<std::int64_t>{0, 8192, 35840, 68608, 101376}));
  EXPECT_EQ(g->n_params(), 101376);
  EXPECT_EQ(g->output_dim(), 8);
  EXPECT_EQ(g->resolutions, (std::vector<std::int64_t>{16, 24, 36, 54}));
  // A level's scale is its resolution less one, here 24 - 1.
  EXPECT_EQ(g->level_scales[1], 23.0);
  // Corner 5 is binary 101: one step along the first and third axes.
  EXPECT_EQ(g->corner_offsets[5][0].item<std::int64_t>(), 1);
  EXPECT_EQ(g->corner_offsets[5][2].item<std::int64_t>(), 1);
  EXPECT_LE(g->hash_table.abs().max().item<float>(), 1e-4f);
  {
    torch::NoGradGuard ng;
    // Each entry holds its own index, so row r of level 0 reads 2r and 2r + 1 and the result
    // reveals which rows were used.
    g->hash_table.copy_(torch::arange(g->n_params(), torch::kFloat));
  }
  // Level 0 of (0.5, 0.25, 1.0): rows 3912, 3928, 72, 88 weigh .375, .125,
  // .375, .125; the odd corners weigh 0.
  auto x = torch::tensor({0.5f, 0.25f, 1.0f}).view({1, 3});
  const float want0 = 0.375f * 7824 + 0.125f * 7856 + 0.375f * 144 + 0.125f * 176;
  auto all = g->forward(x);
  EXPECT_FLOAT_EQ(all[0][0].item<float>(), want0);
  // The second feature is one greater in each row, and the weights sum to 1.
  EXPECT_FLOAT_EQ(all[0][1].item<float>(), want0 + 1);
  // Level 2 corner 0 hashes to row 15988; per-level equals all-levels.
  for (int l = 0; l < 4; ++l) {
    EXPECT_TRUE(torch::allclose(g->interp(x, l), all.slice(1, 2 * l, 2 * l + 2))) << l;
  }
  // Level 2 has scale 35, which puts the same point at (18, 9.25, 35.5); its lowest corner is (18,
  // 9, 35).
  auto c = torch::tensor({18, 9, 35}, torch::kLong).view({1, 3});
  EXPECT_EQ(g->hash_index(c, torch::tensor(16384L)).item<std::int64_t>(), 15988);
  // 2-D weights of (0.125, 0.25) at scale 15.
  HashGridTorch g2(2, 1, 1, 19, 16, 2.0);
  {
    torch::NoGradGuard ng;
    g2->hash_table.zero_();
    g2->hash_table[2 + 4 * 16] = 1.0f;  // corner (2, 4) alone
  }
  // The position is (2.375, 4.25), so corner (2, 4) weighs .625 * .75 = .46875.
  EXPECT_FLOAT_EQ(g2->forward(torch::tensor({0.125f, 0.25f}).view({1, 2}))[0][0].item<float>(), 0.46875f);
  // No levels: an empty table and no features.
  HashGridTorch none(2, 0, 2, 10, 4, 1.5);
  EXPECT_EQ(none->n_params(), 0);
  // The list has one entry more than there are levels, so the leading 0 remains.
  EXPECT_EQ(none->level_offsets_list, std::vector<std::int64_t>{0});
  EXPECT_EQ(none->forward(torch::rand({3, 2})).size(1), 0);
}

TEST(HashFieldTorch, PaddedLayoutRoundTripAndModes) {
  SmallNet net;
  net.xy_levels = 12;
  net.t_levels = 6;
  net.bands = 3;
  net.hidden = 32;
  net.layers = 1;
  HashFieldTorch a(settings_from_model_config(net.json()));
  // 24 spatial features plus 12 temporal ones.
  EXPECT_EQ(a.decoder_in_dim(), 36);
  EXPECT_EQ(a.config_params().size(), 21u);
  auto [parts, names] = a.export_weight_components();
  EXPECT_EQ(names, (std::vector<std::string>{"spatial", "phenology", "decoder"}));
  // 36 inputs pad to 48 and 3 outputs to 16, so the network takes 32 * 48 + 16 * 32 = 2048 values.
  // The used output rows end at 1536 + 3 * 32 = 1632; the 13 padding rows after them are exported
  // as zeros.
  ASSERT_EQ(parts[2].size(), 2048u);
  for (std::size_t i = 1632; i < 2048; ++i) ASSERT_EQ(parts[2][i], 0.0f);
  std::vector<float> flat;
  for (auto& p : parts) flat.insert(flat.end(), p.begin(), p.end());
  // The last 400 values lie within the 416 padding values, so no weight in use changes.
  for (std::size_t i = flat.size() - 400; i < flat.size(); ++i) flat[i] = 7.0f;  // padding is ignored on import
  HashFieldTorch b(settings_from_model_config(net.json()));
  b.load_weights_from_flat_buffer(flat);
  auto [parts_b, names_b] = b.export_weight_components();
  EXPECT_EQ(parts_b, parts);
  // A short buffer is measured against the whole layout, not the slice left
  // for the component where it runs out.
  std::vector<float> shorter(flat.begin(), flat.end() - 1);
  // This class throws ValueError and names the full size, while HashField throws RuntimeError and
  // counts only up to the component that fails.
  try {
    b.load_weights_from_flat_buffer(shorter);
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Buffer too small: need " + std::to_string(flat.size()) + ", got " + std::to_string(shorter.size()));
  }

  SmallNet lone = net;
  // Without hidden layers the single matrix has one row per neuron, 32 here, so it cannot supply
  // 40 outputs.
  lone.layers = 0;
  lone.bands = 40;  // more outputs than the width
  EXPECT_THROW(HashFieldTorch(settings_from_model_config(lone.json())), core::ValueError);
  SmallNet flat_net = net;
  flat_net.disable_temporal = true;
  HashFieldTorch c(settings_from_model_config(flat_net.json()));
  EXPECT_EQ(c.export_weight_components().second, (std::vector<std::string>{"spatial", "decoder"}));
  EXPECT_EQ(c.decoder_in_dim(), 24);
}

// Engine weights with grid values large enough to matter.
std::vector<float> field_weights(engine::CpuTrainer& t, std::uint32_t seed) {
  t.initialize_weights(seed);
  // This is a copy, and the layout puts the grids first. The trainer keeps its initial weights; a
  // caller that wants the returned ones in it must load them.
  auto w = t.weights();
  const auto grid = engine::testing::random_values(static_cast<std::size_t>(t.layout().grid_params()), seed, 1.0f);
  std::copy(grid.begin(), grid.end(), w.begin());
  return w;
}

std::vector<SmallNet> cross_check_nets() {
  std::vector<SmallNet> nets(4);
  // nets[0] keeps the defaults. This one varies the shape: a 2x2 block, different feature counts
  // for the two grids and a deeper decoder.
  nets[1].bh = 2;
  nets[1].bw = 2;
  nets[1].xy_features = 4;
  nets[1].t_features = 1;
  nets[1].layers = 3;
  nets[1].hidden = 32;
  // No temporal grid, and a decoder that is a single matrix.
  nets[2].disable_temporal = true;
  nets[2].layers = 0;
  nets[2].hidden = 16;
  nets[3].xy_log2 = 8;  // every level above the first hashed
  nets[3].t_log2 = 7;
  nets[3].xy_base = 16;
  nets[3].spatial_scale = 1.7;
  // Scales that put 3-D positions past 32-bit integers (1e9) and past int64
  // (1e30): both engines floor to the same vertices and wrap alike.
  for (const double scale : {1e9, 1e30}) {
    SmallNet far;
    far.spatial_scale = scale;
    far.t_log2 = 7;  // a dense, a full and a hashed 3-D level
    nets.push_back(far);
  }
  return nets;
}

TEST(HashFieldTorch, ForwardMatchesTheEngine) {
  std::uint32_t seed = 1;
  for (const SmallNet& net : cross_check_nets()) {
    // The trainer only supplies weights here; the outputs compared are those of CpuDecoder and the
    // LibTorch field.
    engine::CpuTrainer trainer(net.text());
    const auto w = field_weights(trainer, seed++);
    engine::CpuDecoder decoder(net.text());
    decoder.load_weights(w);
    HashFieldTorch torch_net(settings_from_model_config(net.json()));
    torch_net.load_weights_from_flat_buffer(w);
    // Coordinates reach 0.1 beyond [0, 1] on both sides, so the two must also agree on points
    // outside the unit range.
    const auto coords = engine::testing::random_coords(2000, seed++, -0.1f, 1.1f);
    const auto a = decoder.forward(coords);
    const auto b = torch_net.forward(coords);
    ASSERT_EQ(a.size(), b.size());
    double max_diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) max_diff = std::max(max_diff, double(std::fabs(a[i] - b[i])));
    EXPECT_LE(max_diff, 1e-5) << net.text();
  }
}

// Adam as the engine applies it: grid entries with a non-zero gradient,
// decoder matrices densely.
struct TorchAdam {
  std::vector<torch::Tensor> params, m, v;
  std::vector<bool> sparse;
  std::int64_t t = 0;
  // The stored handle shares storage with the module's parameter, so the in-place copy_ in step()
  // updates the module itself.
  void add(const torch::Tensor& p, bool is_grid) {
    params.push_back(p);
    m.push_back(torch::zeros_like(p));
    v.push_back(torch::zeros_like(p));
    sparse.push_back(is_grid);
  }
  // Requires a backward pass first, so that each parameter has a gradient. The counter t is
  // shared: a grid entry first touched at step 3 gets the bias correction of step 3.
  void step(double lr) {
    torch::NoGradGuard ng;
    ++t;
    // At step 1 with lr 0.01, step_size is 0.01 / 0.1 = 0.1 and sqrt_bc2 is sqrt(0.01) = 0.1. For
    // a gradient g, m2 = 0.1g and the root of v2 is 0.1|g|, so the weight moves by about 0.01
    // against the sign of g.
    const float step_size = static_cast<float>(lr / (1.0 - std::pow(0.9, static_cast<double>(t))));
    const float sqrt_bc2 = static_cast<float>(std::sqrt(1.0 - std::pow(static_cast<double>(0.99f), static_cast<double>(t))));
    for (std::size_t i = 0; i < params.size(); ++i) {
      auto g = params[i].grad();
      auto m2 = m[i] * 0.9f + g * (1.0f - 0.9f);
      auto v2 = v[i] * 0.99f + (g * g) * (1.0f - 0.99f);
      auto upd = params[i] - (m2 / (v2.sqrt() / sqrt_bc2 + 1e-15f)) * step_size;
      if (sparse[i]) {
        // A zero gradient leaves the entry and both its moments untouched. The dense branch decays
        // the moments instead and may still move the weight.
        auto mask = g != 0;
        m[i] = torch::where(mask, m2, m[i]);
        v[i] = torch::where(mask, v2, v[i]);
        params[i].copy_(torch::where(mask, upd, params[i]));
      } else {
        m[i] = m2;
        v[i] = v2;
        params[i].copy_(upd);
      }
      // backward() adds to existing gradients, so they are cleared for the next step.
      params[i].mutable_grad().zero_();
    }
  }
};

TEST(HashFieldTorch, TrainingStepsMatchTheEngine) {
  for (const SmallNet& net : cross_check_nets()) {
    engine::CpuTrainer trainer(net.text());
    trainer.load_weights(field_weights(trainer, 17));
    HashFieldTorch torch_net(settings_from_model_config(net.json()));
    torch_net.load_weights_from_flat_buffer(trainer.weights());
    HashFieldTorchImpl& m = torch_net.module();
    TorchAdam adam;
    // Grid tables are recognised by name; one renamed without "hash_table" would get the dense
    // update.
    for (auto& p : m.named_parameters()) adam.add(p.value(), p.key().find("hash_table") != std::string::npos);

    const int n = 1024, out = static_cast<int>(trainer.output_dim());
    const auto coords = engine::testing::random_coords(n, 5);
    auto targets = engine::testing::random_values(static_cast<std::size_t>(n) * out, 6, 1.0f);
    targets[5] = NAN;  // left out by both
    // from_blob does not copy, so coords and targets must outlive x and y. The const_cast only
    // satisfies its signature; x is not written to.
    auto x = torch::from_blob(const_cast<float*>(coords.data()), {n, 3}, torch::kFloat);
    auto y = torch::from_blob(targets.data(), {n, out}, torch::kFloat);
    auto finite = torch::isfinite(y);
    // Zero replaces the NaN and the error is masked again below, so that element adds neither loss
    // nor gradient.
    auto y0 = torch::where(finite, y, torch::zeros_like(y));
    for (int s = 0; s < 5; ++s) {
      const double engine_loss = trainer.train_step(coords, targets, 1e-2);
      auto pred = m.forward(x).out;
      auto err = torch::where(finite, pred - y0, torch::zeros_like(pred));
      auto loss = (err * err).sum() / finite.sum();
      loss.backward();
      adam.step(1e-2);
      // The LibTorch loss is taken before its update, so steps 1 to 4 also test the updates made
      // earlier. The tolerance is relative, 1e-4 of the engine's loss.
      EXPECT_NEAR(engine_loss, loss.item<double>(), 1e-4 * engine_loss) << "step " << s << " " << net.text();
    }
  }
}

}  // namespace
}  // namespace qorv::models
