// The producer/trainer hand-off and the in-memory batch producer: stop
// handling of the queue operations, strided coverage per pass, importance
// draws, errors travelling as items, and a producer that never outlives its
// run.
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/host_batch_producer.hpp"
#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {
namespace {

TEST(HostBatchPipeline, StopMakesTheProducerSideGiveUp) {
  HostBatchPipeline p(2, 4, 3, ValueType::float32);
  EXPECT_EQ(p.buffer_count(), 2);
  EXPECT_EQ(p.pair(0).coords.shape(), (core::Shape{4, 3}));
  EXPECT_EQ(p.pair(1).targets.shape(), (core::Shape{4, 3}));
  // Both pairs taken and queued: the queue is full.
  ASSERT_EQ(p.get_free_buffer(), 0);
  ASSERT_EQ(p.get_free_buffer(), 1);
  ASSERT_TRUE(p.put_pending(PipelineItem::batch(0)));
  ASSERT_TRUE(p.put_pending(PipelineItem::batch(1)));
  // A put on the full queue with no consumer waits, and gives up once stopped.
  std::atomic<bool> result{true};
  core::Event ended;
  core::NamedThread blocked("qorv-test-put", [&] {
    result = p.put_pending(PipelineItem::sentinel());
    ended.set();
  });
  EXPECT_FALSE(ended.wait_for(std::chrono::milliseconds(100)));
  p.stop();
  const bool gave_up = ended.wait_for(test::kHangTimeout);
  if (!gave_up) p.take_pending();  // make room, so the join below returns
  blocked.join();
  ASSERT_TRUE(gave_up) << "the stopped put is still waiting";
  EXPECT_FALSE(result);
  // Once stopped, both operations answer at once without touching the queues.
  EXPECT_FALSE(p.put_pending(PipelineItem::sentinel()));
  EXPECT_EQ(p.get_free_buffer(), std::nullopt);
  EXPECT_EQ(HostBatchPipeline::unpack(p.take_pending()), 0);
  EXPECT_EQ(HostBatchPipeline::unpack(p.take_pending()), 1);
}

TEST(HostBatchPipeline, ErrorItemsAreRaisedByTheConsumer) {
  HostBatchPipeline p(2, 1, 1, ValueType::float16);
  EXPECT_TRUE(p.pair(0).targets.is_f16());
  p.put_pending(PipelineItem::failure(std::make_exception_ptr(core::IndexError("boom"))));
  p.put_pending(PipelineItem::sentinel());
  EXPECT_THROW(HostBatchPipeline::unpack(p.take_pending()), core::IndexError);
  EXPECT_EQ(HostBatchPipeline::unpack(p.take_pending()), std::nullopt);
}

// A producer over `valid` samples whose target value is the sample's flat
// position, so each batch row tells which sample it holds.
struct ProducerRig {
  HostProducerInputs in;
  std::shared_ptr<HostBatchPipeline> pipeline;

  ProducerRig(std::vector<std::int64_t> valid, std::int64_t spatial_size, std::int64_t frames, std::int64_t batch,
              std::int64_t total_steps, std::int64_t buffers = 3) {
    const std::int64_t P = spatial_size * frames;
    core::NdArray<float> values({P, 1});
    for (std::int64_t p = 0; p < P; ++p) values[p] = static_cast<float>(p);
    in.stream_values = values;
    in.spatial_coords = core::NdArray<float>({spatial_size, 2}, 0.25f);
    in.time_values = core::NdArray<float>({frames}, 0.5f);
    in.spatial_size = spatial_size;
    in.batch_size = batch;
    in.sampling_steps_per_pass =
        std::max<std::int64_t>(1, (static_cast<std::int64_t>(valid.size()) + batch - 1) / batch);
    in.total_steps = total_steps;
    in.prep_workers = 2;
    in.valid_positions = std::make_shared<const std::vector<std::int64_t>>(std::move(valid));
    pipeline = std::make_shared<HostBatchPipeline>(buffers, batch, 1, ValueType::float32);
  }

  // Consumes every item: the positions of each batch, then the end marker.
  std::vector<std::vector<std::int64_t>> run() {
    std::vector<std::vector<std::int64_t>> batches;
    core::NamedThread producer(kBatchPrefetchThreadName, [this] { produce_batches(in, *pipeline); });
    while (auto buffer = HostBatchPipeline::unpack(pipeline->take_pending())) {
      const auto& t = pipeline->pair(*buffer).targets.f32();
      std::vector<std::int64_t> rows;
      for (std::int64_t i = 0; i < t.size(); ++i) rows.push_back(static_cast<std::int64_t>(t[i]));
      batches.push_back(rows);
      pipeline->return_buffer(*buffer);
    }
    producer.join();
    return batches;
  }
};

TEST(HostBatchProducer, EveryPassCoversEveryValidSample) {
  std::vector<std::int64_t> valid;
  for (std::int64_t p = 0; p < 200; p += 3) valid.push_back(p);  // 67 samples
  const std::set<std::int64_t> all(valid.begin(), valid.end());
  ProducerRig rig(valid, 50, 4, 16, 13);  // 5 steps a pass, the last pass cut short
  const auto batches = rig.run();
  ASSERT_EQ(batches.size(), 13u);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    std::vector<std::int64_t> draws;
    for (std::size_t s = 0; s < 5; ++s) {
      const auto& b = batches[pass * 5 + s];
      draws.insert(draws.end(), b.begin(), b.end());
    }
    // The first valid_count draws of a pass visit each sample once; the rest
    // repeat the pass's first samples.
    const std::set<std::int64_t> first(draws.begin(), draws.begin() + 67);
    EXPECT_EQ(first, all);
    for (std::size_t k = 67; k < draws.size(); ++k) EXPECT_EQ(draws[k], draws[k - 67]);
  }
  // Row coordinates come from the spatial table and the frame's time.
  EXPECT_EQ(rig.pipeline->pair(0).coords(0, 0), 0.25f);
  EXPECT_EQ(rig.pipeline->pair(0).coords(0, 2), 0.5f);
}

TEST(HostBatchProducer, SmallSampleCounts) {
  // One sample: every row of every batch is that sample.
  ProducerRig one({7}, 10, 1, 4, 3);
  for (const auto& b : one.run()) EXPECT_EQ(b, (std::vector<std::int64_t>{7, 7, 7, 7}));
  // Fewer samples than a batch: each step is a pass listing all, then repeating.
  ProducerRig few({1, 2, 3}, 10, 1, 7, 4);
  for (const auto& b : few.run()) {
    EXPECT_EQ(std::set<std::int64_t>(b.begin(), b.begin() + 3), (std::set<std::int64_t>{1, 2, 3}));
    for (std::size_t k = 3; k < b.size(); ++k) EXPECT_EQ(b[k], b[k - 3]);
  }
}

TEST(HostBatchProducer, StopBeforeStartQueuesNothing) {
  ProducerRig rig({0, 1, 2, 3, 4}, 5, 1, 2, 100);
  rig.pipeline->stop();
  core::NamedThread producer(kBatchPrefetchThreadName, [&] { produce_batches(rig.in, *rig.pipeline); });
  producer.join();
  // Nothing was queued: the free queue still holds every pair.
  rig.pipeline->stop_event().clear();
  std::set<std::int64_t> free;
  for (int i = 0; i < 3; ++i) free.insert(*rig.pipeline->get_free_buffer());
  EXPECT_EQ(free.size(), 3u);
}

TEST(HostBatchProducer, ImportanceDrawsAndErrorsTravelInOrder) {
  std::vector<std::int64_t> valid = {10, 11, 12, 13};
  ProducerRig rig(valid, 20, 1, 8, 50, 2);
  // All weight on the third valid sample.
  auto sampler = std::make_shared<SamplerState>(build_sampler_state({1e-8f, 1e-8f, 1.0f, 1e-8f}));
  core::NamedThread producer(kBatchPrefetchThreadName, [&] { produce_batches(rig.in, *rig.pipeline); });
  // Declared after the thread, so a failing assertion stops it before the join.
  const std::unique_ptr<void, std::function<void(void*)>> stop_on_exit(this, [&](void*) { rig.pipeline->stop(); });
  auto first = HostBatchPipeline::unpack(rig.pipeline->take_pending());
  ASSERT_TRUE(first);
  rig.pipeline->publish_sampler(sampler, 1 + rig.pipeline->buffer_count());
  rig.pipeline->return_buffer(*first);
  // Batches already queued keep their uniform draws; later ones are importance draws.
  std::map<std::string, int> kinds;
  bool raised = false;
  for (int step = 1; step < 50 && !raised; ++step) {
    try {
      auto buffer = HostBatchPipeline::unpack(rig.pipeline->take_pending());
      ASSERT_TRUE(buffer);
      const auto& t = rig.pipeline->pair(*buffer).targets.f32();
      bool all12 = true;
      for (float v : t) all12 = all12 && v == 12.0f;
      kinds[all12 ? "importance" : "uniform"] += 1;
      rig.pipeline->return_buffer(*buffer);
      // A malformed sampler makes the next draw fail.
      if (kinds["importance"] == 3) {
        rig.pipeline->publish_sampler(std::make_shared<SamplerState>(), step + 1 + rig.pipeline->buffer_count());
      }
    } catch (const core::ValueError&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_GE(kinds["importance"], 3);
  EXPECT_LE(kinds["uniform"], 2);
  // Exactly the steps before the one it was published for, however far
  // ahead the producer ran: the same run always draws the same batches.
  EXPECT_EQ(kinds["uniform"], 2);
  // After the error item comes the end marker, and the thread ends.
  EXPECT_EQ(HostBatchPipeline::unpack(rig.pipeline->take_pending()), std::nullopt);
  producer.join();
}

// The rows of every batch a source hands the trainer, the producer thread
// running ahead or not; a sampler is published after the fifth batch.
// `failed_at` is the step whose batch raised, or -1.
struct SourceRun {
  std::vector<std::vector<std::int64_t>> batches;
  std::int64_t made_by_trainer = 0;
  std::int64_t failed_at = -1;
};

SourceRun run_source(ProducerRig& rig, bool with_producer, std::shared_ptr<const SamplerState> sampler) {
  SourceRun out;
  HostBatchSource source(rig.in, *rig.pipeline);
  {
    std::optional<core::NamedThread> producer;
    if (with_producer) producer.emplace(kBatchPrefetchThreadName, [&] { source.run_ahead(); });
    // Declared after the thread, so it is stopped before the join.
    const std::unique_ptr<void, std::function<void(void*)>> stop_on_exit(&out, [&](void*) { rig.pipeline->stop(); });
    for (std::int64_t step = 0; step < rig.in.total_steps; ++step) {
      if (step == 5) rig.pipeline->publish_sampler(sampler, step + rig.pipeline->buffer_count());
      std::optional<std::int64_t> buffer;
      try {
        buffer = source.next_batch();
      } catch (const core::ValueError&) {
        out.failed_at = step;
        break;
      }
      if (!buffer) break;
      const auto& t = rig.pipeline->pair(*buffer).targets.f32();
      out.batches.emplace_back(t.begin(), t.end());
      rig.pipeline->return_buffer(*buffer);
    }
  }
  out.made_by_trainer = source.made_by_trainer();
  return out;
}

TEST(HostBatchProducer, BatchesAreTheSameWhoeverMakesThem) {
  std::vector<std::int64_t> valid;
  for (std::int64_t p = 0; p < 300; p += 7) valid.push_back(p);  // 43 samples
  const auto sampler = std::make_shared<const SamplerState>(build_sampler_state(
      std::vector<float>(valid.size(), 1.0f)));
  const auto malformed = std::make_shared<const SamplerState>();
  struct Case {
    std::int64_t buffers;
    std::shared_ptr<const SamplerState> sampler;
  };
  for (const Case& k : {Case{2, sampler}, Case{3, sampler}, Case{5, malformed}}) {
    // The trainer alone makes every batch: the reference.
    ProducerRig alone(valid, 60, 5, 8, 40, k.buffers);
    const SourceRun want = run_source(alone, false, k.sampler);
    EXPECT_EQ(want.made_by_trainer, static_cast<std::int64_t>(want.batches.size()));
    if (k.sampler == malformed) {
      // The first step that draws from the malformed sampler fails.
      EXPECT_EQ(want.failed_at, 5 + k.buffers);
    } else {
      ASSERT_EQ(want.batches.size(), 40u);
    }
    for (int round = 0; round < 20; ++round) {
      ProducerRig both(valid, 60, 5, 8, 40, k.buffers);
      const SourceRun got = run_source(both, true, k.sampler);
      EXPECT_EQ(got.batches, want.batches) << "buffers " << k.buffers << " round " << round;
      EXPECT_EQ(got.failed_at, want.failed_at) << "buffers " << k.buffers << " round " << round;
    }
  }
  EXPECT_TRUE(test::qorv_threads_after_join().empty());
}

TEST(HostBatchProducer, UniformOrderIsTheStridedFormula) {
  // Row i of step s: (offset + ((s mod S) * B + i) * stride) mod count, for
  // counts small and past 32 bits, strides up to count - 1 and offsets near count.
  struct Case {
    std::uint64_t count, stride, offset;
    std::int64_t step, steps_per_pass, batch;
  };
  const Case cases[] = {{1, 1, 0, 0, 1, 5},
                        {10, 3, 4, 1, 4, 7},
                        {10, 9, 9, 3, 2, 25},
                        {67, 17, 66, 12, 5, 16},
                        {(1ull << 40) + 7, (1ull << 40) + 6, (1ull << 40) + 1, 9, 1000, 64}};
  for (const Case& k : cases) {
    std::vector<std::int64_t> order;
    uniform_batch_order(k.step, k.steps_per_pass, k.batch, k.stride, k.offset, k.count, order);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(k.batch));
    const auto first = static_cast<std::uint64_t>(k.step % k.steps_per_pass) * static_cast<std::uint64_t>(k.batch);
    for (std::int64_t i = 0; i < k.batch; ++i) {
      ASSERT_EQ(static_cast<std::uint64_t>(order[static_cast<std::size_t>(i)]),
                strided_index(k.offset, first + static_cast<std::uint64_t>(i), k.stride, k.count))
          << k.count << " row " << i;
    }
  }
}

TEST(HostBatchProducer, FusedGatherIndexGuard) {
  EXPECT_TRUE(fused_gather_index_fits(100000000, 200, 524288));
  EXPECT_TRUE(fused_gather_index_fits(4294967295ull, 1, 1));
  EXPECT_FALSE(fused_gather_index_fits(4294967295ull, 3, 2147483648ll));
}

}  // namespace
}  // namespace qorv::encoder
