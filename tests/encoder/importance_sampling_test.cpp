// The error-weighted importance distribution and the two-level draws.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "encoder/fit_fixtures.hpp"

namespace qorv::encoder {
namespace {

// Hands out scripted draws and counts the calls.
class ScriptedUniform : public UniformSource {
 public:
  // Answers are used up front to back, one per call. Once the script is empty, each call returns
  // the requested number of 0.5 values.
  std::vector<std::vector<double>> script;
  std::vector<std::int64_t> asked;
  std::vector<double> random(std::int64_t count) override {
    asked.push_back(count);
    // A scripted answer is returned whatever count was asked for, so its length must match the
    // request. The requested count is recorded for the test to check.
    std::vector<double> out = script.empty() ? std::vector<double>(static_cast<std::size_t>(count), 0.5) : script.front();
    if (!script.empty()) script.erase(script.begin());
    return out;
  }
};

TEST(ImportanceSampling, DrawsFromOneBlock) {
  const SamplerState state = build_sampler_state({1.0f, 2.0f, 3.0f, 4.0f});
  // local_cdf holds running sums of the weights inside a block. block_cdf accumulates the block
  // totals, so with a single block it equals block_totals.
  EXPECT_EQ(state.local_cdf, (std::vector<float>{1, 3, 6, 10}));
  EXPECT_EQ(state.block_cdf, (std::vector<double>{10}));
  EXPECT_EQ(state.block_totals, (std::vector<double>{10}));
  EXPECT_EQ(state.cdf_block_size, 1048576);

  ScriptedUniform rng;
  // The first answer chooses blocks and the second places inside them, each scaled by the matching
  // total. A value equal to a running sum belongs to the entry ending there: 0.3 * 10 = 3 picks
  // index 1.
  rng.script = {{0.3, 0.9, 0.0, 0.5}, {0.95, 0.1, 0.0, 0.3}};
  // Within-block draws 9.5, 1, 0, 3 pick 3, 0, 0, 1; returned in draw order.
  EXPECT_EQ(sample_hierarchical_cdf(rng, state, 4, 4), (std::vector<std::int64_t>{0, 0, 1, 3}));
  EXPECT_EQ(rng.asked, (std::vector<std::int64_t>{4, 4}));

  rng.asked.clear();
  EXPECT_TRUE(sample_hierarchical_cdf(rng, state, 0, 4).empty());
  // Asking for nothing still makes both calls, each with a count of 0.
  EXPECT_EQ(rng.asked, (std::vector<std::int64_t>{0, 0}));

  // A weight lost in the float32 running sum is never drawn: equal sums
  // resolve to the first of them.
  const SamplerState lost = build_sampler_state({1.0f, 1e-9f, 1.0f});
  ASSERT_EQ(lost.local_cdf[0], lost.local_cdf[1]);
  rng.script = {{0.0}, {0.5}};  // 0.5 * 2 = 1.0
  EXPECT_EQ(sample_hierarchical_cdf(rng, lost, 1, 3), (std::vector<std::int64_t>{0}));

  EXPECT_THROW(sample_hierarchical_cdf(rng, SamplerState{}, 3, 0), core::IndexError);
}

TEST(ImportanceSampling, TwoBlocksAndFlattening) {
  // One weight more than a block holds, so the second block contains the last entry alone, with
  // weight 3.
  std::vector<float> weights(1048577, 1.0f);
  weights.back() = 3.0f;
  const SamplerState state = build_sampler_state(weights);
  ASSERT_EQ(state.block_cdf.size(), 2u);
  EXPECT_EQ(state.block_totals[1], 3.0);
  // The block total stays 3, while the cumulative value adds the 1,048,576 unit weights of block
  // 0.
  EXPECT_EQ(state.block_cdf[1], 1048579.0);

  Mt64Uniform rng(7);
  const auto draws = sample_hierarchical_cdf(rng, state, 20000, 1048577);
  EXPECT_TRUE(std::is_sorted(draws.begin(), draws.end()));
  EXPECT_LE(draws.back(), 1048576);
  EXPECT_LT(std::count(draws.begin(), draws.end(), 1048576), 20);  // expected about 0.06
  ScriptedUniform scripted;
  scripted.script = {{0.9999999, 0.25}, {0.5, 0.5}};
  // Block draws 1048578.9 and 262144.75 pick blocks 1 and 0; block 0 comes first.
  EXPECT_EQ(sample_hierarchical_cdf(scripted, state, 2, 1048577), (std::vector<std::int64_t>{524287, 1048576}));

  const auto flat = flatten_hierarchical_cdf(state, 1048577);
  EXPECT_EQ(flat[1048575], state.local_cdf[1048575]);
  // Flattening shifts a block's sums by the total of the blocks before it: 3 + 1048576. Block 0
  // has nothing before it and stays as it was.
  EXPECT_EQ(flat[1048576], 3.0f + static_cast<float>(state.block_cdf[0]));
  const SamplerState one = build_sampler_state({2.0f, 2.0f});
  EXPECT_EQ(flatten_hierarchical_cdf(one, 2), one.local_cdf);
}

// Prediction = the x coordinate in every column.
core::NdArray<float> predict_x(const core::NdArray<float>& coords, std::int64_t outputs) {
  core::NdArray<float> out({coords.shape(0), outputs});
  for (std::int64_t i = 0; i < coords.shape(0); ++i) {
    for (std::int64_t k = 0; k < outputs; ++k) out(i, k) = coords(i, 0);
  }
  return out;
}

struct Grid {
  core::NdArray<float> spatial{{4, 2}};
  core::NdArray<float> times{{2}, 0.0f};
  // With zero targets and a prediction equal to x, the squared error at slot s is s * s in both
  // columns. The 8 rows are two frames of 4 slots.
  ValueArray values{core::NdArray<float>({8, 2}, 0.0f)};
  Grid() {
    for (int s = 0; s < 4; ++s) {
      spatial(s, 0) = static_cast<float>(s);
      spatial(s, 1) = 0.0f;
    }
  }
};

TEST(ImportanceSampling, ErrorWeights) {
  // The results fit four times the argument, held between 8192 and 65536: 4000 is raised, 40000
  // passes, and 2097152 is cut.
  EXPECT_EQ(importance_eval_chunk(1000), 8192);
  EXPECT_EQ(importance_eval_chunk(10000), 40000);
  EXPECT_EQ(importance_eval_chunk(524288), 65536);

  Grid g;
  const auto forward = [](const core::NdArray<float>& c) { return predict_x(c, 2); };
  // Positions out of order: entry i follows position i. Error of slot s is s^2.
  const std::vector<std::int64_t> positions = {7, 1, 4};  // slots 3, 1, 0
  SamplerState s = importance_sampler_state(forward, g.values, positions, g.spatial, g.times, 4, 16, 1.0);
  // Both columns have error 9 and the weight is 9, so columns are averaged, not summed. The 1e-8
  // keeps zero-error positions above zero, though it vanishes in a float32 sum near 10.
  EXPECT_FLOAT_EQ(s.local_cdf[0], 9.0f + 1e-8f);
  EXPECT_FLOAT_EQ(s.local_cdf[1], 10.0f);
  EXPECT_FLOAT_EQ(s.local_cdf[2], 10.0f);

  s = importance_sampler_state(forward, g.values, positions, g.spatial, g.times, 4, 16, 0.0);
  // With the last argument at 0.0 the errors 9, 1 and 0 no longer matter, and each position weighs
  // 1.
  EXPECT_EQ(s.local_cdf, (std::vector<float>{1, 2, 3}));

  // Missing targets are left out of the error, not turned into uniform
  // sampling: position 7 keeps its finite column, position 3 has none.
  g.values.f32()(7, 0) = std::nanf("");
  g.values.f32()(3, 0) = std::nanf("");
  g.values.f32()(3, 1) = std::numeric_limits<float>::infinity();
  const std::string out = test::captured_stdout([&] {
    s = importance_sampler_state(forward, g.values, std::vector<std::int64_t>{3, 7, 2}, g.spatial, g.times, 4, 16, 1.0);
  });
  EXPECT_EQ(out, "");
  // Position 3 has no finite target, so it gets just the small floor. Position 7 averages over its
  // one finite column and keeps 9, not 4.5; position 2 then adds 4 to reach 13.
  EXPECT_FLOAT_EQ(s.local_cdf[0], 1e-8f);
  EXPECT_FLOAT_EQ(s.local_cdf[1], 9.0f);
  EXPECT_FLOAT_EQ(s.local_cdf[2], 13.0f);

  // A non-finite prediction still falls back to uniform, with a warning.
  const auto broken = [](const core::NdArray<float>& c) {
    auto p = predict_x(c, 2);
    // Column 1 has finite targets at positions 7, 1 and 4, so the bad prediction cannot be left
    // out as a missing target. One such value makes the whole distribution uniform.
    p(0, 1) = std::nanf("");
    return p;
  };
  const std::string warned = test::captured_stdout([&] {
    s = importance_sampler_state(broken, g.values, positions, g.spatial, g.times, 4, 16, 1.0);
  });
  EXPECT_EQ(s.local_cdf, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(s.block_cdf.back(), 3.0);
  EXPECT_NE(warned.find("Warning: importance weights are not finite"), std::string::npos);

  EXPECT_THROW(importance_sampler_state(forward, g.values, std::vector<std::int64_t>{}, g.spatial, g.times, 4, 16, 1.0),
               core::ValueError);
  // With 4 slots a frame, position 8 is frame 2, one past the last of the two.
  EXPECT_THROW(importance_sampler_state(forward, g.values, std::vector<std::int64_t>{8}, g.spatial, g.times, 4, 16, 1.0),
               core::IndexError);
}

TEST(ImportanceSampling, CompressorUsesItsTrainer) {
  auto c = test::synthetic_compressor(2, 3, 4, 1, "cpu", reader::default_engine());
  std::vector<std::int64_t> valid;
  for (std::int64_t p = 0; p < c->cpu_mask.size(); ++p) {
    // Valid samples are the flat positions with a nonzero mask entry, collected in ascending
    // order. The sampler holds one running sum per entry of this list, not per mask element.
    if (c->cpu_mask[p]) valid.push_back(p);
  }
  const SamplerState s = c->native_importance_sampler(c->cpu_values, valid, c->xyz_cache, c->time_lut, 12, 64, 1.0);
  ASSERT_EQ(s.local_cdf.size(), valid.size());
  // Running sums restart at each block, so this order check relies on the valid positions fitting
  // in one block.
  EXPECT_TRUE(std::is_sorted(s.local_cdf.begin(), s.local_cdf.end()));
  EXPECT_GT(s.block_cdf.back(), 0.0);
  // The weights come from the model's predictions, so without a model the call must raise an error
  // instead of returning a sampler.
  c->model.reset();
  EXPECT_THROW(c->native_importance_sampler(c->cpu_values, valid, c->xyz_cache, c->time_lut, 12, 64, 1.0),
               core::RuntimeError);
}

}  // namespace
}  // namespace qorv::encoder
