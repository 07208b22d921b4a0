// The CPU trainer and decoder: values against a plain reference, agreement
// between trainer, decoder and window paths, thread-count independence,
// non-finite targets and learning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/engine_test_util.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/engine/engine.hpp"

namespace qorv::engine {
namespace {

using testing::SmallNet;

// Restores the engine's thread setting.
struct ThreadGuard {
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so a thread
  // count set by one test does not carry over into the next.
  ~ThreadGuard() { set_thread_count(0); }
};

// Builds row-major targets, out values for each x, y, z triple. Output o shifts both sines by o
// radians, so the bands differ, and every value stays within 0.5 +- 0.4.
std::vector<float> targets_for(const std::vector<float>& coords, int out) {
  const std::size_t n = coords.size() / 3;
  std::vector<float> t(n * static_cast<std::size_t>(out));
  for (std::size_t p = 0; p < n; ++p) {
    const float x = coords[3 * p], y = coords[3 * p + 1], z = coords[3 * p + 2];
    for (int o = 0; o < out; ++o) {
      t[p * out + o] = 0.5f + 0.3f * std::sin(3.0f * x + o) * std::cos(2.0f * y) + 0.1f * std::sin(4.0f * z + o);
    }
  }
  return t;
}

TEST(CpuEngine, ForwardMatchesReference) {
  // The first variant keeps the defaults. The second has a 2 x 3 block and zero hidden layers, the
  // third no temporal part, a single xy feature and three hidden layers.
  SmallNet variants[3];
  variants[1].bh = 2;
  variants[1].bw = 3;
  variants[1].layers = 0;
  variants[1].hidden = 16;
  variants[1].xy_features = 4;
  variants[2].disable_temporal = true;
  variants[2].xy_features = 1;
  variants[2].xy_levels = 5;
  variants[2].layers = 3;
  for (const SmallNet& net : variants) {
    CpuTrainer trainer(net.text());
    const auto w = testing::random_values(static_cast<std::size_t>(trainer.weight_count()), 7, 0.5f);
    // Trainer and reference must share this exact vector: the trainer loads it, the reference
    // takes it as an argument.
    trainer.load_weights(w);
    // Include points outside [0, 1] and exactly on vertices.
    auto coords = testing::random_coords(300, 3, -0.2f, 1.2f);
    coords[0] = coords[1] = coords[2] = 0.0f;
    // Only x of the second point is set. At x = 1 the lower vertex is already the last one, so the
    // upper corner lies past the grid and carries weight 0.
    coords[3] = 1.0f;
    const auto got = trainer.forward(coords);
    const auto want = testing::reference_forward(trainer.layout(), w, coords);
    ASSERT_EQ(got.size(), want.size());
    // The reference sums in double, so exact equality is not expected. The bound is about 1e-5
    // near zero and grows with the value: a reference of 3 allows 4e-5.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
  }
}

TEST(CpuEngine, DecoderPathsAgreeBitForBit) {
  SmallNet net;
  CpuTrainer trainer(net.text());
  trainer.initialize_weights(11);
  CpuDecoder decoder(net.text());
  // The input is one valid point, so the throw comes from the missing weights. This check has to
  // stay ahead of the first load_weights.
  EXPECT_THROW(decoder.forward(std::vector<float>(3, 0.5f)), core::RuntimeError);
  EXPECT_EQ(decoder.load_weights(trainer.weights()), trainer.weight_count());
  // A rejected vector must leave the loaded weights in place; the comparisons below would fail
  // otherwise.
  EXPECT_THROW(decoder.load_weights(std::vector<float>(3)), core::ValueError);
  // With the defaults this is 4 * 2 + 3 * 2 = 14.
  EXPECT_EQ(decoder.decoder_in_dim(), net.xy_levels * net.xy_features + net.t_levels * net.t_features);

  const auto coords = testing::random_coords(777, 5);
  EXPECT_EQ(decoder.forward(coords), trainer.forward(coords));

  // Window of 7 x 5 cells at column 3, row 2 of a 37 x 29 grid.
  const std::int64_t off_c = 3, off_r = 2, width = 7, rows = 5;
  const double div_w = 37, div_h = 29, t = 0.3125;
  std::vector<float> cells;
  // Cells run row by row, sampled at their centres: k = 9 is column 3 + 2, row 2 + 1, so (5.5 /
  // 37, 3.5 / 29). The quotient is formed in double and rounded to float once; rounding earlier
  // could change the last bit and break the exact comparison.
  for (std::int64_t k = 0; k < width * rows; ++k) {
    cells.push_back(static_cast<float>((off_c + k % width + 0.5) / div_w));
    cells.push_back(static_cast<float>((off_r + k / width + 0.5) / div_h));
    cells.push_back(static_cast<float>(t));
  }
  EXPECT_EQ(decoder.forward_window(off_c, off_r, div_w, div_h, width, width * rows, t), decoder.forward(cells));
  EXPECT_TRUE(decoder.forward_window(0, 0, 1, 1, 1, 0, 0).empty());
}

TEST(CpuEngine, ResultsIndependentOfThreadCount) {
  ThreadGuard guard;
  SmallNet net;
  const auto coords = testing::random_coords(3000, 9);
  const auto targets = targets_for(coords, net.bands);
  std::vector<float> weights[2];
  double losses[2] = {0, 0};
  const int threads[2] = {1, 5};
  // Each run builds a fresh trainer from the same seed, so the thread count is the only difference
  // between the two.
  for (int r = 0; r < 2; ++r) {
    set_thread_count(threads[r]);
    CpuTrainer trainer(net.text());
    trainer.initialize_weights(3);
    // Later losses depend on the weights updated by earlier steps, so a difference in any update
    // can also show in the sum.
    for (int s = 0; s < 4; ++s) losses[r] += trainer.train_step(coords, targets, 1e-2);
    weights[r] = trainer.weights();
  }
  // Equality is exact on purpose. Floating-point addition is not associative, so a reduction
  // grouped by thread would generally differ in the last bits.
  EXPECT_EQ(losses[0], losses[1]);
  EXPECT_EQ(weights[0], weights[1]);
}

TEST(CpuEngine, NonFiniteTargetsAreLeftOut) {
  SmallNet net;
  // Neither trainer is given weights here, so the comparison relies on both starting from the same
  // state after construction.
  CpuTrainer a(net.text()), b(net.text());
  const auto coords = testing::random_coords(200, 4);
  auto targets = targets_for(coords, net.bands);
  auto poisoned = targets;
  // Drop the same rows from a clean copy of the batch.
  std::vector<float> kept_coords, kept_targets;
  for (std::size_t p = 0; p < 200; ++p) {
    // Hits rows 3, 10, ..., 199, which is 29 of 200 and leaves 171. Both bands of such a row
    // become non-finite, one NaN and one infinite, so the whole row can be dropped from the clean
    // copy.
    if (p % 7 == 3) {
      poisoned[p * 2] = NAN;
      poisoned[p * 2 + 1] = INFINITY;
      continue;
    }
    kept_coords.insert(kept_coords.end(), coords.begin() + 3 * p, coords.begin() + 3 * p + 3);
    kept_targets.insert(kept_targets.end(), targets.begin() + 2 * p, targets.begin() + 2 * p + 2);
  }
  for (int s = 0; s < 3; ++s) {
    const double la = a.train_step(coords, poisoned, 1e-2);
    const double lb = b.train_step(kept_coords, kept_targets, 1e-2);
    EXPECT_TRUE(std::isfinite(la));
    // The mean has to run over the 342 finite targets. Dividing by all 400 would scale the loss by
    // 0.855, far outside this tolerance, which only leaves room for a different summation order.
    EXPECT_NEAR(la, lb, 1e-6 * lb);
  }
  for (float v : a.weights()) ASSERT_TRUE(std::isfinite(v));
  // A batch without any finite target changes nothing.
  const auto before = a.weights();
  std::vector<float> all_nan(targets.size(), NAN);
  // With nothing to average the loss is defined as 0, not the NaN of 0 / 0.
  EXPECT_EQ(a.train_step(coords, all_nan, 1e-2), 0.0);
  // This asks for more than a zero gradient: after three steps Adam's moments are non-zero, so an
  // ordinary update would still move the weights.
  EXPECT_EQ(a.weights(), before);
}

TEST(CpuEngine, LossWeightsAndGradients) {
  SmallNet net;
  CpuTrainer trainer(net.text());
  trainer.initialize_weights(5);
  const auto coords = testing::random_coords(64, 8);
  const auto targets = targets_for(coords, 2);
  const double plain = trainer.mse_loss(coords, targets);
  EXPECT_THROW(trainer.set_loss_weights(std::vector<float>{1.0f}), core::ValueError);
  EXPECT_EQ(trainer.set_loss_weights(std::vector<float>{2.0f, 0.0f}), 2);
  // Weighted loss: mean over all values of w_c e^2.
  const auto pred = trainer.forward(coords);
  double sum = 0;
  // Band 1 has weight 0, so only band 0 adds to the sum, with its factor of 2.
  for (std::size_t p = 0; p < 64; ++p) sum += 2.0 * std::pow(double(pred[2 * p]) - targets[2 * p], 2);
  // The divisor stays 64 * 2 = 128: values of weight 0 still count in the mean.
  EXPECT_NEAR(trainer.mse_loss(coords, targets), sum / 128, 1e-9);
  // Unit weights must bring back the unweighted loss, and the gradient check below compares
  // against it.
  trainer.set_loss_weights(std::vector<float>{1.0f, 1.0f});
  EXPECT_DOUBLE_EQ(trainer.mse_loss(coords, targets), plain);

  // The gradient agrees with central differences on the entries of largest
  // gradient, in the grids and in the decoder.
  auto [loss, grad] = trainer.loss_and_gradients(coords, targets);
  EXPECT_DOUBLE_EQ(loss, plain);
  ASSERT_EQ(grad.size(), static_cast<std::size_t>(trainer.weight_count()));
  const auto w = trainer.weights();
  const NetworkLayout& L = trainer.layout();
  // Returns the index of the largest absolute gradient in [from, to); ties keep the first. Small
  // gradients would drown in the rounding of the loss difference.
  auto largest = [&](std::int64_t from, std::int64_t to) {
    std::int64_t best = from;
    for (std::int64_t i = from; i < to; ++i)
      if (std::fabs(grad[i]) > std::fabs(grad[best])) best = i;
    return best;
  };
  // One probe each for the spatial grid, the temporal grid, the first decoder layer and the last.
  for (std::int64_t i : {largest(0, L.temporal_offset), largest(L.temporal_offset, L.decoder_offset),
                         largest(L.decoder_offset, L.layers[1].offset), largest(L.layers.back().offset, L.weight_count)}) {
    // Both copies start from the untouched w, so each probe moves a single weight and earlier
    // probes leave no trace.
    auto wp = w, wm = w;
    const float h = 1e-3f;
    wp[i] += h;
    wm[i] -= h;
    trainer.load_weights(wp);
    const double lp = trainer.mse_loss(coords, targets);
    trainer.load_weights(wm);
    const double lm = trainer.mse_loss(coords, targets);
    EXPECT_NEAR(grad[i], (lp - lm) / (2 * h), 2e-3 * std::fabs(grad[i]) + 1e-6) << i;
  }
}

TEST(CpuEngine, LearnsSmoothCube) {
  // A smooth 16 x 16 x 8 cube of two bands; full-batch Adam.
  SmallNet net;
  net.xy_levels = 6;
  net.xy_base = 4;
  net.xy_scale = 1.5;
  net.hidden = 32;
  std::vector<float> coords;
  for (int t = 0; t < 8; ++t)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        coords.push_back((c + 0.5f) / 16);
        coords.push_back((r + 0.5f) / 16);
        // Time runs from exactly 0 to exactly 1, while x and y sit at cell centres and never reach
        // the border.
        coords.push_back(t / 7.0f);
      }
  const auto targets = targets_for(coords, 2);
  CpuTrainer trainer(net.text());
  trainer.initialize_weights(42);
  const double first = trainer.mse_loss(coords, targets);
  for (int s = 0; s < 300; ++s) trainer.train_step(coords, targets, 1e-2);
  const double last = trainer.mse_loss(coords, targets);
  // The error must drop more than a hundredfold.
  EXPECT_LT(last * 100, first) << first << " -> " << last;
  // Only training steps count; the two mse_loss calls do not advance the counter.
  EXPECT_EQ(trainer.step(), 300);
}

TEST(CpuEngine, SeedsAndShapes) {
  SmallNet net;
  CpuTrainer a(net.text()), b(net.text());
  a.initialize_weights(7);
  b.initialize_weights(7);
  EXPECT_EQ(a.weights(), b.weights());
  b.initialize_weights(8);
  EXPECT_NE(a.weights(), b.weights());
  for (float v : a.weights()) ASSERT_LE(std::fabs(v), 1.0f);
  // Four floats are not a whole number of x, y, z triples.
  EXPECT_THROW(a.train_step(std::vector<float>(4), std::vector<float>(2), 0.1), core::ValueError);
  // One point needs two targets, one per band, not three.
  EXPECT_THROW(a.train_step(std::vector<float>(3), std::vector<float>(3), 0.1), core::ValueError);
  EXPECT_THROW(a.load_weights(std::vector<float>(5)), core::ValueError);
  EXPECT_TRUE(a.forward({}).empty());
  EXPECT_FALSE(a.has(TrainerOp::TrainStepStreaming));
  EXPECT_THROW(a.upload_training_pool({}, {}), core::NotImplementedError);
  EXPECT_THROW(CpuTrainer("{\"n_bands\": 1}"), core::KeyError);
}

TEST(CpuEngine, CompactWeights) {
  // int8 segment of 4 values x 0.5, int16 segment of 2 x 0.25, float16 of 3.
  std::vector<std::uint8_t> raw = {1, 2, 0xFF, 0x80, 0x10, 0x00, 0xF0, 0xFF};
  // Appends the low byte first, the order the expander reads.
  auto push16 = [&](std::uint16_t b) {
    raw.push_back(static_cast<std::uint8_t>(b & 0xFF));
    raw.push_back(static_cast<std::uint8_t>(b >> 8));
  };
  push16(core::f16_bits(1.5f));
  push16(core::f16_bits(-2.0f));
  push16(core::f16_bits(0.25f));
  auto bits = [](float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  // Five words per segment: first byte, first output value, value count, type (0 int8, 1 int16, 2
  // float16) and the bits of the float multiplier. The segments start at bytes 0, 4 and 8 and at
  // values 0, 4 and 6.
  const std::vector<std::uint32_t> recipe = {0, 0, 4, 0, bits(0.5f), 4, 4, 2, 1, bits(0.25f), 8, 6, 3, 2, bits(1.0f)};
  const auto v = expand_compact_weights(raw, recipe, 9);
  // Integers are signed: 0xFF is -1, giving -0.5, and 0x80 is -128, giving -64. The bytes F0 FF
  // form -16, giving -4.
  const std::vector<float> want = {0.5f, 1.0f, -0.5f, -64.0f, 4.0f, -4.0f, 1.5f, -2.0f, 0.25f};
  EXPECT_EQ(v, want);
  // The segments supply 9 values, so a total of 10 is refused instead of leaving one unset.
  EXPECT_THROW(expand_compact_weights(raw, recipe, 10), core::ValueError);
  auto gap = recipe;
  gap[5] = 5;  // second segment starts at the wrong byte
  EXPECT_THROW(expand_compact_weights(raw, gap, 9), core::ValueError);
  // Cuts the last float16 in half, so the final segment runs past the 13 remaining bytes.
  std::vector<std::uint8_t> shorter(raw.begin(), raw.end() - 1);
  EXPECT_THROW(expand_compact_weights(shorter, recipe, 9), core::ValueError);
}

}  // namespace
}  // namespace qorv::engine
