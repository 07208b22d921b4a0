// The decoding side's binding to the native engine: the engine handle, the
// "Native V1" layout check every model passes before an engine object is
// built from it, the adapter list, and the one path by which weights reach an
// engine decoder (compact upload of encoded weights where the engine takes
// it, float32 otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/compact_weights.hpp"

namespace qorv::reader {

using core::NativeCapabilityError;

// True: the engine is compiled into this library. Objects take the engine
// module as a pointer (default: the built-in one); a null pointer stands for
// an absent engine and takes the paths a build without it would take.
inline constexpr bool HAS_NATIVE = engine::HAS_NATIVE;

inline const engine::Module* default_engine() { return &engine::native_module(); }

// Weights for an engine decoder: the flat float32 vector or encoded weights.
using DecoderWeights = std::variant<core::NdArray<float>, PackedWeights>;
// A weight value, or a callable that produces one only when it is needed.
using WeightLoader = std::function<DecoderWeights()>;
using WeightSource = std::variant<DecoderWeights, WeightLoader>;

// Refuses layouts outside the "Native V1" profile with NativeCapabilityError
// listing every problem; TypeError when `model_config` is not a dictionary;
// conversion errors of "spatial_dims" / "norm_mode" propagate. Needs no engine.
void validate_native_config(const core::Json& model_config);

// WGPU adapters and their storage-buffer limits (a JSON list, possibly
// empty). An absent engine, or one without the adapter listing, gives [].
core::Json list_wgpu_adapters(const engine::Module* engine = default_engine());

struct UploadResult {
  std::int64_t loaded = 0;    // the engine's count
  bool compact = false;       // the compact upload took the weights
  std::int64_t bytes = 0;     // raw length (compact) or float32 size
};

// Uploads `values` into `decoder`: packed weights through the engine's
// compact upload when it has one and accepts them (a RuntimeError or
// ValueError there falls back to a float32 upload of decode()), arrays as
// float32. Other errors propagate.
UploadResult upload_native_weights(engine::Decoder& decoder, const DecoderWeights& values);

// A float32 array that owns `values` without copying them.
core::NdArray<float> array_from(std::vector<float>&& values, core::Shape shape);
// Rows of `output_dim` values: (size / output_dim, output_dim).
core::NdArray<float> rows_from(std::vector<float>&& values, std::int64_t output_dim);

}  // namespace qorv::reader
