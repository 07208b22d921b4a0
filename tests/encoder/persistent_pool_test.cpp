// The device-pool side of in-memory training: the path decision with its
// byte budgets and messages, the pool plan with its banners, and how the
// shards are dealt and announced.
#include <set>

#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/training/native_training.hpp"
#include "qorv/encoder/training/persistent_pool.hpp"

namespace qorv::encoder {
namespace {

// Baseline that the path tests copy and then alter field by field, so changing a number here moves
// expected values in several of them. One sample costs 4 + 4 x 4 + 8 = 28 bytes, which keeps
// 100,000,000 samples below the 8192 MB persistent budget. The 109,500,000 mask entries fit uint32
// indices, so neither limit stands in the way of the pools.
ResidentPathInputs worked_example() {
  ResidentPathInputs in;
  in.device = "cuda";
  in.resident_setting = "1";
  in.storage_limit = 4294967296LL;
  in.channels = 4;
  in.valid_count = 100000000;
  in.frame_count = 365;
  in.batch_size = 524288;
  in.mask_entries = 365LL * 300000;
  return in;
}

TEST(ResidentPath, WorkedExample) {
  const ResidentPathDecision d = decide_resident_path(worked_example());
  EXPECT_TRUE(d.use_pools);
  EXPECT_FALSE(d.rotate_pools);
  EXPECT_EQ(d.bytes_per_sample, 28);
  // 109 batches are 57,147,392 samples; a 110th would reach 57,671,680 and pass the unrounded
  // capacity.
  EXPECT_EQ(d.resident_capacity, 109LL * 524288);  // 57,521,883 rounded down to whole batches
  // 100,000,000 samples of 28 bytes, plus 4 bytes for each of the 365 frames (1,460 bytes).
  EXPECT_EQ(d.persistent_bytes, 2800001460LL);
  EXPECT_FALSE(d.message);
}

// The rows pin the order of the checks. Row four breaks both the budget and the uint32 limit, and
// the budget message wins. Being over budget is no obstacle while a capacity exists, as the pools
// then rotate. Lacking capacity within the budget falls back to host batches without a message.
TEST(ResidentPath, DecisionTable) {
  // 11,200,000,000 / 1,048,576 is 10,681.15, printed as 10681; the 8192 MB budget is 8,589,934,592
  // bytes.
  const std::string budget_line =
      "Native persistent pools exceed budget (10681 MB > 8192 MB); using threaded host streaming.";
  const std::string width_line =
      "Native indexed persistent pools require uint32 sample indices; using threaded host streaming.";
  struct Case {
    const char* what;
    std::int64_t storage, valid, frames, mask;
    bool pools, rotate;
    std::string message;
  };
  // 400,000,000 samples of 28 bytes: 11,200,000,000 bytes, above the budget.
  const Case cases[] = {
      {"fits, within budget", 1LL << 40, 1000000, 0, 1000000, true, false, ""},
      {"fits, over budget: rotates", 1LL << 40, 400000000, 0, 400000000, true, true, ""},
      {"no capacity, over budget", 0, 400000000, 0, 400000000, false, false, budget_line},
      {"64-bit indices, over budget", 1LL << 40, 400000000, 0, 4294967296LL, false, false, budget_line},
      {"64-bit indices, within budget", 1LL << 40, 1000000, 0, 4294967296LL, false, false, width_line},
      {"no capacity, within budget", 0, 1000000, 0, 1000000, false, false, ""},
      {"largest 32-bit mask", 1LL << 40, 1000000, 0, 4294967295LL, true, false, ""},
  };
  for (const Case& c : cases) {
    ResidentPathInputs in = worked_example();
    in.storage_limit = c.storage;
    // A huge pool cap leaves the storage limit to decide the capacity, so a storage of 0 means no
    // capacity at all.
    in.max_pool_mb = 1e9;
    in.valid_count = c.valid;
    // Zero frames drop the 4 bytes per frame, so the persistent size is exactly samples x 28.
    in.frame_count = c.frames;
    in.mask_entries = c.mask;
    const ResidentPathDecision d = decide_resident_path(in);
    EXPECT_EQ(d.use_pools, c.pools) << c.what;
    EXPECT_EQ(d.rotate_pools, c.rotate) << c.what;
    // An absent message and an empty one compare equal here, so the "" rows stand for silence.
    EXPECT_EQ(d.message.value_or(""), c.message) << c.what;
  }
}

// The blocks share `in` and build on one another until it is reset from worked_example(), so
// moving a block changes the inputs of those after it.
TEST(ResidentPath, SwitchDeviceAndBudgets) {
  ResidentPathInputs in = worked_example();
  for (const char* off : {"0", "false", "no", "off"}) {
    in.resident_setting = off;
    EXPECT_FALSE(decide_resident_path(in).use_pools) << off;
  }
  // The switch works by refusal: a value such as "2" or "yes" leaves the pools on. The loop ends
  // on "1", the baseline's own setting.
  for (const char* on : {"", "2", "yes", "1"}) {
    in.resident_setting = on;
    EXPECT_TRUE(decide_resident_path(in).use_pools) << on;
  }
  {
    // Blanks are trimmed and the case lowered when the variable is read, so the off words need
    // just one spelling.
    core::ScopedEnv env("PYQORV_NATIVE_RESIDENT_POOL", " OFF ");
    EXPECT_EQ(resident_pool_setting(), "off");
  }
  in = worked_example();
  in.device = "cpu";
  const ResidentPathDecision cpu = decide_resident_path(in);
  // A CPU device is turned down silently, unlike the budget and index-width refusals.
  EXPECT_FALSE(cpu.use_pools);
  EXPECT_FALSE(cpu.message);
  // Bytes per sample: 4 + C x target bytes + 8.
  in = worked_example();
  in.channels = 6;
  in.float16_targets = true;
  // Two-byte targets give 4 + 6 x 2 + 8 = 24; four-byte targets give 4 + 6 x 4 + 8 = 36.
  EXPECT_EQ(decide_resident_path(in).bytes_per_sample, 24);
  in.float16_targets = false;
  EXPECT_EQ(decide_resident_path(in).bytes_per_sample, 36);
  // Exactly at the persistent budget no rotation; one byte more rotates.
  in = worked_example();
  in.channels = 1;  // 16 bytes per sample
  in.frame_count = 0;
  in.persistent_max_mb = 1;
  // 65,536 samples x 16 bytes are 1,048,576 bytes, the whole 1 MB budget, so the comparison has to
  // let equality through.
  in.valid_count = 65536;
  in.batch_size = 1024;
  EXPECT_FALSE(decide_resident_path(in).rotate_pools);
  // One frame adds its 4 bytes, giving 1,048,580 and tipping the decision into rotation.
  in.frame_count = 1;
  EXPECT_TRUE(decide_resident_path(in).rotate_pools);
  // A pool cap of 0.5 MB holds 524,288 bytes: 32,768 samples of 16 bytes.
  in.valid_count = 100000;
  in.max_pool_mb = 0.5;
  // 32,768 is 32 batches of 1024, so rounding down to whole batches leaves it as it is.
  EXPECT_EQ(decide_resident_path(in).resident_capacity, 32768);
  // A capacity equal to the valid count is not rounded to whole batches.
  in.valid_count = 1000;
  // Rounding would cut 1000 to 900, three batches of 300, and leave 100 samples out of a pool that
  // has room for them.
  in.batch_size = 300;
  EXPECT_EQ(decide_resident_path(in).resident_capacity, 1000);
  // Fewer samples than a batch: host batches, silently.
  in.batch_size = 2000;
  const ResidentPathDecision small = decide_resident_path(in);
  EXPECT_FALSE(small.use_pools);
  EXPECT_FALSE(small.message);
  // A limit that is not finite cannot become a byte count.
  in.limit_fraction = std::numeric_limits<double>::infinity();
  EXPECT_THROW(decide_resident_path(in), core::ValueError);
}

// Pools are filled to capacity in order and the last takes the rest: 2,500,000 - 2 x 1,048,576 =
// 402,848. Steps are rounded up per pool, so one pass takes 2 + 2 + 1 = 5.
TEST(PoolPlan, LargeChunkWorkedExample) {
  const PersistentPoolPlan p = plan_persistent_pools(2500000, 524288, 100, 1048576, true, 0.1, 24);
  EXPECT_EQ(p.pool_sizes, (std::vector<std::int64_t>{1048576, 1048576, 402848}));
  EXPECT_EQ(p.pool_offsets, (std::vector<std::int64_t>{0, 1048576, 2097152}));
  EXPECT_EQ(p.pass_steps, 5);
  EXPECT_EQ(p.passes_per_epoch, 1);
  EXPECT_FALSE(p.minimum_steps_per_epoch);
  EXPECT_EQ(p.uniform_steps_per_epoch, 5);
  EXPECT_EQ(p.warmup_epochs, 10);
  // Each pool rounds its own 12.5% up, giving 1 + 1 + 1. Rounding once over the pass would give
  // ceil(5 x 0.125) = 1.
  EXPECT_EQ(p.correction_steps_per_pass, 3);
  EXPECT_EQ(p.active_importance_epochs, 90);
  // 100 epochs x 5 uniform steps, plus 90 epochs after warm-up x 3 correction steps.
  EXPECT_EQ(p.total_steps, 770);
  EXPECT_EQ(p.banners(),
            (std::vector<std::string>{
                "Native resident GPU passes: 1,048,576 of 2,500,000 samples per pool, 24 MB, 3 pool(s)/pass",
                "Native epoch coverage: 1 complete pass(es), 5 uniform steps/epoch",
                "Native importance correction: starts after 10 epoch(s), +12.5% weighted steps per resident pool",
                "Native optimizer steps: 500 uniform + 270 importance"}));
  EXPECT_EQ(p.rotation_banner(), "Native rotating GPU pools: one shard resident at a time, 3 shard(s), 24 MB each");
}

// Short epochs repeat the pass until they reach a minimum number of uniform steps. 50,000 samples
// in batches of 8192 make 7 steps, so a minimum of 21 takes 3 passes, while with 5000 epochs one
// pass is enough. Correction steps repeat with the passes: 90 epochs x 3 passes x 1 step = 270 on
// top of 2100.
TEST(PoolPlan, SmallChunksRepeatPasses) {
  struct Case {
    std::int64_t valid, batch, epochs, capacity;
    bool importance;
    double warmup;
    std::int64_t passes, uniform, total;
  };
  // The two one-epoch rows bracket the size limit for repeating: 1,000,000 samples get a single
  // pass, one sample fewer gets 1003 passes of 2 steps. Warm-up fractions of 1.0 and 0.0 bound the
  // correction at 0 and at 100 x 3 = 300 steps.
  const Case cases[] = {
      {50000, 8192, 100, 50000, true, 0.1, 3, 21, 2370},
      {50000, 8192, 100, 90000, true, 0.1, 3, 21, 2370},
      {50000, 8192, 5000, 50000, true, 0.1, 1, 7, 35000 + 4500},
      {1000000, 524288, 1, 1000000, false, 0.1, 1, 2, 2},
      {999999, 524288, 1, 999999, false, 0.1, 1003, 2006, 2006},
      {50000, 8192, 100, 50000, false, 0.1, 3, 21, 2100},
      {50000, 8192, 100, 50000, true, 1.0, 3, 21, 2100},
      {50000, 8192, 100, 50000, true, 0.0, 3, 21, 2100 + 300},
  };
  for (const Case& c : cases) {
    const PersistentPoolPlan p =
        plan_persistent_pools(c.valid, c.batch, c.epochs, c.capacity, c.importance, c.warmup, 24);
    EXPECT_EQ(p.passes_per_epoch, c.passes) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.uniform_steps_per_epoch, c.uniform) << c.valid << " " << c.epochs;
    EXPECT_EQ(p.total_steps, c.total) << c.valid << " " << c.epochs << " " << c.warmup;
  }
  const PersistentPoolPlan all = plan_persistent_pools(50000, 8192, 100, 90000, true, 0.1, 24);
  // A capacity of 90,000 is cut to the 50,000 samples there are. The size in the banner follows:
  // 50,000 x 24 bytes is 1.14 MB, shown as 1 MB.
  EXPECT_EQ(all.resident_capacity, 50000);
  EXPECT_EQ(all.minimum_steps_per_epoch, 21);
  EXPECT_EQ(all.banners().front(), "Native resident GPU passes: all 50,000 samples, 1 MB, 1 pool(s)/pass");
  // Warm-up of the whole run: the correction banner stays, with no steps.
  const PersistentPoolPlan late = plan_persistent_pools(50000, 8192, 100, 50000, true, 1.0, 24);
  EXPECT_EQ(late.banners().size(), 4u);
  EXPECT_EQ(late.banners().back(), "Native optimizer steps: 2100 uniform + 0 importance");
}

// Parsing and range checking are separate steps. Text that is not a number is refused even with
// importance off, while a negative number is refused with importance on and taken as 0 with it
// off.
TEST(PoolPlan, CorrectionFractionFromTheEnvironment) {
  {
    core::ScopedEnv env("PYQORV_IMPORTANCE_EXTRA_FRAC", "-1");
    const PersistentPoolPlan off = plan_persistent_pools(50000, 8192, 100, 50000, false, 0.1, 24);
    EXPECT_EQ(off.importance_extra_frac, 0.0);
    EXPECT_EQ(off.banners().size(), 3u);
    EXPECT_EQ(off.banners().back(), "Native optimizer steps: 2100 uniform + 0 importance");
    try {
      plan_persistent_pools(50000, 8192, 100, 50000, true, 0.1, 24);
      // Reached when nothing was thrown. ADD_FAILURE records that without leaving the test, so the
      // blocks below still run.
      ADD_FAILURE();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "PYQORV_IMPORTANCE_EXTRA_FRAC must be non-negative");
    }
  }
  {
    core::ScopedEnv env("PYQORV_IMPORTANCE_EXTRA_FRAC", "abc");
    EXPECT_THROW(plan_persistent_pools(50000, 8192, 100, 50000, false, 0.1, 24), core::ValueError);
  }
  {
    core::ScopedEnv env("PYQORV_IMPORTANCE_EXTRA_FRAC", " 0 ");
    const PersistentPoolPlan zero = plan_persistent_pools(50000, 8192, 100, 50000, true, 0.1, 24);
    // Zero is a legal fraction: it gives no correction steps and drops the correction banner,
    // leaving three lines.
    EXPECT_EQ(zero.correction_steps(50000), 0);
    EXPECT_EQ(zero.banners().size(), 3u);
  }
  {
    // Infinity is not negative, so a check for negative values alone would let it through.
    core::ScopedEnv env("PYQORV_IMPORTANCE_EXTRA_FRAC", "inf");
    EXPECT_THROW(plan_persistent_pools(50000, 8192, 100, 50000, true, 0.1, 24), core::ValueError);
  }
  {
    core::ScopedEnv env("PYQORV_IMPORTANCE_EXTRA_FRAC", "0.5");
    const PersistentPoolPlan half = plan_persistent_pools(50000, 8192, 100, 50000, true, 0.1, 24);
    EXPECT_EQ(half.correction_steps(50000), 4);  // ceil(7 x 0.5)
    EXPECT_EQ(half.banners()[2],
              "Native importance correction: starts after 10 epoch(s), +50.0% weighted steps per resident pool");
  }
}

// Place i of the deal holds sample (i x stride + offset) mod valid_count, so a shard needs just
// its start and length. The second pool starts at i = 6, where 22 mod 10 = 2. Stride 3 shares no
// factor with 10, so the two shards together cover each sample once.
TEST(PoolShards, DealtByOneStrideAndAnnounced) {
  // valid_count 10, stride 3, offset 4, pools [6, 4].
  EXPECT_EQ(shard_order(0, 6, 3, 4, 10), (std::vector<std::uint64_t>{4, 7, 0, 3, 6, 9}));
  EXPECT_EQ(shard_order(6, 4, 3, 4, 10), (std::vector<std::uint64_t>{2, 5, 8, 1}));
  // The pool index counts from zero and is printed one higher.
  EXPECT_EQ(pool_upload_line(0, 3, 1048576, false), "  Persistent pool 1/3 uploaded (1,048,576 samples)");
  EXPECT_EQ(pool_upload_line(1, 2, 999, true), "  Persistent pool 2/2 uploaded (999 samples, rotating)");
  // Near 2^32 samples the deal stays a permutation of the shard's run.
  const std::uint64_t n = 4294967291ull;
  // The largest product, (n - 1) x (n - 2), lies just below 2^64: it fits unsigned 64-bit
  // arithmetic but would overflow signed. The three places give 13, 11 and 9.
  const auto tail = shard_order(static_cast<std::int64_t>(n - 3), 3, n - 2, 7, n);
  EXPECT_EQ(std::set<std::uint64_t>(tail.begin(), tail.end()).size(), 3u);
  for (std::uint64_t v : tail) EXPECT_LT(v, n);
}

}  // namespace
}  // namespace qorv::encoder
