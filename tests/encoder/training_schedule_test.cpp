// Step plans, learning rate, loss cadence, EMA early stopping and coprime
// strides shared by the native training loops.
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {
namespace {

TEST(StepPlan, InMemoryWorkedExamples) {
  struct Case {
    std::int64_t valid, batch, epochs, per_pass, total, reporting;
  };
  const Case cases[] = {
      {3000000, 524288, 100, 6, 2005, 20},
      {3000000, 524288, 1000, 6, 6000, 6},
      {1, 524288, 100, 1, 2005, 20},
      {10, 4, 1, 3, 2005, 2005},
      {1000, 1000, 3000, 1, 3000, 1},
  };
  for (const Case& c : cases) {
    const InMemoryStepPlan p = plan_in_memory_steps(c.valid, c.batch, c.epochs);
    EXPECT_EQ(p.sampling_steps_per_pass, c.per_pass) << c.valid;
    EXPECT_EQ(p.total_steps, c.total) << c.valid;
    EXPECT_EQ(p.reporting_steps_per_epoch, c.reporting) << c.valid;
  }
}

TEST(StepPlan, StreamingWorkedExamples) {
  // Two frames of 10 x 10 blocks, batch 65536, 100 epochs.
  StreamingStepPlan p = plan_streaming_steps(200, 65536, 100, 0.1);
  EXPECT_EQ(p.steps_per_epoch, 1);
  EXPECT_EQ(p.total_steps, 2005);
  EXPECT_EQ(p.reporting_steps, 20);
  EXPECT_EQ(p.warmup_steps, 200);  // 200.5 truncated
  p = plan_streaming_steps(1000 * 4096, 4096, 3, 0.0);
  EXPECT_EQ(p.steps_per_epoch, 1000);
  EXPECT_EQ(p.total_steps, 3000);
  EXPECT_EQ(p.reporting_steps, 1000);
  EXPECT_EQ(p.warmup_steps, 0);
}

TEST(CosineRate, StartsAtLrEndsJustAboveFloor) {
  const double lr = 0.01;
  const double eta = cosine_eta_min(lr);
  EXPECT_EQ(eta, 1e-4);
  EXPECT_NEAR(cosine_learning_rate(lr, eta, 0, 2005), lr, 1e-15);
  const double last = cosine_learning_rate(lr, eta, 2004, 2005);
  EXPECT_GT(last, eta);
  EXPECT_LT(last, eta + 1e-7);
  EXPECT_NEAR(cosine_learning_rate(lr, eta, 1000, 2000), (lr + eta) / 2, 1e-15);
  // At or below 1e-4 the rate is constant.
  for (std::int64_t k : {0, 7, 1999}) EXPECT_EQ(cosine_learning_rate(1e-5, cosine_eta_min(1e-5), k, 2000), 1e-5);
  // A zero horizon counts as one step.
  EXPECT_NEAR(cosine_learning_rate(lr, eta, 0, 0), lr, 1e-15);
}

TEST(LossReads, CadenceOfTheWorkedExample) {
  // 2005 steps, 20 per reporting epoch: reads at 20, 40, ..., 2000 and 2005.
  std::vector<std::int64_t> reads;
  for (std::int64_t s = 1; s <= 2005; ++s) {
    if (is_loss_read_step(s, 20, 2005)) reads.push_back(s);
  }
  ASSERT_EQ(reads.size(), 101u);
  EXPECT_EQ(reads.front(), 20);
  EXPECT_EQ(reads[99], 2000);
  EXPECT_EQ(reads.back(), 2005);
  // Long epochs: only every hundredth step.
  std::int64_t count = 0;
  for (std::int64_t s = 1; s <= 2500; ++s) count += is_loss_read_step(s, 2500, 10000) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

// Epoch means fed one by one; returns the 1-based epoch that stopped, or 0.
std::int64_t stop_epoch(EarlyStopSettings s, const std::vector<double>& means) {
  EmaEarlyStopper stopper(s);
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (stopper.end_epoch(means[i], static_cast<std::int64_t>(i) + 1)) return static_cast<std::int64_t>(i) + 1;
  }
  return 0;
}

TEST(EarlyStopping, EmaRuleTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> flat(40, 1.0);
  struct Case {
    const char* what;
    EarlyStopSettings settings;
    std::vector<double> means;
    std::int64_t stops_at;
  };
  const Case cases[] = {
      // Defaults, only the first epoch improves: epochs 5..14 add patience.
      {"defaults flat", {}, flat, 14},
      {"patience 2 warm-up 5 flat", {true, 2, 1e-4, 5, 0.3}, flat, 6},
      {"patience 1 stops at first counted epoch", {true, 1, 1e-4, 3, 0.3}, flat, 3},
      {"min delta >= 1 never improves", {true, 3, 1.0, 1, 0.3}, flat, 3},
      {"NaN average counts against", {true, 2, 1e-4, 1, 0.3}, {nan, nan, nan}, 2},
      {"steady decrease never stops", {true, 2, 1e-4, 1, 0.3}, {1, 0.5, 0.25, 0.125, 0.06, 0.03}, 0},
      {"stopping off", {false, 1, 1e-4, 0, 0.3}, flat, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_epoch(c.settings, c.means), c.stops_at) << c.what;
}

TEST(EarlyStopping, EqualToThresholdIsNoImprovement) {
  // best 1.0, min delta 0.5: an average of exactly 0.5 does not improve.
  EmaEarlyStopper s({true, 10, 0.5, 1, 1.0});
  EXPECT_FALSE(s.end_epoch(1.0, 1));
  EXPECT_EQ(s.best(), 1.0);
  EXPECT_FALSE(s.end_epoch(0.5, 2));
  EXPECT_EQ(s.best(), 1.0);
  EXPECT_EQ(s.patience(), 1);
  EXPECT_FALSE(s.end_epoch(0.49, 3));
  EXPECT_EQ(s.patience(), 0);
  // Before the warm-up an improvement still resets and sets the best.
  EmaEarlyStopper w({true, 1, 1e-4, 10, 0.3});
  EXPECT_FALSE(w.end_epoch(2.0, 1));
  EXPECT_FALSE(w.end_epoch(5.0, 2));
  EXPECT_EQ(w.patience(), 0);
  EXPECT_DOUBLE_EQ(*w.ema(), 0.3 * 5.0 + 0.7 * 2.0);
}

TEST(CoprimeStride, SmallCountsAndDrawRanges) {
  for (std::int64_t count : {-5, 0, 1, 2}) {
    TrainingRng rng(1);
    const TrainingRng before = rng;
    EXPECT_EQ(random_stride(rng, count), 1);
    EXPECT_EQ(rng, before) << "no draw for count " << count;
  }
  struct Case {
    std::int64_t count;
    std::set<std::int64_t> allowed;
  };
  const Case cases[] = {{3, {1, 2}}, {4, {1, 3}}, {8, {3, 5, 7}}, {12, {5, 7, 11}}};
  for (const Case& c : cases) {
    std::set<std::int64_t> seen;
    TrainingRng rng(7);
    for (int i = 0; i < 400; ++i) seen.insert(random_stride(rng, c.count));
    EXPECT_EQ(seen, c.allowed) << c.count;
  }
  TrainingRng rng(3);
  for (std::int64_t count = 3; count < 300; ++count) {
    const std::int64_t s = random_stride(rng, count);
    EXPECT_EQ(std::gcd(s, count), 1);
    EXPECT_GE(s, std::max<std::int64_t>(1, count / 4));
    EXPECT_LT(s, count);
  }
}

TEST(StridedIndex, SweepIsAPermutationAndProductsPast64BitsAreExact) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t k = 0; k < 10; ++k) seen.insert(strided_index(4, k, 3, 10));
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(strided_index(4, 0, 3, 10), 4u);
  EXPECT_EQ(strided_index(4, 1, 3, 10), 7u);
  // k * stride = 2^66: a 64-bit product would wrap to 0 and give `offset`.
  const std::uint64_t count = (1ull << 33) + 1;  // 2^33 = -1 (mod count)
  const std::uint64_t k = 1ull << 33, stride = 1ull << 33;
  EXPECT_EQ(strided_index(5, k, stride, count), 6u);  // (-1)(-1) + 5
  // A pass near 2^32 samples: the last step's draws still land in range and
  // match the exact residue.
  const std::uint64_t n = 4294967291ull, s = 4294967279ull;  // both prime
  for (std::uint64_t kk : {n - 1, n, n + 5, 2 * n + 3}) {
    const unsigned __int128 exact = (static_cast<unsigned __int128>(kk) * s + 17) % n;
    EXPECT_EQ(strided_index(17, kk, s, n), static_cast<std::uint64_t>(exact));
  }
}

TEST(Postfix, FieldsAndFormats) {
  EXPECT_EQ(training_postfix(1.234e-4, std::nullopt, 0.01), "loss=1.23e-04, lr=1.00e-02");
  EXPECT_EQ(training_postfix(0.0004, 1.0, 0.01), "loss=4.00e-04, rrmse=2.00%");
  EXPECT_EQ(training_postfix(-1.0, 1.0, 0.01), "loss=-1.00e+00, rrmse=0.00%");
}

}  // namespace
}  // namespace qorv::encoder
