// The decoder binding: layout check messages, adapter list, weight upload
// paths, decoder construction by device with its fallbacks, weight loading
// and the one-time CPU retry, run against the built-in engine and the
// host-emulated GPU engine.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "support/emulated_gpu.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/reader/engine_decoder.hpp"
#include "reader/native_test_config.hpp"

namespace qorv::reader {
namespace {

using core::Json;
using core::NdArray;
using engine::EmulatedGpuModule;
using engine::EmulatedGpuOptions;

const Json kConfig = fixtures::tiny_model_config();

// Derived from the parsed layout rather than written as a number, so the tests follow a change of
// the tiny model.
std::int64_t weight_count(const Json& config = kConfig) {
  return engine::make_network_layout(engine::parse_model_config(config)).weight_count;
}

// The same seed must give the same array: the area test draws seed 12 twice and compares the two
// results exactly.
NdArray<float> random_weights(std::uint32_t seed, const Json& config = kConfig) {
  return fixtures::random_array({weight_count(config)}, seed, -0.5f, 0.5f);
}

// The flat weights stored as float16, packed for a compact upload.
PackedWeights packed_f16(std::uint32_t seed) {
  // Rounding to float16 changes the values, so a reference for packed weights must come from the
  // packed object's decode(), not from random_weights with the same seed.
  const NdArray<float> w = random_weights(seed);
  auto raw = std::make_shared<core::Bytes>(static_cast<std::size_t>(w.size()) * 2);
  for (std::int64_t i = 0; i < w.size(); ++i) {
    const std::uint16_t h = core::f16_bits(w[i]);
    // Copies the half in host byte order, two bytes per weight, so weight i starts at byte 2 * i.
    std::memcpy(raw->data() + 2 * i, &h, 2);
  }
  return packed_weights(raw, {{"mode", "float16"}});
}

// The reference: the CPU engine decoder itself.
std::vector<float> cpu_forward(const NdArray<float>& w, const NdArray<float>& coords) {
  // A fresh decoder for each reference keeps it free of state from the decoder under test. Tests
  // compare with it by exact equality, so a fallback to the CPU must give identical floats, not
  // merely close ones.
  engine::CpuDecoder d(core::dumps(kConfig));
  d.load_weights(w.span());
  return d.forward(coords.span());
}

std::vector<float> values(const NdArray<float>& a) { return {a.begin(), a.end()}; }

// Makes the next device call of one of `ops` fail.
void fail_next(EmulatedGpuModule& mod, std::set<std::string> ops, bool always = false) {
  mod.options().fail_ops = std::move(ops);
  // The target is an absolute call number: after 7 logged device calls it becomes 8. Arm this
  // right before the call under test, since a device call in between would use up that number.
  mod.options().fail_on_call = mod.log().device_calls() + 1;
  mod.options().fail_always = always;
}

// Catches the capability error alone, so a conversion error escapes and fails the test instead of
// being taken for a message.
std::string capability_message(const Json& config) {
  try {
    validate_native_config(config);
  } catch (const NativeCapabilityError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(ValidateNativeConfig, AcceptsTheProfile) {
  // Missing keys and a null norm_mode count as supported, and numbers may arrive as 3.0 or "3", or
  // as 0 for false. Tightening the conversion would reject configs that load today.
  for (const Json& c : {Json::object(),
                        Json{{"type", "HashField"}, {"spatial_dims", 2}, {"norm_mode", 3},
                             {"enable_deformation", false}, {"temporal_mode", "hash3d"}},
                        Json{{"norm_mode", 3.0}}, Json{{"norm_mode", "3"}}, Json{{"norm_mode", nullptr}},
                        Json{{"spatial_dims", "2"}}, Json{{"spatial_dims", 2.0}}, Json{{"enable_deformation", 0}}}) {
    EXPECT_EQ(capability_message(c), "<accepted>") << c.dump();
  }
}

// Problems are gathered into one message instead of stopping at the first. The order is fixed,
// with the model type ahead of norm_mode and temporal_mode last, whatever order the keys have in
// the config.
TEST(ValidateNativeConfig, ListsEveryProblemInOrder) {
  const std::string tail = "; this native-only build supports norm_mode=3 hash3d models only.";
  EXPECT_EQ(capability_message({{"spatial_dims", 3}, {"enable_deformation", true}}),
            "Native V1 cannot interpret spatial_dims=3, deformation network" + tail);
  EXPECT_EQ(capability_message({{"type", "Other"}, {"norm_mode", 2}, {"temporal_mode", "latent"}}),
            "Native V1 cannot interpret model type 'Other', norm_mode=2, temporal_mode='latent'" + tail);
  // The two fields print differently: norm_mode shows the value as given, 2.0, while spatial_dims
  // is shown after conversion to an integer, 3.
  EXPECT_EQ(capability_message({{"norm_mode", 2.0}}), "Native V1 cannot interpret norm_mode=2.0" + tail);
  EXPECT_EQ(capability_message({{"spatial_dims", 3.0}}), "Native V1 cannot interpret spatial_dims=3" + tail);
  EXPECT_EQ(capability_message({{"type", 5}}), "Native V1 cannot interpret model type '5'" + tail);
  // The capability error is also a ValueError, so callers that catch the general type still see
  // it.
  EXPECT_THROW(validate_native_config({{"type", "x"}}), core::ValueError);
}

TEST(ValidateNativeConfig, ConversionErrorsAreNotCapabilityErrors) {
  try {
    validate_native_config({{"spatial_dims", "two"}});
    // Reached when nothing is thrown, so a silently accepted "two" fails the test.
    FAIL();
  } catch (const NativeCapabilityError&) {
    FAIL() << "conversion error reported as a capability error";
  } catch (const core::ValueError&) {
  }
  EXPECT_THROW(validate_native_config(Json::array()), core::TypeError);
}

TEST(ListWgpuAdapters, WhatTheEngineLists) {
  EXPECT_EQ(list_wgpu_adapters()[0]["device_type"], "Cpu");  // the built-in engine lists itself
  // Passing a null module differs from leaving the argument out: null gives an empty array, while
  // the default asks the built-in engine.
  EXPECT_EQ(list_wgpu_adapters(nullptr), Json::array());
  EmulatedGpuModule mod(EmulatedGpuOptions{.adapters_json = R"([{"index": 0, "name": "E", "preferred": true}])"});
  const Json adapters = list_wgpu_adapters(&mod);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]["name"], "E");
}

// The reported byte count shows which path ran: 2 bytes per weight for the compact float16 upload,
// 4 for the float32 one.
TEST(UploadNativeWeights, CompactFloat32AndRefusedCompactPaths) {
  const PackedWeights packed = packed_f16(3);
  const std::int64_t n = weight_count();
  EmulatedGpuModule mod;
  auto gpu = mod.new_decoder("NativeWgpuDecoder", core::dumps(kConfig));

  const UploadResult compact = upload_native_weights(*gpu, packed);
  EXPECT_EQ(compact.loaded, n);
  EXPECT_TRUE(compact.compact);
  EXPECT_EQ(compact.bytes, 2 * n);

  // Just the compact call is set to fail, so the same upload can go on with the decoded float32
  // form and report it instead of throwing.
  fail_next(mod, {"load_compact_weights"});
  const UploadResult refused = upload_native_weights(*gpu, packed);
  EXPECT_FALSE(refused.compact);
  EXPECT_EQ(refused.bytes, 4 * n);

  // Here the engine lacks the compact call altogether, as opposed to having it and failing. The
  // outcome must be the same.
  mod.options().missing_ops = {"load_compact_weights"};
  const UploadResult plain = upload_native_weights(*gpu, packed);
  EXPECT_EQ(plain.loaded, n);
  EXPECT_FALSE(plain.compact);
  EXPECT_EQ(plain.bytes, 4 * n);
}

TEST(NativeDecoderConstruction, CpuDefaults) {
  NativeDecoder d(kConfig);
  EXPECT_EQ(d.device(), "cpu");
  EXPECT_EQ(d.last_device(), "cpu");
  EXPECT_FALSE(d.fallback_reason().has_value());
  EXPECT_FALSE(d.uses_shared_wgpu_pool());
  EXPECT_EQ(d._pool_generation(), 0);
  EXPECT_EQ(d.adapter_name(), "CPU");
  EXPECT_EQ(d.out_dim(), 2);
  // The CPU decoder is used whatever the query size, so 1 point and 1000000 points get the same
  // object.
  EXPECT_EQ(d._decoder_for_query(1), d._decoder_for_query(1000000));
  EXPECT_EQ(d.area_query_limit(), 0);
}

// Several arguments are wrong at once here, which pins the order of the checks: the config's
// capabilities first, then the device name, then the presence of an engine.
TEST(NativeDecoderConstruction, ErrorsInOrder) {
  const auto message = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<constructed>";
  };
  EXPECT_EQ(message([] { NativeDecoder(kConfig, "gpu", nullptr, nullptr); }),
            "native device must be 'cpu', 'wgpu', or 'cuda'");
  EXPECT_EQ(message([] { NativeDecoder(kConfig, "cpu", nullptr, nullptr); }),
            "native backends require a pyqorv wheel with the built-in pyqorv._native extension");
  // The config, the device name and the engine are all bad, and the capability error wins.
  EXPECT_THROW(NativeDecoder({{"spatial_dims", 3}}, "gpu", nullptr, nullptr), NativeCapabilityError);
  // Device names are case-sensitive.
  EXPECT_THROW(NativeDecoder(kConfig, "WGPU"), core::ValueError);
  auto pool = std::make_shared<NativeWgpuDecoderPool>();
  // A pool is refused for the CPU and for cuda instead of being ignored.
  EXPECT_EQ(message([&] { NativeDecoder(kConfig, "cpu", pool); }), "decoder_pool is only valid for device='wgpu'");
  EXPECT_EQ(message([&] { NativeDecoder(kConfig, "cuda", pool); }), "decoder_pool is only valid for device='wgpu'");
}

// Neither GPU runtime is in this build: both devices decode on the CPU and
// say why.
TEST(NativeDecoderConstruction, GpuDevicesFallBackToCpuOnThisBuild) {
  // No emulated module is passed, so the build's own engine answers. device() reports what really
  // decodes, while requested_device() keeps what the caller asked for.
  for (const auto& [device, why] : {std::pair{"wgpu", engine::kWgpuUnavailable}, {"cuda", engine::kCudaUnavailable}}) {
    NativeDecoder d(kConfig, device);
    EXPECT_EQ(d.device(), "cpu") << device;
    EXPECT_EQ(d.last_device(), "cpu");
    EXPECT_EQ(d.requested_device(), device);
    EXPECT_EQ(d.adapter_name(), "CPU");
    EXPECT_EQ(d.fallback_reason(), std::string(why));
    const NdArray<float> w = random_weights(5);
    d.load_weights(w);
    const NdArray<float> c = fixtures::coords(7);
    EXPECT_EQ(values(d.forward(c)), cpu_forward(w, c)) << device;
    EXPECT_EQ(d.last_device(), "cpu");
  }
}

TEST(NativeDecoderConstruction, EmulatedCudaServesOrFallsBack) {
  EmulatedGpuModule mod;
  NativeDecoder cuda(kConfig, "cuda", nullptr, &mod);
  EXPECT_EQ(cuda.device(), "cuda");
  EXPECT_FALSE(cuda.fallback_reason().has_value());
  // The emulated constructor throws for this class, and its message must come through unchanged as
  // the fallback reason. Construction itself succeeds, and the decoder then works as a CPU one.
  EmulatedGpuModule no_device(EmulatedGpuOptions{.construction_errors = {{"NativeCudaDecoder", "no CUDA device"}}});
  NativeDecoder cpu(kConfig, "cuda", nullptr, &no_device);
  EXPECT_EQ(cpu.device(), "cpu");
  EXPECT_EQ(cpu.fallback_reason(), "no CUDA device");
  const NdArray<float> w = random_weights(6);
  cpu.load_weights(w);
  const NdArray<float> c = fixtures::coords(5);
  EXPECT_EQ(values(cpu.forward(c)), cpu_forward(w, c));
}

TEST(NativeDecoderConstruction, EmulatedWgpuAndPooledModes) {
  EmulatedGpuModule mod;
  NativeDecoder own(kConfig, "wgpu", nullptr, &mod);
  EXPECT_EQ(own.device(), "wgpu");
  EXPECT_EQ(own.adapter_name(), "Emulated GPU");

  auto pool = std::make_shared<NativeWgpuDecoderPool>(2, &mod);
  // Constructing the first decoder was logged too, so the log is cleared to show just what the two
  // pooled ones do.
  mod.log().clear();
  NativeDecoder a(kConfig, "wgpu", pool, &mod);
  NativeDecoder b(kConfig, "wgpu", pool, &mod);
  EXPECT_EQ(mod.log().ops("NativeWgpuDecoder"), std::vector<std::string>{});  // no GPU decoder yet
  EXPECT_EQ(a.adapter_name(), "Shared WGPU decoder pool");
  EXPECT_EQ(a.device(), "wgpu");
  EXPECT_TRUE(a.uses_shared_wgpu_pool());
  // The key pairs an owner number from the pool with a weight generation. Two decoders on one pool
  // get different numbers, so their weights cannot be mixed up, and the generation stays 0 until a
  // load.
  EXPECT_EQ(a._pool_owner_key(), (OwnerKey{1, 0}));
  EXPECT_EQ(b._pool_owner_key(), (OwnerKey{2, 0}));
  EXPECT_EQ(a.out_dim(), 2);
  // Not resident yet: pool defaults.
  EXPECT_EQ(a.weight_buffer_count(), 0);
  EXPECT_FALSE(a.fused_decode_enabled());
  // Loading makes the weights resident, and from then on the answers come from the real GPU
  // decoder: one weight buffer and its adapter name in place of the pool's placeholder.
  a.load_weights(random_weights(1));
  EXPECT_EQ(a.weight_buffer_count(), 1);
  EXPECT_EQ(a.adapter_name(), "Emulated GPU");

  // An engine without the adapter_name call must not break construction; the name then reads
  // "CPU".
  mod.options().missing_ops = {"adapter_name"};
  NativeDecoder nameless(kConfig, "wgpu", nullptr, &mod);
  EXPECT_EQ(nameless.adapter_name(), "CPU");
}

TEST(NativeDecoderQueries, WindowMatchesPointsAndArgumentOrder) {
  NativeDecoder d(kConfig);
  const NdArray<float> w = random_weights(2);
  EXPECT_EQ(d.load_weights(w), weight_count());
  const std::int64_t off_c = 3, off_r = 5, width = 4, n = 8;
  const double div_w = 13, div_h = 11, t = 0.25;
  NdArray<float> pts({n, 3});
  for (std::int64_t k = 0; k < n; ++k) {
    // The points rebuild the window by hand: row by row, at cell centres, divided by the full
    // extent. For k = 5 the column is 3 + 1 and the row 5 + 1, giving 4.5 / 13 and 6.5 / 11. Note
    // that k / width is an integer division and has to stay one.
    pts(k, 0) = static_cast<float>((off_c + k % width + 0.5) / div_w);
    pts(k, 1) = static_cast<float>((off_r + k / width + 0.5) / div_h);
    pts(k, 2) = static_cast<float>(t);
  }
  const NdArray<float> win = d.forward_window(off_c, off_r, div_w, div_h, width, n, t);
  EXPECT_EQ(win.shape(), (core::Shape{n, 2}));
  EXPECT_EQ(values(win), values(d.forward(pts)));

  EmulatedGpuModule mod;
  NativeDecoder g(kConfig, "wgpu", nullptr, &mod);
  g.load_weights(w);
  EXPECT_EQ(values(g.forward_window(off_c, off_r, div_w, div_h, width, n, t)), values(win));
  // The seven arguments are nearly all distinct plain numbers, so the logged text reveals a
  // swapped pair, such as the column and row offsets, that the types would let through.
  EXPECT_EQ(mod.log().calls().back().args, "3, 5, 13, 11, 4, 8, 0.25");
}

TEST(NativeDecoderWeights, PackedWeightsDecodeLikeTheirFloat32Form) {
  const PackedWeights p = packed_f16(4);
  const NdArray<float> c = fixtures::coords(9);
  NativeDecoder d(kConfig);
  EXPECT_EQ(d.load_weights(p), weight_count());
  // The reference uses the decoded halves, because the float32 values they were made from differ
  // by the rounding.
  EXPECT_EQ(values(d.forward(c)), cpu_forward(p.decode(), c));
}

// The failure is handled inside load_weights: the decoder switches to the CPU, loads the same
// weights there and returns the usual count. The caller learns of it through device() and
// fallback_reason().
TEST(NativeDecoderWeights, FailedWgpuUploadMovesToCpu) {
  EmulatedGpuModule mod;
  NativeDecoder d(kConfig, "wgpu", nullptr, &mod);
  fail_next(mod, {"load_weights"});
  const NdArray<float> w = random_weights(6);
  EXPECT_EQ(d.load_weights(w), weight_count());
  EXPECT_EQ(d.device(), "cpu");
  EXPECT_EQ(d.fallback_reason(), "emulated device lost");
  EXPECT_TRUE(d._has_retained_weights());
  const NdArray<float> c = fixtures::coords(5);
  EXPECT_EQ(values(d.forward(c)), cpu_forward(w, c));
}

// A CPU decoder has nothing to fall back to, so its errors reach the caller and leave no fallback
// reason behind. Three values are the wrong length for the model, and a query before loading is a
// RuntimeError.
TEST(NativeDecoderWeights, ErrorsOnCpuPropagateUnchanged) {
  NativeDecoder d(kConfig);
  EXPECT_THROW(d.load_weights(NdArray<float>({3})), core::ValueError);
  EXPECT_THROW(d.forward(fixtures::coords(2)), core::RuntimeError);  // nothing loaded yet
  EXPECT_FALSE(d.fallback_reason().has_value());
  EXPECT_EQ(d.device(), "cpu");
}

TEST(NativeDecoderRetry, RetryUploadsTheCallersArrayWhenNotCopied) {
  EmulatedGpuModule mod;
  NativeDecoder d(kConfig, "wgpu", nullptr, &mod);
  NdArray<float> w = random_weights(7);
  // Without the copy the decoder refers to the caller's array, which must stay alive for as long
  // as a retry may need it.
  d.load_weights(w, {.copy_fallback = false});
  const NdArray<float> changed = random_weights(8);
  // Written in place, so the array the decoder refers to now holds other values. The retry
  // therefore uses the new weights, although the GPU still had the old ones; this is the price of
  // skipping the copy.
  std::copy(changed.begin(), changed.end(), w.begin());  // the caller reuses its array
  fail_next(mod, {"forward"});
  const NdArray<float> c = fixtures::coords(6);
  EXPECT_EQ(values(d.forward(c)), cpu_forward(changed, c));
  EXPECT_EQ(d.last_device(), "cpu");
  EXPECT_EQ(d.fallback_reason(), "emulated device lost");
  // Once the weights are on the CPU there is no further retry to keep a source for.
  EXPECT_FALSE(d._has_retained_weights());
}

TEST(NativeDecoderPooled, LoadKeepsLoaderAndAdvancesGeneration) {
  EmulatedGpuModule mod;
  auto pool = std::make_shared<NativeWgpuDecoderPool>(2, &mod);
  NativeDecoder d(kConfig, "wgpu", pool, &mod);
  const NdArray<float> w = random_weights(9);
  int loads = 0;
  // With a reload callback the decoder keeps the callback instead of a copy of the weights. The
  // first upload takes the array passed in, so the callback has not run yet and the count stays 0.
  d.load_weights(w, {.reload_callback = [&] {
                       ++loads;
                       return DecoderWeights(w);
                     }});
  EXPECT_EQ(d._pool_owner_key(), (OwnerKey{1, 1}));
  EXPECT_FALSE(d._has_retained_weights());
  EXPECT_TRUE(d._has_weight_loader());
  EXPECT_EQ(loads, 0);
  // Without a callback the weights themselves are kept. The generation advances and a second
  // upload follows even though the array is the same: loads are not compared by content.
  d.load_weights(w);
  EXPECT_EQ(d._pool_owner_key(), (OwnerKey{1, 2}));
  EXPECT_TRUE(d._has_retained_weights());
  EXPECT_EQ(pool->cache_info()["uploads"], 2);
}

// A pooled decoder whose upload fails leaves the pool for good and loads the weights on a CPU
// decoder of its own. No source is retained, since the CPU decoder already holds the weights.
TEST(NativeDecoderPooled, FailedPrepareMovesToCpu) {
  EmulatedGpuModule mod;
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1, &mod);
  NativeDecoder d(kConfig, "wgpu", pool, &mod);
  fail_next(mod, {"load_weights"});
  const NdArray<float> w = random_weights(10);
  EXPECT_EQ(d.load_weights(w), weight_count());
  EXPECT_EQ(d.device(), "cpu");
  EXPECT_FALSE(d.uses_shared_wgpu_pool());
  EXPECT_EQ(d.fallback_reason(), "emulated device lost");
  EXPECT_FALSE(d._has_retained_weights());
  const NdArray<float> c = fixtures::coords(4);
  EXPECT_EQ(values(d.forward(c)), cpu_forward(w, c));
  EXPECT_EQ(d.last_device(), "cpu");
}

TEST(NativeDecoderPooled, FailedQueryRetriesOnceOnCpuThroughTheLoader) {
  EmulatedGpuModule mod;
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1, &mod);
  NativeDecoder d(kConfig, "wgpu", pool, &mod);
  const NdArray<float> w = random_weights(11);
  int loads = 0;
  d.load_weights(w, {.reload_callback = [&] {
                       ++loads;
                       return DecoderWeights(w);
                     }});
  const NdArray<float> c = fixtures::coords(5);
  // The first query runs on the pool, which proves that the later change of device comes from the
  // injected failure.
  EXPECT_EQ(values(d.forward(c)), cpu_forward(w, c));
  EXPECT_EQ(d.last_device(), "wgpu");
  EXPECT_EQ(loads, 0);  // resident: the source is never called

  fail_next(mod, {"forward_window"});
  // The failed window query is answered by the retry, so the caller gets a normal result of 8
  // points by 2 outputs and no exception.
  const NdArray<float> win = d.forward_window(0, 0, 8, 8, 4, 8, 0.5);
  EXPECT_EQ(win.shape(), (core::Shape{8, 2}));
  // The loader runs a single time to fetch the weights for the CPU. After that the loader and the
  // pool are dropped and device() reports "cpu", so the move outlasts this query.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(d.last_device(), "cpu");
  EXPECT_EQ(d.device(), "cpu");
  EXPECT_FALSE(d._has_weight_loader());
  EXPECT_FALSE(d._has_retained_weights());
  EXPECT_FALSE(d.uses_shared_wgpu_pool());
}

// Missing weights are the caller's error, not a device failure. Moving to the CPU could not help,
// so the error passes through and the decoder stays on wgpu with no fallback reason.
TEST(NativeDecoderPooled, QueryWithoutWeightsIsNotRetried) {
  EmulatedGpuModule mod;
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1, &mod);
  NativeDecoder d(kConfig, "wgpu", pool, &mod);
  try {
    d.forward(fixtures::coords(2));
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "shared WGPU decoder weights are unavailable");
  }
  EXPECT_EQ(d.device(), "wgpu");
  EXPECT_FALSE(d.fallback_reason().has_value());
}

// Unlike the point and window queries, area reduction has no CPU version to retry on, so a decoder
// on the CPU refuses it with a capability error.
TEST(NativeDecoderArea, OnlyOnWgpu) {
  const auto area_args = [] {
    NdArray<std::uint32_t> layout({2, 2});
    // Flat indexing fills the 2 by 2 array row by row, as {0, 2} and {2, 2}.
    layout[0] = 0, layout[1] = 2, layout[2] = 2, layout[3] = 2;
    return layout;
  };
  const NdArray<float> c = fixtures::coords(4);
  NdArray<float> areas({4}, 0.25f);
  NdArray<float> corrections({2, 2}, 1.0f);

  NativeDecoder cpu(kConfig);
  cpu.load_weights(random_weights(12));
  try {
    cpu.forward_area(c, area_args(), areas, corrections);
    FAIL();
  } catch (const NativeCapabilityError& e) {
    EXPECT_STREQ(e.what(), "GPU area reduction is unavailable");
  }
  // No emulated module is given, so this one ends up on the CPU. Nothing is loaded either, and the
  // capability error still comes first.
  NativeDecoder fell_back(kConfig, "wgpu");
  EXPECT_THROW(fell_back.forward_area(c, area_args(), areas, corrections), NativeCapabilityError);

  EmulatedGpuModule mod;
  NativeDecoder own(kConfig, "wgpu", nullptr, &mod);
  own.load_weights(random_weights(12));
  const NdArray<float> r = own.forward_area(c, area_args(), areas, corrections);
  EXPECT_EQ(r.size(), 4);
  // The array sizes show the order passed to the engine: 4 points by 3 coordinates, the layout
  // words, 4 areas, and 2 by 2 corrections. Areas and corrections look alike in the log, so this
  // text would not reveal those two swapped.
  EXPECT_EQ(mod.log().calls().back().args, "f32[12], u32[4]{0x00000000,0x00000002,0x00000002,0x00000002}, f32[4], f32[4]");
  EXPECT_EQ(own.area_query_limit(), 1 << 16);

  auto pool = std::make_shared<NativeWgpuDecoderPool>(1, &mod);
  NativeDecoder pooled(kConfig, "wgpu", pool, &mod);
  pooled.load_weights(random_weights(12));
  // Same weights and same arguments through the pool must give the same values as the decoder that
  // owns its engine object, and the same query limit of 65536.
  EXPECT_EQ(values(pooled.forward_area(c, area_args(), areas, corrections)), values(r));
  EXPECT_EQ(pooled.area_query_limit(), 1 << 16);
}

}  // namespace
}  // namespace qorv::reader
