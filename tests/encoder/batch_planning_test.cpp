// Batch-size planning: environment cap, WGPU storage rule, workload rule,
// and the two formatting helpers, on the worked examples.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"

namespace qorv::encoder {
namespace {

using core::ScopedEnv;

// Holds the four variables the planner reads unset for as long as it lives, so values in the shell
// that runs the tests cannot change a result. Each test declares it first; overrides in inner
// scopes then end before it does and fall back to the unset state.
struct Clean {
  ScopedEnv cap{"PYQORV_NATIVE_BATCH_CAP", std::nullopt};
  ScopedEnv frac{"PYQORV_NATIVE_BATCH_FRACTION", std::nullopt};
  ScopedEnv max{"PYQORV_NATIVE_BATCH_MAX", std::nullopt};
  ScopedEnv work{"PYQORV_NATIVE_WORKLOAD_CAP", std::nullopt};
};

// Facts for a WGPU device with the given storage limit in bytes. A limit of 0 stands for an
// unknown one and leads to the fixed fallback cap.
TrainerBatchFacts wgpu(std::int64_t limit, std::int64_t scratch = 0) {
  return {.device = "wgpu", .storage_limit_bytes = limit, .training_scratch_bytes_per_query = scratch};
}

TEST(BatchPlanning, TrainingBatchSizeTable) {
  Clean clean;
  struct Case {
    TrainerBatchFacts trainer;
    std::int64_t requested;
    BatchPlan expected;
  };
  // The numbers fit 8192 bytes per query: 75% of 2147483648 is 1610612736, and divided by 8192
  // that is 196608. At 4294967296 the same sum gives 393216, so the performance maximum of 262144
  // wins. One byte under 1 GiB gives 98303.99, which drops to 23 * 4096, and the maximum falls to
  // 192512. A limit of 8000 gives less than one query and is raised to 1. The reason is set only
  // when the request was reduced.
  const Case cases[] = {
      {{.device = "cpu"}, 524288, {524288, std::nullopt}},
      {{.device = "cuda"}, 10'000'000, {10'000'000, std::nullopt}},
      {{.device = std::nullopt}, 7, {7, std::nullopt}},
      {wgpu(0), 524288, {8192, "fallback portable WGPU cap"}},
      {wgpu(0), 4096, {4096, std::nullopt}},
      {wgpu(2147483648), 524288,
       {196608, "auto WGPU cap=196608 from storage limit 2048 MB at 75%, performance max=262144"}},
      {wgpu(4294967296), 524288,
       {262144, "auto WGPU cap=262144 from storage limit 4096 MB at 75%, performance max=262144"}},
      {wgpu(1073741823), 524288,
       {23 * 4096, "auto WGPU cap=94208 from storage limit 1024 MB at 75%, performance max=192512"}},
      {wgpu(1073741824), 524288,
       {24 * 4096, "auto WGPU cap=98304 from storage limit 1024 MB at 75%, performance max=262144"}},
      {wgpu(8000), 524288, {1, "auto WGPU cap=1 from storage limit 0 MB at 75%, performance max=192512"}},
      {wgpu(2147483648), 1000, {1000, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_training_batch_size(c.trainer, c.requested), c.expected) << c.requested;
  }
}

TEST(BatchPlanning, EnvironmentCapReplacesDeviceRules) {
  Clean clean;
  {
    // The cap is used as given, without rounding to a multiple of 4096. The second call shows that
    // it replaces the WGPU rule instead of joining it: 65536 is above the 8192 fallback but stays,
    // being below 100000.
    ScopedEnv cap("PYQORV_NATIVE_BATCH_CAP", "100000");
    EXPECT_EQ(native_training_batch_size({.device = "cpu"}, 524288), (BatchPlan{100000, "env cap=100000"}));
    EXPECT_EQ(native_training_batch_size(wgpu(0), 65536), (BatchPlan{65536, std::nullopt}));
  }
  {
    // A variable that is set but does not parse as an integer raises; it is not treated as unset.
    // The message quotes the text.
    ScopedEnv cap("PYQORV_NATIVE_BATCH_CAP", "");
    try {
      native_training_batch_size({.device = "cpu"}, 10);
      // Without this a call that does not throw would pass unnoticed. It also returns from the
      // test, so the later blocks do not run.
      FAIL();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: ''");
    }
  }
  {
    ScopedEnv cap("PYQORV_NATIVE_BATCH_CAP", "0");
    try {
      native_training_batch_size({.device = "cpu"}, 10);
      FAIL();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "PYQORV_NATIVE_BATCH_CAP must be positive");
    }
  }
  // The cap from the block above is gone here, so the error comes from the requested size itself,
  // which is checked on a CPU too.
  try {
    native_training_batch_size({.device = "cpu"}, 0);
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "batch_size must be at least 1, got 0");
  }
}

TEST(BatchPlanning, FractionAndMaximumVariables) {
  Clean clean;
  // Covers both ends of the interval: 0 is excluded and 1, tried below, is allowed. The nan case
  // matters because it compares false with everything, so a check written as "below or above the
  // range" would let it through.
  for (const char* bad : {"0", "1.5", "nan", "-0.1"}) {
    ScopedEnv frac("PYQORV_NATIVE_BATCH_FRACTION", bad);
    try {
      native_training_batch_size(wgpu(2147483648), 524288);
      FAIL() << bad;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "PYQORV_NATIVE_BATCH_FRACTION must be in (0, 1]");
    }
    // Unread without a storage limit or off WGPU.
    EXPECT_NO_THROW(native_training_batch_size(wgpu(0), 524288));
    EXPECT_NO_THROW(native_training_batch_size({.device = "cpu"}, 524288));
  }
  {
    // The whole limit gives 2147483648 / 8192 = 262144, which is also the performance maximum, so
    // the size is the same whichever bound decides.
    ScopedEnv frac("PYQORV_NATIVE_BATCH_FRACTION", "1");
    EXPECT_EQ(native_training_batch_size(wgpu(2147483648), 524288).size, 262144);
  }
  {
    // An eighth of the limit is 268435456 bytes, or 32768 queries. The percentage is 12.5 and
    // prints as 12, since ties go to the even number.
    ScopedEnv frac("PYQORV_NATIVE_BATCH_FRACTION", "0.125");
    EXPECT_EQ(*native_training_batch_size(wgpu(2147483648), 524288).reason,
              "auto WGPU cap=32768 from storage limit 2048 MB at 12%, performance max=262144");
  }
  {
    // The maximum lowers the 196608 from storage to 100000 and is not rounded down to a multiple
    // of 4096.
    ScopedEnv max("PYQORV_NATIVE_BATCH_MAX", "100000");
    EXPECT_EQ(native_training_batch_size(wgpu(2147483648), 524288),
              (BatchPlan{100000, "auto WGPU cap=100000 from storage limit 2048 MB at 75%, performance max=100000"}));
  }
  {
    ScopedEnv max("PYQORV_NATIVE_BATCH_MAX", "-1");
    EXPECT_THROW(native_training_batch_size(wgpu(2147483648), 524288), core::ValueError);
  }
}

TEST(BatchPlanning, WorkloadRule) {
  Clean clean;
  // With the variable unset the rule is off, so even a single sample for one epoch leaves the
  // batch size alone.
  EXPECT_EQ(native_workload_batch_size(196608, 1, 1), (BatchPlan{196608, std::nullopt}));
  // Only whole known words switch the rule on: "2" is not taken as a nonzero number, nor "onn" as
  // starting with "on".
  for (const char* off : {"no", "2", "", "onn"}) {
    ScopedEnv on("PYQORV_NATIVE_WORKLOAD_CAP", off);
    EXPECT_EQ(native_workload_batch_size(196608, 1000, 10), (BatchPlan{196608, std::nullopt})) << off;
  }
  // Case and surrounding spaces are ignored. 1000000 samples times 100 epochs over 2005 steps is
  // about 49875, which rounds down to 12 * 4096 = 49152.
  for (const char* on_text : {"1", "true", " Yes ", "ON"}) {
    ScopedEnv on("PYQORV_NATIVE_WORKLOAD_CAP", on_text);
    EXPECT_EQ(native_workload_batch_size(196608, 1000000, 100),
              (BatchPlan{49152, "workload cap=49152 for 100 epochs/2005 min steps"}))
        << on_text;
  }
  ScopedEnv on("PYQORV_NATIVE_WORKLOAD_CAP", "on");
  // 1000 * 10 samples over 2005 steps is 4.99 and gives 5. A cap below 4096 is kept as it is,
  // since rounding down would leave nothing.
  EXPECT_EQ(native_workload_batch_size(196608, 1000, 10), (BatchPlan{5, "workload cap=5 for 10 epochs/2005 min steps"}));
  // The cap only lowers: a request of 4 is already under 5, so it stays and carries no reason.
  EXPECT_EQ(native_workload_batch_size(4, 1000, 10), (BatchPlan{4, std::nullopt}));
  // No samples or no epochs means there is no workload to derive a cap from, so the size passes
  // through instead of shrinking to 1.
  EXPECT_EQ(native_workload_batch_size(196608, 0, 10), (BatchPlan{196608, std::nullopt}));
  EXPECT_EQ(native_workload_batch_size(196608, 1000, 0), (BatchPlan{196608, std::nullopt}));
  // Sample count times epochs beyond 64 bits does not wrap.
  EXPECT_EQ(native_workload_batch_size(196608, INT64_MAX / 2, 1000).size, 196608);
}

TEST(BatchPlanning, FloorMultipleAndFormatMb) {
  // Each row is value, multiple, expected result. Zero and negative values give 1, so a batch size
  // is never empty; a value below the multiple comes back unchanged, and from there on it is
  // rounded down, as 12289 to 3 * 4096 = 12288.
  const std::int64_t floors[][3] = {{0, 4096, 1},         {-5, 4096, 1},        {3000, 4096, 3000},
                                    {12288, 4096, 12288}, {12289, 4096, 12288}, {5000, 1, 5000}};
  for (const auto& f : floors) EXPECT_EQ(floor_multiple(f[0], f[1]), f[2]) << f[0] << " " << f[1];
  // One MB is 1048576 bytes here, printed without decimals.
  EXPECT_EQ(format_mb(2147483648), "2048 MB");
  // Exactly 0.5 MB, which goes to the even 0.
  EXPECT_EQ(format_mb(524288), "0 MB");
  EXPECT_EQ(format_mb(1572864), "2 MB");  // 1.5 MB, ties to even
  EXPECT_EQ(format_mb(2621440), "2 MB");  // 2.5 MB
  // 152.59 MB, rounded to the nearest and not cut off.
  EXPECT_EQ(format_mb(160000000), "153 MB");
}

}  // namespace
}  // namespace qorv::encoder
