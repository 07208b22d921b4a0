// The building blocks of streaming training: the pool transform, the pool loader's
// chunk draws and hand-off, the per-pool batch thread, the device-resident
// budget and refresh schedule, and which pool rows batches may draw.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/training/pool_batch_thread.hpp"
#include "qorv/encoder/training/stream_pool_loader.hpp"
#include "qorv/encoder/training/streaming_pool_transform.hpp"
#include "qorv/encoder/training/streaming_training.hpp"
#include "support/test_helpers.hpp"

namespace qorv::encoder {
namespace {

// Checks each stage of streamed training on its own, with small arrays whose values give away
// where they came from. The transform tests call one function and compare values. The loader and
// batch tests run the producer on a named thread while the test body acts as the consumer, taking
// items from a PoolChannel or a HostBatchPipeline until an end marker or a stop. A producer can be
// blocked waiting for room or for a free pair, so a test that leaves early has to call stop before
// it joins. The remaining tests check budget, schedule and row selection as plain arithmetic.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values count up from 1 in storage order, so no element is 0 and a zero in a transformed block
// can only be padding.
core::NdArray<float> frames(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C) {
  core::NdArray<float> a({T, H, W, C});
  for (std::int64_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1);
  return a;
}

// --- pool transform -------------------------------------------------------------

TEST(StreamingPoolTransform, UnitBlocksKeepTheFrames) {
  const core::NdArray<float> in = frames(2, 3, 4, 1);
  const core::NdArray<float> out = transform_streaming_pool(ValueArray(in), {});
  EXPECT_EQ(out.data(), in.data());  // the same array, no copy
  const core::NdArray<core::float16> half = frames(1, 2, 2, 1).astype<core::float16>();
  // Half input cannot be passed through as it is: the result has to be float32, so this path
  // converts even with unit blocks.
  const core::NdArray<float> widened = transform_streaming_pool(ValueArray(half), {});
  EXPECT_EQ(widened.shape(), (core::Shape{1, 2, 2, 1}));
  EXPECT_EQ(widened[3], 4.0f);
}

TEST(StreamingPoolTransform, LogSpace) {
  core::NdArray<float> in({1, 1, 4, 1});
  const double vmin = 0.0, vmax = 100.0;
  in[0] = 0.0f;
  // In double this is about 1 - 1e-8, closer to 1 than float spacing can show, so the stored value
  // is 1.0f.
  in[1] = static_cast<float>((vmax - vmin) / ((vmax - vmin) + 1e-6));  // the upper bound as delivered
  in[2] = kNaN;
  in[3] = 0.5f;
  StreamingPoolLayout layout{.use_log = true, .valid_range = std::pair{vmin, vmax}};
  const core::NdArray<float> out = transform_streaming_pool(ValueArray(in.clone()), layout);
  EXPECT_EQ(out[0], 0.0f);
  const float lspan = std::log1p(100.0f) - std::log1p(0.0f);
  // The log step divides by its span plus 1e-6 as well. With lspan about 4.615 the result is
  // roughly 1 - 2e-7, which float can still tell from 1, hence the strict check that follows.
  EXPECT_NEAR(out[1], lspan / (lspan + 1e-6f), 2e-7);
  EXPECT_LT(out[1], 1.0f);
  EXPECT_TRUE(std::isnan(out[2]));
  // 0.5 is first mapped back to 50 in the range 0 to 100, then gives log1p(50) / log1p(100), about
  // 3.932 / 4.615 = 0.852.
  EXPECT_NEAR(out[3], std::log1p(50.0f) / lspan, 1e-6);
  // Log scaling needs the range to undo the normalisation, so leaving valid_range out is an error
  // and not a silent default.
  EXPECT_THROW(transform_streaming_pool(ValueArray(in.clone()), {.use_log = true}), core::TypeError);
}

TEST(StreamingPoolTransform, BlocksArePaddedAndRegrouped) {
  // H 5, W 7, blocks 2 x 2: a 3 x 4 grid of blocks of 4 x C values.
  const std::int64_t T = 2, H = 5, W = 7, C = 3;
  const core::NdArray<float> in = frames(T, H, W, C);
  const core::NdArray<float> out =
      transform_streaming_pool(ValueArray(in.clone()), {.block_height = 2, .block_width = 2});
  // Both axes round up: 5 rows in blocks of 2 give 3, 7 columns give 4, and the last axis holds 2
  // * 2 * 3 = 12 values.
  ASSERT_EQ(out.shape(), (core::Shape{T, 3, 4, 4 * C}));
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t i = 0; i < 3; ++i) {
      for (std::int64_t j = 0; j < 4; ++j) {
        for (std::int64_t r = 0; r < 2; ++r) {
          for (std::int64_t c = 0; c < 2; ++c) {
            for (std::int64_t b = 0; b < C; ++b) {
              const std::int64_t y = i * 2 + r, x = j * 2 + c;
              // In the corner block i = 2, j = 3 only y = 4, x = 6 lies inside the frame, so 3 of
              // its 12 values are data and 9 are zero.
              const float expected = (y < H && x < W) ? in(t, y, x, b) : 0.0f;
              // Within a block the row varies slowest and the channel fastest: r = 1, c = 0, b = 2
              // is found at (1 * 2 + 0) * 3 + 2 = 8.
              EXPECT_EQ(out(t, i, j, (r * 2 + c) * C + b), expected);
            }
          }
        }
      }
    }
  }
  // A block taller than the frame: one block row, zeros below the frame.
  const core::NdArray<float> tall = transform_streaming_pool(ValueArray(frames(1, 2, 2, 1)), {.block_height = 4});
  // The block width stays at its default of 1, so the two columns remain two blocks of four rows
  // each. Column 0 reads 1, 3, 0, 0.
  EXPECT_EQ(tall.shape(), (core::Shape{1, 1, 2, 4}));
  EXPECT_EQ(tall(0, 0, 0, 1), 3.0f);
  EXPECT_EQ(tall(0, 0, 0, 3), 0.0f);
  // Blocks need the four axes T, H, W, C; a three-axis array is refused.
  EXPECT_THROW(transform_streaming_pool(ValueArray(core::NdArray<float>({2, 3, 4})), {.block_height = 2}),
               core::ValueError);
}

TEST(StreamingPoolTransform, BlockSizeFromTheConfiguration) {
  // A missing configuration and a configuration without the key both mean 1 x 1 blocks, the case
  // in which frames pass through ungrouped.
  EXPECT_EQ(config_block_size(std::nullopt), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(config_block_size(core::Json::object()), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(config_block_size(core::Json{{"block_size", {2, 3}}}), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_THROW(config_block_size(core::Json{{"block_size", {2, 3, 4}}}), core::ValueError);
}

// --- pool loader -------------------------------------------------------------------

TEST(StreamPoolLoader, ChunksOfTheTimeAxis) {
  // Rounds up: 50 steps are chunks of 24, 24 and 2. An empty axis still counts as one chunk.
  EXPECT_EQ(stream_chunk_count(50, 24), 3);
  EXPECT_EQ(stream_chunk_count(0, 24), 1);
  TrainingRng rng(711);
  for (int round = 0; round < 5; ++round) {
    // 32 chunks are asked for but only 3 exist, so each draw must cover all 50 timesteps once,
    // whatever the chunk order.
    const auto idx = draw_pool_time_indices(rng, 50, 24, 32);
    ASSERT_EQ(idx.size(), 50u);
    EXPECT_EQ(std::set<std::int64_t>(idx.begin(), idx.end()).size(), 50u);
    // Each chunk's timesteps ascend; chunks start at 0, 24 or 48.
    for (std::size_t k = 0; k < idx.size();) {
      EXPECT_EQ(idx[k] % 24, 0);
      // The chunk starting at 48 holds just 48 and 49. It may come anywhere in the draw, so the
      // walk steps by the length of the chunk it is on.
      const std::size_t len = idx[k] == 48 ? 2 : 24;
      for (std::size_t m = 1; m < len; ++m) EXPECT_EQ(idx[k + m], idx[k] + static_cast<std::int64_t>(m));
      k += len;
    }
  }
  // Fewer chunks per pool than there are: distinct chunks.
  const auto two = draw_pool_time_indices(rng, 100, 10, 2);
  EXPECT_EQ(two.size(), 20u);
  // Positions 0 and 10 are the first timesteps of the two drawn chunks; equal values would mean
  // one chunk drawn twice.
  EXPECT_NE(two[0], two[10]);
  // One chunk: the whole axis in order.
  EXPECT_EQ(draw_pool_time_indices(rng, 3, 24, 32), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(StreamPoolLoader, SameSeedSamePoolsAndErrorsArriveInOrder) {
  // Runs one loader and collects up to four items. The read counter is raised before the
  // comparison and starts at 1, so fail_at = 0 means that no read fails.
  auto run = [](int fail_at) {
    PoolChannel channel;
    int reads = 0;
    PoolLoaderInputs in{.frame_count = 100, .chunk_size_t = 10, .chunks_in_pool = 2};
    in.read_pool = [&](const std::vector<std::int64_t>& t) {
      if (++reads == fail_at) throw core::OSError("read failed");
      core::NdArray<float> pool({static_cast<std::int64_t>(t.size()), 1, 1, 1});
      for (std::size_t i = 0; i < t.size(); ++i) pool[static_cast<std::int64_t>(i)] = static_cast<float>(t[i]);
      return pool;
    };
    core::NamedThread loader(kStreamIoThreadName, [&] { load_pools(in, channel); });
    std::vector<std::vector<std::int64_t>> pools;
    std::string error;
    // The loader goes on producing until it is stopped or fails, so the consumer sets the limit.
    for (int k = 0; k < 4; ++k) {
      PoolItem item = channel.take();
      if (item.kind == PoolItem::Kind::sentinel) break;
      if (item.kind == PoolItem::Kind::error) {
        try {
          std::rethrow_exception(item.error);
        } catch (const core::OSError& e) {
          error = e.what();
        }
        // Goes on taking after an error so that the item behind it is seen too: a further pool
        // there would raise the pool count from 2 to 3.
        continue;
      }
      pools.push_back(item.time_indices);
    }
    // Must come before the join, since the loader may be blocked on a full queue that nobody
    // empties any more.
    channel.stop();
    loader.join();
    return std::pair{pools, error};
  };
  const auto a = run(0);
  const auto b = run(0);
  ASSERT_EQ(a.first.size(), 4u);
  EXPECT_EQ(a.first, b.first);
  // A failing third read: two pools, the error, then the end marker.
  const auto failed = run(3);
  EXPECT_EQ(failed.first.size(), 2u);
  EXPECT_EQ(failed.first[0], a.first[0]);
  EXPECT_EQ(failed.second, "read failed");
}

TEST(StreamPoolLoader, StopWhileWaitingForRoomPutsNothing) {
  PoolChannel channel;
  // Atomic because the loader thread raises it while the test thread reads it.
  std::atomic<int> reads{0};
  PoolLoaderInputs in{.frame_count = 10, .chunk_size_t = 5, .chunks_in_pool = 1};
  in.read_pool = [&](const std::vector<std::int64_t>& t) {
    ++reads;
    return core::NdArray<float>({static_cast<std::int64_t>(t.size())});
  };
  // Set once load_pools returns, which lets the test tell a waiting loader from a finished one
  // without joining it.
  core::Event ended;
  core::NamedThread loader(kStreamIoThreadName, [&] {
    load_pools(in, channel);
    ended.set();
  });
  // The first pool reaches the queue, then the loader waits for room.
  ASSERT_TRUE(test::eventually([&] { return channel.queued() > 0; }));
  ASSERT_EQ(channel.queued(), 1u);
  EXPECT_FALSE(ended.wait_for(std::chrono::milliseconds(150)));
  // The loader waits for room before it reads, so at most one pool sits in the queue and none is
  // held back in memory.
  EXPECT_EQ(reads, 1);  // one pool waits in the queue; no second read
  channel.stop();
  const bool gave_up = ended.wait_for(test::kHangTimeout);
  loader.join();
  ASSERT_TRUE(gave_up) << "the stopped loader is still waiting";
  // Stopping does not discard what was queued earlier; the pool can still be taken.
  EXPECT_EQ(channel.take().kind, PoolItem::Kind::pool);  // only the pool that was queued
}

// --- pool batch thread ---------------------------------------------------------------

struct BatchRig {
  // Inputs and pipeline for one pool in which row p has the target value p, so the targets of a
  // batch show which rows were drawn. Tests may change the inputs before calling run.
  PoolBatchInputs in;
  std::shared_ptr<HostBatchPipeline> pipeline;
  BatchRig(std::int64_t pool_size, std::int64_t steps, std::int64_t batch = 8) {
    core::NdArray<float> values({pool_size, 1});
    for (std::int64_t p = 0; p < pool_size; ++p) values[p] = static_cast<float>(p);
    in.stream_pool_values = values;
    in.spatial_coords = core::NdArray<float>({pool_size, 2}, 0.5f);
    in.pool_time_values = core::NdArray<float>({1}, 0.25f);
    in.spatial_size = pool_size;
    in.batch_size = batch;
    in.steps_for_pool = steps;
    in.prep_workers = 2;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(pool_size));
    for (std::int64_t p = 0; p < pool_size; ++p) rows[static_cast<std::size_t>(p)] = p;
    in.draw_rows = std::make_shared<const std::vector<std::int64_t>>(rows);
    // Three buffer pairs circulate between the batch thread and the consumer.
    pipeline = std::make_shared<HostBatchPipeline>(3, batch, 1, ValueType::float32);
  }
  std::vector<std::vector<std::int64_t>> run() {
    core::NamedThread t(kStreamBatchThreadName, [this] { make_pool_batches(in, *pipeline); });
    std::vector<std::vector<std::int64_t>> batches;
    // Ends when unpack yields nothing, which is how the end marker shows up here.
    while (auto b = HostBatchPipeline::unpack(pipeline->take_pending())) {
      std::vector<std::int64_t> rows;
      for (float v : pipeline->pair(*b).targets.f32()) rows.push_back(static_cast<std::int64_t>(v));
      batches.push_back(rows);
      // Without this the thread would run out of pairs after three batches and both sides would
      // wait forever. The rows are copied out first because the buffer may then be refilled.
      pipeline->return_buffer(*b);
    }
    t.join();
    return batches;
  }
};

TEST(PoolBatchThread, BatchesThenTheEndMarker) {
  // Zero steps still deliver the end marker; otherwise run would never return.
  EXPECT_TRUE(BatchRig(10, 0).run().empty());
  BatchRig rig(5, 6, 8);  // a pool smaller than the batch still fills every row
  const auto batches = rig.run();
  ASSERT_EQ(batches.size(), 6u);
  for (const auto& b : batches) {
    ASSERT_EQ(b.size(), 8u);
    for (std::int64_t v : b) EXPECT_LT(v, 5);
  }
  // The seed is 17000 + the steps completed before the pool.
  BatchRig same(5, 6, 8);
  EXPECT_EQ(same.run(), batches);
  BatchRig later(5, 6, 8);
  later.in.completed_steps = 100;
  EXPECT_NE(later.run(), batches);
}

TEST(PoolBatchThread, DrawsOnlyTheGivenRowsAndFollowTheSampler) {
  BatchRig rig(10, 4);
  rig.in.draw_rows = std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{2, 5, 7});
  for (const auto& b : rig.run()) {
    for (std::int64_t v : b) EXPECT_TRUE(v == 2 || v == 5 || v == 7) << v;
  }
  BatchRig weighted(10, 3);
  weighted.in.draw_rows = std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{2, 5, 7});
  // Weights belong to positions in draw_rows, not to pool rows: the heavy weight at position 1
  // selects row 5. The tiny weights leave the others a chance of about 2e-8 per draw.
  weighted.in.importance_sampler = std::make_shared<SamplerState>(build_sampler_state({1e-8f, 1.0f, 1e-8f}));
  for (const auto& b : weighted.run()) {
    for (std::int64_t v : b) EXPECT_EQ(v, 5);
  }
}

TEST(PoolBatchThread, StopWhileWaitingForAFreePair) {
  BatchRig rig(10, 100);
  core::NamedThread t(kStreamBatchThreadName, [&] { make_pool_batches(rig.in, *rig.pipeline); });
  // Take the three pairs and keep them: the thread waits for a free one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HostBatchPipeline::unpack(rig.pipeline->take_pending()));
  // Gives the thread time to reach its wait for a free pair, so that stop has to wake it there.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  rig.pipeline->stop();
  t.join();
  // The stop flag is cleared so the pipeline can be used again to look at what the thread left in
  // the queue.
  rig.pipeline->stop_event().clear();
  // No end marker was queued: an item put now is the first one out.
  ASSERT_TRUE(rig.pipeline->put_pending(PipelineItem::batch(42)));
  EXPECT_EQ(HostBatchPipeline::unpack(rig.pipeline->take_pending()), 42);
}

// --- device-resident pools and finite rows ------------------------------------------

TEST(ResidentStreamPool, BudgetExamples) {
  const std::int64_t gib = 1LL << 30;
  // Half of 1 GiB is 536870912 bytes; at 24 bytes per sample that holds 22369621 whole samples.
  // The last argument is far larger, so it does not cap the count.
  ResidentStreamBudget b = resident_stream_budget(1, gib, 0.5, 512, 1LL << 40);
  EXPECT_EQ(b.bytes_per_sample, 24);
  EXPECT_EQ(b.pool_limit, 536870912);
  EXPECT_EQ(b.resident_count, 22369621);
  b = resident_stream_budget(4, gib, 0.5, 512, 1LL << 40);
  // Going from 1 to 4 in the first argument adds 3 * 4 bytes: 24 + 12 = 36.
  EXPECT_EQ(b.bytes_per_sample, 36);
  EXPECT_EQ(b.resident_count, 14913080);
  // Memory would hold millions of samples, but the count stops at the 100000 that exist.
  EXPECT_EQ(resident_stream_budget(1, gib, 0.5, 512, 100000).resident_count, 100000);
  EXPECT_EQ(resident_stream_budget(1, gib, 0.5, 0, 100000).resident_count, 0);
  EXPECT_EQ(resident_stream_budget(1, 0, 0.5, 512, 100000).resident_count, 0);
}

TEST(ResidentStreamPool, RefreshSchedule) {
  ResidentRefreshSchedule s = resident_refresh_schedule(0, 5000, 1000, 0, 2);
  // The interval is 1000 * 2, while the first refresh already comes after 1000 steps.
  EXPECT_EQ(s.refresh_interval, 2000);
  EXPECT_EQ(s.refresh_at, 1000);  // just before step 1001, then before 3001
  EXPECT_FALSE(s.importance_active);
  EXPECT_EQ(resident_refresh_schedule(0, 800, 1000, 0, 2).refresh_at, 800);  // only after the pool's last step
  EXPECT_EQ(resident_refresh_schedule(300, 5000, 1000, 2000, 1).refresh_at, 2000);
}

TEST(FiniteTargetRows, RowsWithoutAnyFiniteTargetAreLeftOut) {
  core::NdArray<float> v({4, 2});
  const float inf = std::numeric_limits<float>::infinity();
  // Row 2 stays because one finite value is enough; row 3 goes because infinities count as not
  // finite, just like NaN.
  const float rows[4][2] = {{0.1f, 0.2f}, {kNaN, kNaN}, {kNaN, 0.3f}, {inf, -inf}};
  for (int r = 0; r < 4; ++r) {
    v(r, 0) = rows[r][0];
    v(r, 1) = rows[r][1];
  }
  EXPECT_EQ(finite_target_rows(v), (std::vector<std::int64_t>{0, 2}));
  // With no finite row at all, every row is returned instead of an empty list, so there is still
  // something to draw from.
  EXPECT_EQ(finite_target_rows(core::NdArray<float>({3, 1}, kNaN)), (std::vector<std::int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qorv::encoder
