// The shared WGPU decoder pool on the emulated GPU engine: slots, hits,
// least-recently-used takeover, rebuilds, failures, statistics and the one
// lock that serialises owners on several threads.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "support/emulated_gpu.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/reader/wgpu_decoder_pool.hpp"
#include "reader/native_test_config.hpp"

namespace qorv::reader {
namespace {

using core::Json;
using core::NdArray;
using engine::EmulatedGpuModule;

// Configurations reach the pool as JSON text. These two differ, so moving a slot from one to the
// other costs a decoder rebuild, while owners that share a text can reuse the built decoder.
const std::string kConfigA = core::dumps(fixtures::tiny_model_config(2));
const std::string kConfigB = core::dumps(fixtures::tiny_model_config(3));

// The length comes from the network layout of the configuration, so the array always fits its
// decoder. Different seeds give different weights, which makes decoding with another owner's
// weights visible in the output.
NdArray<float> weights_for(const std::string& config, std::uint32_t seed) {
  const auto n = engine::make_network_layout(engine::parse_model_config_json(config)).weight_count;
  return fixtures::random_array({n}, seed, -0.5f, 0.5f);
}

// A weight source that counts how often the pool materialises it.
struct CountingSource {
  NdArray<float> weights;
  // Shared with every loader made by source(), so calls made through copies of the loader are
  // still counted here.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  WeightSource source() const {
    // Captures by value, so the loader holds no reference to this struct.
    return WeightLoader([w = weights, c = calls] {
      ++*c;
      return DecoderWeights(w);
    });
  }
};

TEST(WgpuDecoderPool, Construction) {
  EmulatedGpuModule mod;
  EXPECT_EQ(NativeWgpuDecoderPool(2, &mod).max_slots(), 2);
  EXPECT_EQ(NativeWgpuDecoderPool().max_slots(), 2);
  // Zero and negative counts are both refused. FAIL() is reached only when the constructor accepts
  // the value.
  for (std::int64_t bad : {0, -3}) {
    try {
      NativeWgpuDecoderPool p(bad, &mod);
      FAIL();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "max_slots must be positive");
    }
  }
  EXPECT_THROW(NativeWgpuDecoderPool(2, nullptr), core::RuntimeError);

  NativeWgpuDecoderPool pool(2, &mod);
  // Compares the whole object, so adding, renaming or dropping a statistic also fails here.
  EXPECT_EQ(pool.cache_info(), (Json{{"slots", 0}, {"max_slots", 2}, {"hits", 0}, {"uploads", 0},
                                     {"quantized_uploads", 0}, {"quantized_fallbacks", 0}, {"uploaded_bytes", 0},
                                     {"evictions", 0}, {"decoder_rebuilds", 0}, {"resident_weight_bytes", 0}}));
  // Owner numbers start at 1 and clear() does not restart them: the next one is 3. An old owner's
  // key therefore never matches a newer owner.
  EXPECT_EQ(pool.new_owner(), 1);
  EXPECT_EQ(pool.new_owner(), 2);
  EXPECT_EQ(pool.clear(), 0);
  EXPECT_EQ(pool.new_owner(), 3);
}

TEST(WgpuDecoderPool, RepeatedQueriesHitAndUploadOnce) {
  EmulatedGpuModule mod;
  NativeWgpuDecoderPool pool(2, &mod);
  CountingSource a{weights_for(kConfigA, 1)};
  const NdArray<float> c = fixtures::coords(6);
  // Reference decoder with the same weights; the pool's output must equal its output exactly, with
  // no tolerance.
  engine::CpuDecoder ref(kConfigA);
  ref.load_weights(a.weights.span());
  for (int i = 0; i < 3; ++i) {
    const NdArray<float> out = pool.forward({1, 1}, kConfigA, a.source(), c);
    EXPECT_EQ(out.shape(), (core::Shape{6, 2}));
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()), ref.forward(c.span()));
  }
  // The loader runs only on a miss, so three queries materialise the weights once and count one
  // upload and two hits.
  EXPECT_EQ(*a.calls, 1);
  const Json info = pool.cache_info();
  EXPECT_EQ(info["uploads"], 1);
  EXPECT_EQ(info["hits"], 2);
  EXPECT_EQ(info["slots"], 1);
  // Each weight is resident as a four-byte float.
  EXPECT_EQ(info["resident_weight_bytes"], a.weights.size() * 4);
  EXPECT_EQ(info["uploaded_bytes"], a.weights.size() * 4);
}

TEST(WgpuDecoderPool, AlternatingOwnersOnOneSlot) {
  EmulatedGpuModule mod;
  NativeWgpuDecoderPool same(1, &mod);
  const auto wa = weights_for(kConfigA, 1), wb = weights_for(kConfigA, 2);
  // Eight prepares alternate between two keys on one slot, so none hits. The first fills the empty
  // slot and the other seven each evict. Both owners share a configuration, so the decoder is
  // built once and only its weights change.
  for (int i = 0; i < 4; ++i) {
    same.prepare({1, 1}, kConfigA, DecoderWeights(wa));
    same.prepare({2, 1}, kConfigA, DecoderWeights(wb));
  }
  EXPECT_EQ(same.cache_info()["evictions"], 7);
  EXPECT_EQ(same.cache_info()["decoder_rebuilds"], 1);
  EXPECT_EQ(same.cache_info()["hits"], 0);

  NativeWgpuDecoderPool mixed(1, &mod);
  const auto wc = weights_for(kConfigB, 3);
  // Here the configuration changes on each of the four prepares, so each one rebuilds the decoder.
  for (int i = 0; i < 2; ++i) {
    mixed.prepare({1, 1}, kConfigA, DecoderWeights(wa));
    mixed.prepare({2, 1}, kConfigB, DecoderWeights(wc));
  }
  EXPECT_EQ(mixed.cache_info()["decoder_rebuilds"], 4);
}

TEST(WgpuDecoderPool, LeastRecentlyUsedSlotIsTakenOver) {
  EmulatedGpuModule mod;
  NativeWgpuDecoderPool pool(2, &mod);
  // One set of weights serves all three keys: residency follows the key, not the contents.
  const DecoderWeights w(weights_for(kConfigA, 1));
  pool.prepare({1, 1}, kConfigA, w);  // A
  pool.prepare({2, 1}, kConfigA, w);  // B
  pool.prepare({1, 1}, kConfigA, w);  // A again: hit
  pool.prepare({3, 1}, kConfigA, w);  // C takes B's slot
  // B was used least recently because the repeated A refreshed its slot. An owner without a slot
  // reports nothing but the resident flag.
  EXPECT_EQ(pool.owner_info({2, 1}), (Json{{"resident", false}}));
  EXPECT_TRUE(pool.owner_info({1, 1})["resident"]);
  EXPECT_TRUE(pool.owner_info({3, 1})["resident"]);
  EXPECT_EQ(pool.cache_info()["evictions"], 1);

  // A resident key whose configuration differs is a miss.
  pool.prepare({1, 1}, kConfigB, DecoderWeights(weights_for(kConfigB, 2)));
  // The only hit is still the repeated A. The four uploads are A, B, C and A under its new
  // configuration.
  EXPECT_EQ(pool.cache_info()["hits"], 1);
  EXPECT_EQ(pool.cache_info()["uploads"], 4);
}

TEST(WgpuDecoderPool, FailingWeightSourceReleasesTheSlot) {
  EmulatedGpuModule mod;
  NativeWgpuDecoderPool pool(1, &mod);
  CountingSource a{weights_for(kConfigA, 1)};
  pool.prepare({1, 1}, kConfigA, a.source());
  // The return type must be spelled out: a lambda that only throws would otherwise deduce void.
  const WeightSource failing = WeightLoader([]() -> DecoderWeights {
    throw core::RuntimeError("shared WGPU decoder weights are unavailable");
  });
  // The loader's exception reaches the caller. By then the only slot has been taken from the first
  // owner, so afterwards neither owner is resident and no later query can hit a slot without valid
  // weights.
  EXPECT_THROW(pool.prepare({2, 1}, kConfigA, failing), core::RuntimeError);
  EXPECT_EQ(pool.cache_info()["uploads"], 1);
  EXPECT_EQ(pool.owner_info({1, 1}), (Json{{"resident", false}}));
  pool.prepare({1, 1}, kConfigA, a.source());  // misses and uploads again
  EXPECT_EQ(*a.calls, 2);
  EXPECT_EQ(pool.cache_info()["hits"], 0);
}

TEST(WgpuDecoderPool, PackedWeightsCountCompactUploadsAndFallbacks) {
  EmulatedGpuModule mod;
  NativeWgpuDecoderPool pool(2, &mod);
  const auto n = weights_for(kConfigA, 1).size();
  // One byte per weight, each decoding to 3 / 64 = 0.046875.
  const auto raw = std::make_shared<const core::Bytes>(static_cast<std::size_t>(n), std::uint8_t{3});
  const PackedWeights packed = packed_weights(raw, {{"mode", "int8"}, {"scale", 64.0}});

  const PoolPrepareResult r = pool.prepare({1, 1}, kConfigA, DecoderWeights(packed));
  EXPECT_EQ(r.loaded, n);
  EXPECT_EQ(r.adapter_name, "Emulated GPU");
  EXPECT_EQ(r.weight_buffer_count, 1);
  Json info = pool.cache_info();
  EXPECT_EQ(info["quantized_uploads"], 1);
  // The packed upload transfers one byte per weight, but resident memory is counted at the
  // expanded four bytes.
  EXPECT_EQ(info["uploaded_bytes"], n);
  EXPECT_EQ(info["resident_weight_bytes"], 4 * n);

  // Without the compact operation the pool falls back to uploading floats, so the total grows from
  // n to n + 4n = 5n bytes. Without adapter_name it reports the generic name "WGPU".
  mod.options().missing_ops = {"load_compact_weights", "adapter_name"};
  pool.prepare({2, 1}, kConfigA, DecoderWeights(packed));
  info = pool.cache_info();
  EXPECT_EQ(info["quantized_fallbacks"], 1);
  EXPECT_EQ(info["uploaded_bytes"], 5 * n);
  EXPECT_EQ(pool.owner_info({2, 1})["adapter_name"], "WGPU");

  // Collects the keys in iteration order, so the comparison fixes their order as well as their
  // names.
  const Json owner = pool.owner_info({1, 1});
  std::vector<std::string> keys;
  for (const auto& [k, v] : owner.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"resident", "adapter_name", "weight_buffer_count", "cache_allocation_count",
                                            "cooperative_decode_enabled", "fused_decode_enabled",
                                            "fused_decode_min_batch"}));

  // Returns the number of slots dropped. Slot and resident figures fall to zero, while cumulative
  // counters such as uploads are kept.
  EXPECT_EQ(pool.clear(), 2);
  info = pool.cache_info();
  EXPECT_EQ(info["slots"], 0);
  EXPECT_EQ(info["resident_weight_bytes"], 0);
  EXPECT_EQ(info["uploads"], 2);
}

TEST(WgpuDecoderPool, OwnersOnManyThreadsShareOneLock) {
  EmulatedGpuModule mod;
  // A single slot for four owners makes the threads keep taking it from each other.
  NativeWgpuDecoderPool pool(1, &mod);
  constexpr int kThreads = 4, kQueries = 25;
  std::vector<NdArray<float>> weights;
  std::vector<std::vector<float>> expected;
  const NdArray<float> c = fixtures::coords(5);
  for (int t = 0; t < kThreads; ++t) {
    weights.push_back(weights_for(kConfigA, 100 + t));
    engine::CpuDecoder ref(kConfigA);
    ref.load_weights(weights.back().span());
    expected.push_back(ref.forward(c.span()));
  }
  std::atomic<int> mismatches{0};
  {
    // The inner scope destroys the thread objects before the totals are read; the checks below
    // rely on every worker having finished.
    std::vector<std::unique_ptr<core::NamedThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<core::NamedThread>("pool-test", [&, t] {
        for (int q = 0; q < kQueries; ++q) {
          // Upload and decode must happen under one hold of the lock. Otherwise another owner
          // could replace the weights in between and the output would match the wrong reference.
          const NdArray<float> out = pool.forward({t + 1, 1}, kConfigA, DecoderWeights(weights[t]), c);
          if (std::vector<float>(out.begin(), out.end()) != expected[t]) ++mismatches;
        }
      }));
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  const Json info = pool.cache_info();
  // How queries split into hits and uploads depends on scheduling, but each of the 4 * 25 = 100
  // counts as exactly one of them.
  EXPECT_EQ(info["hits"].get<int>() + info["uploads"].get<int>(), kThreads * kQueries);

  // A query waits while another holder keeps the lock.
  std::atomic<bool> done{false};
  {
    // Taken before the thread starts, so its query cannot slip in first.
    std::unique_lock hold(pool.lock());
    core::NamedThread waiter("pool-wait", [&] {
      pool.forward({9, 1}, kConfigA, DecoderWeights(weights[0]), c);
      done = true;
    });
    // Gives the waiter time to reach the lock. A slow start cannot fail the check, since done
    // stays false either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Must come before the scope ends: waiter is declared after hold and so destroyed first, and
    // waiting for it with the lock still held would never finish.
    hold.unlock();
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace qorv::reader
