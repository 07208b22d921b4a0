// Compressor construction: train-mode resolution, precision, the hand-over
// to the GPU compressor, and the stored-weights evaluation hook.
#include "qorv/encoder/compressor/compressor.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/network_plugin.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/reader/engine_binding.hpp"

namespace qorv::encoder {

namespace {
// OpenMP runtimes loaded twice into one process (the engine's and a GPU
// library's) abort unless this is set; it must be in place before any of
// them loads, so it is set when this file's statics initialise.
const bool kDuplicateLibOk = [] {
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 1);
  return true;
}();
}  // namespace

std::string resolve_train_mode(const std::optional<std::string>& train_mode) {
  (void)kDuplicateLibOk;
  if (!train_mode || train_mode->empty()) return "native_wgpu";
  std::string mode = *train_mode;
  for (auto& ch : mode) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "native_cpu" && mode != "native_wgpu" && mode != "native_cuda" && mode != "tcnn_cuda") {
    throw core::ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
  }
  return mode;
}

std::optional<std::string> train_mode_of(const core::Json& settings) {
  const core::Json* mode = core::find(settings, "train_mode");
  if (!mode || mode->is_null()) return std::nullopt;
  return core::to_text(*mode);
}

QORVCompressor::QORVCompressor(const CompressorOptions& options) {
  train_mode = resolve_train_mode(options.train_mode);
  const auto underscore = train_mode.find('_');
  train_backend = train_mode.substr(0, underscore);
  const std::string device_part = underscore == std::string::npos ? std::string() : train_mode.substr(underscore + 1);
  native_device = train_backend == "native" ? std::optional<std::string>(device_part) : std::nullopt;
  device = train_backend == "native" ? std::string("cpu") : device_part;
  global_start_date = options.global_start_date;
  global_end_date = options.global_end_date;

  std::optional<std::string> dtype = options.train_dtype;
  if (dtype && *dtype == "auto") dtype = (native_device && *native_device == "wgpu") ? "float16" : "float32";
  if (!dtype || (*dtype != "float16" && *dtype != "float32")) {
    throw core::ValueError("Native training requires train_dtype='float16' or 'float32'.");
  }
  train_dtype_str = *dtype;
  if (train_dtype_str == "float16") {
    std::cout << "Using Float16 Resident Target Mode (Float32 compute).\n";
    dtype_np = ValueType::float16;
    bytes_per_pixel = 2;
  } else {
    std::cout << "Using Float32 (High Precision) Mode.\n";
    dtype_np = ValueType::float32;
    bytes_per_pixel = 4;
  }
  use_amp = false;
  native_engine = reader::default_engine();
  std::cout << "Training mode: " << train_mode << "\n" << std::flush;
  init_loader();
}

QORVCompressor::~QORVCompressor() = default;

namespace {
std::mutex& gpu_factory_mutex() {
  static std::mutex m;
  return m;
}
GpuCompressorFactory& gpu_factory() {
  static GpuCompressorFactory factory;
  return factory;
}
GpuCompressorFactory registered_gpu_compressor() {
  std::lock_guard lock(gpu_factory_mutex());
  return gpu_factory();
}

// The registered compressor, else the one the program's network plugin
// registers when it is opened here.
GpuCompressorFactory gpu_compressor_on_demand() { return core::registered_or_from_plugin(registered_gpu_compressor); }
}  // namespace

void register_gpu_compressor(GpuCompressorFactory factory) {
  std::lock_guard lock(gpu_factory_mutex());
  gpu_factory() = std::move(factory);
}

std::unique_ptr<QORVCompressor> make_compressor(const CompressorOptions& options) {
  const std::string mode = resolve_train_mode(options.train_mode);
  if (mode == "tcnn_cuda") {
    GpuCompressorFactory factory = gpu_compressor_on_demand();
    if (factory) {
      CompressorOptions gpu_options = options;
      gpu_options.train_mode = "tcnn_cuda";
      return factory(gpu_options);
    }
    // No GPU compressor in this program: loading it fails the way a
    // missing module does.
    throw core::ImportError(
        "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
        "tiny-cuda-nn's torch bindings importable as 'tinycudann'.");
  }
  return std::make_unique<QORVCompressor>(options);
}

}  // namespace qorv::encoder
