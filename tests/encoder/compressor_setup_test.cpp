// Compressor construction: train modes, precisions, printed lines, the
// hand-over of "tcnn_cuda" and the errors.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "encoder/fit_fixtures.hpp"

namespace qorv::encoder {
namespace {

// Builds compressors directly and through make_compressor, with stdout captured, and checks the
// resolved settings, the exact printed lines and the refusals. The requested mode and precision
// are optional texts that resolve to a mode name, a backend, a device and a value type, which the
// loader shares. A refusal is expected to leave stdout empty, so both choices must be settled
// before the first line is printed. The direct constructor and the factory part ways on the tcnn
// mode: the first accepts it, the second throws.
TEST(CompressorSetup, TrainModesAndPrecisions) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> dtype;
    std::string train_mode, backend;
    std::optional<std::string> native_device;
    std::string device, dtype_str;
    std::int64_t bytes;
  };
  // An absent and an empty mode both fall back to native_wgpu, and letter case is ignored. "auto"
  // resolves to float16 for native_wgpu and to float32 for the other modes listed; a precision
  // given by name wins over that, as the native_cpu row with float16 shows.
  const Case cases[] = {
      {"native_wgpu", "auto", "native_wgpu", "native", "wgpu", "cpu", "float16", 2},
      {std::nullopt, "auto", "native_wgpu", "native", "wgpu", "cpu", "float16", 2},
      {"", "auto", "native_wgpu", "native", "wgpu", "cpu", "float16", 2},
      {"NATIVE_CUDA", "auto", "native_cuda", "native", "cuda", "cpu", "float32", 4},
      {"native_cpu", "auto", "native_cpu", "native", "cpu", "cpu", "float32", 4},
      {"native_cpu", "float16", "native_cpu", "native", "cpu", "cpu", "float16", 2},
      {"native_wgpu", "float32", "native_wgpu", "native", "wgpu", "cpu", "float32", 4},
      // Direct construction never hands over (the derived-class rule).
      {"tcnn", "auto", "tcnn_cuda", "tcnn", std::nullopt, "cuda", "float32", 4},
  };
  for (const auto& c : cases) {
    std::unique_ptr<QORVCompressor> comp;
    const std::string out = test::captured_stdout(
        [&] { comp = std::make_unique<QORVCompressor>(CompressorOptions{.train_dtype = c.dtype, .train_mode = c.mode}); });
    EXPECT_EQ(comp->train_mode, c.train_mode);
    EXPECT_EQ(comp->train_backend, c.backend);
    // Both sides are optionals, so the tcnn row also proves that no native device is set, which is
    // different from an empty name.
    EXPECT_EQ(comp->native_device, c.native_device);
    EXPECT_EQ(comp->device, c.device);
    EXPECT_EQ(comp->train_dtype_str, c.dtype_str);
    EXPECT_EQ(comp->bytes_per_pixel, c.bytes);
    EXPECT_EQ(comp->dtype_np, c.dtype_str == "float16" ? ValueType::float16 : ValueType::float32);
    EXPECT_EQ(comp->loader->dtype_np, comp->dtype_np);
    EXPECT_FALSE(comp->use_amp);
    EXPECT_FALSE(comp->model);
    EXPECT_TRUE(comp->meta_info.empty());
    EXPECT_FALSE(comp->cpu_values);
    EXPECT_FALSE(comp->streaming_source);
    const std::string precision = c.dtype_str == "float16" ? "Using Float16 Resident Target Mode (Float32 compute).\n"
                                                           : "Using Float32 (High Precision) Mode.\n";
    // Whole-text equality fixes the order, precision before mode, and shows that the resolved name
    // is printed: a request for "tcnn" reports "tcnn_cuda".
    EXPECT_EQ(out, precision + "Training mode: " + c.train_mode + "\n");
  }
}

TEST(CompressorSetup, Refusals) {
  // Near misses: a leading blank is not trimmed, and a fragment of a valid name such as "native"
  // or "cpu" does not select anything.
  for (const char* mode : {" native_cpu", "native", "cpu", "tcnn_cpu"}) {
    const std::string out = test::captured_stdout([&] {
      try {
        QORVCompressor c({.train_mode = mode});
        ADD_FAILURE() << mode;
      } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
      }
    });
    EXPECT_EQ(out, "");
    EXPECT_THROW(make_compressor({.train_mode = mode}), core::ValueError);
  }
  // Unlike the mode, the precision is matched with its case, so "AUTO" is refused although
  // "NATIVE_CUDA" is accepted as a mode. An absent precision is refused too, where an absent mode
  // has a default.
  for (const std::optional<std::string>& dtype :
       {std::optional<std::string>("AUTO"), std::optional<std::string>("float64"), std::optional<std::string>("fp16"),
        std::optional<std::string>()}) {
    const std::string out = test::captured_stdout([&] {
      try {
        QORVCompressor c({.train_dtype = dtype, .train_mode = "native_cpu"});
        ADD_FAILURE();
      } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "Native training requires train_dtype='float16' or 'float32'.");
      }
    });
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(resolve_train_mode(), "native_wgpu");
}

TEST(CompressorSetup, HandOverAndModuleState) {
  // All three spellings resolve to the same mode before the factory looks for its environment,
  // hence one message for all.
  for (const char* mode : {"tcnn", "TCNN_CUDA", "tcnn_cuda"}) {
    const std::string out = test::captured_stdout([&] {
      try {
        make_compressor({.train_mode = mode});
        ADD_FAILURE() << mode;
      } catch (const core::ImportError& e) {
        EXPECT_STREQ(e.what(),
                     "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
                     "tiny-cuda-nn's torch bindings importable as 'tinycudann'.");
      }
    });
    EXPECT_EQ(out, "");
  }
  std::unique_ptr<QORVCompressor> a, b;
  test::captured_stdout([&] {
    a = make_compressor({.train_mode = std::nullopt});
    b = make_compressor({.train_dtype = "float32", .train_mode = "native_cpu"});
  });
  EXPECT_EQ(a->train_mode, "native_wgpu");
  // Writes to one compressor and looks in the other: the metadata must belong to the instance, not
  // to state shared between compressors.
  a->meta_info.set_n_bands(3);
  EXPECT_FALSE(b->meta_info.contains("n_bands"));
  ASSERT_NE(std::getenv("KMP_DUPLICATE_LIB_OK"), nullptr);
  EXPECT_STREQ(std::getenv("KMP_DUPLICATE_LIB_OK"), "TRUE");
}

}  // namespace
}  // namespace qorv::encoder
