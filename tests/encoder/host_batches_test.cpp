// Host batch resources (buffer and worker counts, the float16 target
// mirror) and the parallel gather of coordinates and targets.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/batches/host_batches.hpp"
#include "encoder/fit_fixtures.hpp"

namespace qorv::encoder {
namespace {

using core::ScopedEnv;
using test::error_of;

// The settings are read from the environment on each call, so every case holds its variable in a
// ScopedEnv. The inner braces end one override before the next case sets the same name.
TEST(HostBatches, BufferAndWorkerCounts) {
  {
    ScopedEnv unset("PYQORV_NATIVE_STREAM_BUFFERS", std::nullopt);
    // Three buffers is the default with the variable unset; two, tested next, is the smallest
    // accepted count.
    EXPECT_EQ(native_stream_buffer_count(), 3);
  }
  {
    ScopedEnv two("PYQORV_NATIVE_STREAM_BUFFERS", "2");
    EXPECT_EQ(native_stream_buffer_count(), 2);
  }
  {
    ScopedEnv one("PYQORV_NATIVE_STREAM_BUFFERS", "1");
    EXPECT_EQ(error_of<core::ValueError>([] { native_stream_buffer_count(); }),
              "PYQORV_NATIVE_STREAM_BUFFERS must be at least 2");
  }
  {
    ScopedEnv frac("PYQORV_NATIVE_STREAM_BUFFERS", "3.5");
    // A fraction is rejected instead of being cut to 3, and the error text has the form Python's
    // int() gives for such a string.
    EXPECT_EQ(error_of<core::ValueError>([] { native_stream_buffer_count(); }),
              "invalid literal for int() with base 10: '3.5'");
  }
  ScopedEnv unset("PYQORV_NATIVE_STREAM_PREP_THREADS", std::nullopt);
  // With the variable unset, the three results fit the argument held between 1 and 4: 16 comes
  // down to 4, 2 stays, and 0 is raised to 1 so that one worker remains.
  EXPECT_EQ(detail::stream_prep_threads(16), 4);
  EXPECT_EQ(detail::stream_prep_threads(2), 2);
  EXPECT_EQ(detail::stream_prep_threads(0), 1);
  {
    ScopedEnv many("PYQORV_NATIVE_STREAM_PREP_THREADS", "16");
    // An explicit setting replaces the default rule completely: neither the argument 2 nor the
    // ceiling of 4 reduces the 16.
    EXPECT_EQ(detail::stream_prep_threads(2), 16);
  }
  {
    ScopedEnv zero("PYQORV_NATIVE_STREAM_PREP_THREADS", "0");
    EXPECT_EQ(error_of<core::ValueError>([] { native_stream_prep_threads(); }),
              "PYQORV_NATIVE_STREAM_PREP_THREADS must be positive");
  }
}

TEST(HostBatches, Float16MirrorRules) {
  // Both settings are cleared for the whole test, so the caller's environment cannot change the
  // defaults. The inner overrides fall back to this state when their block ends.
  ScopedEnv mode_unset("PYQORV_NATIVE_STREAM_FP16_MIRROR", std::nullopt);
  ScopedEnv cap_unset("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB", std::nullopt);
  // Sized to land exactly on a limit: 524288 values at 2 bytes each are 1,048,576 bytes, which is
  // 1 MB as float16.
  const ValueArray f32(core::NdArray<float>({524288, 1}, 0.25f));
  const ValueArray f16(core::NdArray<core::float16>({4, 2}));

  // float32 targets, or values already float16: the array itself, silently.
  std::string out = test::captured_stdout([&] {
    // Comparing data pointers shows that the same storage comes back; equal contents alone would
    // also pass for a copy.
    EXPECT_EQ(native_stream_values(f32, ValueType::float32).f32().data(), f32.f32().data());
    EXPECT_EQ(native_stream_values(f16, ValueType::float16).f16().data(), f16.f16().data());
  });
  EXPECT_EQ(out, "");

  {
    ScopedEnv cap("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "1");
    out = test::captured_stdout([&] {
      // The last argument is the available memory. Passing nullopt leaves the megabyte cap as the
      // limit under test, and an array exactly at the cap is still mirrored.
      const ValueArray m = detail::stream_values(f32, ValueType::float16, std::nullopt);
      ASSERT_TRUE(m.is_f16());
      EXPECT_EQ(static_cast<float>(m.f16()[7]), 0.25f);
    });
    EXPECT_EQ(out, "Native CUDA host target mirror: FP16 1 MB (avoids per-batch FP32 conversion)\n");
    // One value more makes 1,048,578 bytes, 2 over the cap, so the float32 values are kept and
    // conversion is left to the gather.
    const ValueArray over(core::NdArray<float>({524289, 1}));
    EXPECT_TRUE(detail::stream_values(over, ValueType::float16, std::nullopt).is_f32());
    // Forcing modes ignore the budget but still validate it.
    for (const char* force : {"1", "on", "force", ""}) {
      ScopedEnv m("PYQORV_NATIVE_STREAM_FP16_MIRROR", force);
      // Available memory of 0 would rule out a mirror in the default mode, so this shows that
      // forcing overrides the memory limit as well as the cap.
      test::captured_stdout([&] { EXPECT_TRUE(detail::stream_values(over, ValueType::float16, 0).is_f16()) << force; });
    }
  }
  // A quarter of the available memory is the other limit (inclusive).
  const std::int64_t bytes = 524288 * 2;
  // A quarter of 4,194,303 bytes falls just short of the 1,048,576 needed; one byte more, in the
  // next check, makes it fit.
  EXPECT_TRUE(detail::stream_values(f32, ValueType::float16, 4 * bytes - 1).is_f32());
  test::captured_stdout([&] { EXPECT_TRUE(detail::stream_values(f32, ValueType::float16, 4 * bytes).is_f16()); });

  {
    // The mode is matched without regard to case or surrounding spaces. Off is settled before the
    // cap is parsed, which is why the junk value raises nothing here.
    ScopedEnv off("PYQORV_NATIVE_STREAM_FP16_MIRROR", " OFF ");
    ScopedEnv bad("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "junk");
    EXPECT_TRUE(detail::stream_values(f32, ValueType::float16, std::nullopt).is_f32());
  }
  {
    ScopedEnv force("PYQORV_NATIVE_STREAM_FP16_MIRROR", "1");
    ScopedEnv zero("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0");
    EXPECT_EQ(error_of<core::ValueError>([&] { detail::stream_values(f32, ValueType::float16, std::nullopt); }),
              "PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive");
  }
  // An empty array still gets its (empty) mirror.
  out = test::captured_stdout([&] {
    EXPECT_TRUE(detail::stream_values(ValueArray(core::NdArray<float>({0, 3})), ValueType::float16, std::nullopt).is_f16());
  });
  EXPECT_EQ(out, "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)\n");
}

// A 10 x 10 frame grid with three frames; values row p = (p, -p).
struct Batch {
  core::NdArray<float> spatial{{100, 2}};
  core::NdArray<float> times{{13}};
  // Rows are laid out frame by frame: 13 frames of 100 slots give 1,300, and position p splits
  // into frame p / 100 and slot p % 100.
  ValueArray values{core::NdArray<float>({1300, 2})};
  Batch() {
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 10; ++c) {
        // Column 0 is x, from the grid column, and column 1 is y, from the row. Both are cell
        // centres, so column 4 gives 0.45.
        spatial(r * 10 + c, 0) = (c + 0.5f) / 10.0f;
        spatial(r * 10 + c, 1) = (r + 0.5f) / 10.0f;
      }
    }
    for (int t = 0; t < 13; ++t) times[t] = t / 12.0f;
    for (int p = 0; p < 1300; ++p) {
      values.f32()(p, 0) = static_cast<float>(p);
      values.f32()(p, 1) = -static_cast<float>(p);
    }
  }
};

TEST(HostBatches, GatherWorkedExampleAndConversions) {
  Batch b;
  // 1234 is frame 12, slot 34, which is row 3 and column 4, hence x 0.45 and y 0.35. Positions 0
  // and 99 are the first and last slots of frame 0.
  const std::vector<std::int64_t> selected = {1234, 0, 99};
  // The buffers have one row more than the selection, and the -7 fill makes a stray write to that
  // row visible.
  core::NdArray<float> coords({4, 3}, -7.0f);
  ValueArray targets(core::NdArray<float>({4, 2}, -7.0f));
  fill_native_stream_batch(selected, b.values, b.spatial, b.times, 100, coords, targets);
  EXPECT_FLOAT_EQ(coords(0, 0), 0.45f);
  EXPECT_FLOAT_EQ(coords(0, 1), 0.35f);
  EXPECT_EQ(coords(0, 2), b.times[12]);
  EXPECT_EQ(targets.f32()(0, 0), 1234.0f);
  EXPECT_EQ(targets.f32()(2, 1), -99.0f);
  EXPECT_EQ(coords(3, 0), -7.0f);  // rows beyond n untouched
  EXPECT_EQ(targets.f32()(3, 0), -7.0f);

  // float32 values into float16 targets round; float16 into float16 copy bits.
  ValueArray half_targets(core::NdArray<core::float16>({3, 2}));
  fill_native_stream_batch(selected, b.values, b.spatial, b.times, 100, coords, half_targets);
  // Exact equality is fair here: float16 holds every whole number up to 2048.
  EXPECT_EQ(static_cast<float>(half_targets.f16()(0, 0)), 1234.0f);
  ValueArray half_values(b.values.f32().astype<core::float16>());
  // Flat index 5 is row 2, column 1. The NaN needs a bitwise comparison, since NaN is unequal to
  // itself; the 4 bytes compared are the two float16 values of row 2.
  half_values.f16()[5] = core::float16(std::nanf(""));
  ValueArray half_out(core::NdArray<core::float16>({3, 2}));
  fill_native_stream_batch(std::vector<std::int64_t>{2}, half_values, b.spatial, b.times, 100, coords, half_out);
  EXPECT_EQ(std::memcmp(half_out.f16().data(), half_values.f16().data() + 4, 4), 0);

  // uint32 and int64 positions give identical buffers.
  const std::vector<std::uint32_t> narrow = {1234, 0, 99};
  core::NdArray<float> coords2({3, 3});
  ValueArray targets2(core::NdArray<float>({3, 2}));
  fill_native_stream_batch(narrow, b.values, b.spatial, b.times, 100, coords2, targets2);
  EXPECT_FLOAT_EQ(coords2(0, 0), 0.45f);
  EXPECT_EQ(coords2(2, 2), b.times[0]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(targets2.f32()(i, 0), targets.f32()(i, 0));
}

TEST(HostBatches, ParallelBlocksMatchSerialAndJoin) {
  Batch b;
  // Three blocks and a part: positions cycle over the 1,300 samples.
  const std::int64_t rows = 3 * kGatherBlockRows + 100;
  std::vector<std::int64_t> selected(static_cast<std::size_t>(rows));
  // 37 shares no factor with 1300, so any 1,300 consecutive rows visit each sample once, in
  // scattered order. Neighbouring rows differ, so a block written at the wrong offset would show
  // up.
  for (std::int64_t i = 0; i < rows; ++i) selected[static_cast<std::size_t>(i)] = (i * 37) % 1300;
  core::NdArray<float> serial_c({rows, 3}), par_c({rows, 3});
  ValueArray serial_t(core::NdArray<float>({rows, 2})), par_t(core::NdArray<float>({rows, 2}));
  // No team is passed, so this result is the reference for the team runs, even though 8 workers
  // are requested.
  fill_native_stream_batch(selected, b.values, b.spatial, b.times, 100, serial_c, serial_t, nullptr, 8);
  {
    // The team lives in its own scope so that it is destroyed before the check for leftover
    // threads at the end.
    core::WorkerTeam team(kGatherTeamName);
    // Worker counts of zero or below, and far above the four blocks there are to share, must be
    // accepted and give the same bytes. One team serves all the calls.
    for (std::int64_t workers : {-1, 0, 1, 3, 2000}) {
      par_c.fill(0);
      fill_native_stream_batch(selected, b.values, b.spatial, b.times, 100, par_c, par_t, &team, workers);
      EXPECT_EQ(std::memcmp(par_c.data(), serial_c.data(), rows * 3 * sizeof(float)), 0) << workers;
      EXPECT_EQ(std::memcmp(par_t.f32().data(), serial_t.f32().data(), rows * 2 * sizeof(float)), 0) << workers;
    }
    // An out-of-range position fails its block; the first block is written.
    selected.back() = 1300;
    par_c.fill(0);
    EXPECT_EQ(error_of<core::IndexError>([&] {
                fill_native_stream_batch(selected, b.values, b.spatial, b.times, 100, par_c, par_t, &team, 4);
              }),
              "index 13 is out of bounds for axis 0 with size 13");
    // A failed gather does not roll back: rows from other blocks stay written, so a caller must
    // not treat the buffers as unchanged after the error.
    EXPECT_EQ(par_c(0, 0), serial_c(0, 0));
    // Negative positions are huge unsigned ones.
    EXPECT_THROW(fill_native_stream_batch(std::vector<std::int64_t>{-1}, b.values, b.spatial, b.times, 100, par_c,
                                          par_t, &team, 1),
                 core::IndexError);
    // An empty batch writes nothing.
    fill_native_stream_batch(std::vector<std::int64_t>{}, b.values, b.spatial, b.times, 100, par_c, par_t, &team, 4);
  }
  // The team's threads are joined with it.
  EXPECT_TRUE(test::qorv_threads_after_join().empty());
}

}  // namespace
}  // namespace qorv::encoder
