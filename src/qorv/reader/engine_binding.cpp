// Layout check, adapter list and weight upload of the decoding binding.
#include "qorv/reader/engine_binding.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/norm_mode.hpp"

namespace qorv::reader {

using core::Json;

// Gathers the problems first and throws once, so that a single error names them all. An absent key
// counts as supported, so an empty dictionary passes; a failing conversion ends the check at once
// with its own error.
void validate_native_config(const Json& model_config) {
  if (!model_config.is_object()) {
    throw core::TypeError("validate_native_config() argument 'model_config' must be dict, not " +
                          core::py_type_name(model_config));
  }
  std::vector<std::string> problems;
  const Json* type = core::find(model_config, "type");
  const std::string type_text = type ? core::to_text(*type) : "HashField";
  if (type_text != "HashField") problems.push_back("model type " + core::repr_prefix(type_text));

  const Json* dims = core::find(model_config, "spatial_dims");
  const std::int64_t spatial_dims = dims ? core::to_int(*dims) : 2;
  if (spatial_dims != 2) problems.push_back("spatial_dims=" + std::to_string(spatial_dims));

  const Json* norm = core::find(model_config, "norm_mode");
  // Only an explicit mode other than kPixelMode is refused; an absent or null one passes.
  if (norm != nullptr && !norm->is_null() && format::norm_mode_of(norm) != format::kPixelMode) {
    problems.push_back("norm_mode=" + core::to_text(*norm));
  }

  const Json* deform = core::find(model_config, "enable_deformation");
  if (deform != nullptr && core::truthy(*deform)) problems.push_back("deformation network");

  const Json* temporal = core::find(model_config, "temporal_mode");
  const std::string temporal_text = temporal ? core::to_text(*temporal) : "hash3d";
  if (temporal_text != "hash3d") problems.push_back("temporal_mode=" + core::repr_prefix(temporal_text));

  // Larger blocks than the engine decodes are read by the LibTorch network.
  const Json* block = core::find(model_config, "block_size");
  // Only an array of two numbers is compared with the engine's limit; any other form adds no
  // problem here.
  if (block != nullptr && block->is_array() && block->size() == 2 && (*block)[0].is_number() &&
      (*block)[1].is_number()) {
    const std::int64_t bh = core::to_int((*block)[0]), bw = core::to_int((*block)[1]);
    if (!engine::decodes_block(bh, bw)) {
      problems.push_back(fmt::format("block_size [{}, {}] (the engine decodes sides of 1 to {})", bh, bw,
                                     engine::ConfigLimits::kMaxBlockSide));
    }
  }

  if (problems.empty()) return;
  std::string message = "Native V1 cannot interpret ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) message += ", ";
    message += problems[i];
  }
  message += "; this native-only build supports norm_mode=3 hash3d models only.";
  throw NativeCapabilityError(message);
}

// Text from the engine is parsed as it comes, and a parse error reaches the caller.
Json list_wgpu_adapters(const engine::Module* engine) {
  if (engine == nullptr) return Json::array();
  const auto text = engine->wgpu_adapters_json();
  if (!text) return Json::array();
  return core::loads(*text);
}

UploadResult upload_native_weights(engine::Decoder& decoder, const DecoderWeights& values) {
  core::NdArray<float> flat;
  if (const auto* packed = std::get_if<PackedWeights>(&values)) {
    // The payload pointer is dereferenced below, so a record without one goes on to the float32
    // path.
    if (decoder.has(engine::DecoderOp::LoadCompactWeights) && packed->raw) {
      // An engine that refuses this payload still takes the float32 form, so
      // a refusal is not an error for the caller.
      try {
        const std::int64_t loaded = decoder.load_compact_weights(*packed->raw, packed->recipe);
        // The size reported is that of the encoded payload: 1000 int8 values count as 1000 bytes
        // here, but as 4000 after a float32 upload.
        return {loaded, true, static_cast<std::int64_t>(packed->raw->size())};
      } catch (const core::RuntimeError&) {
      } catch (const core::ValueError&) {
      }
    }
    // The float32 values are made only once the compact upload is ruled out, so an accepted
    // payload never costs that host memory.
    flat = packed->decode();
  } else {
    flat = std::get<core::NdArray<float>>(values);
  }
  const std::int64_t loaded = decoder.load_weights(flat.span());
  return {loaded, false, flat.size() * 4};
}

// The shape must account for every value: three values for shape (2, 2) raise ValueError before
// any storage is taken over.
core::NdArray<float> array_from(std::vector<float>&& values, core::Shape shape) {
  if (core::shape_size(shape) != static_cast<std::int64_t>(values.size())) {
    throw core::ValueError("engine result of " + std::to_string(values.size()) + " values does not fit shape " +
                           core::shape_str(shape));
  }
  // An empty vector may have a null data pointer, so the array is built from its shape alone.
  if (values.empty()) return core::NdArray<float>(std::move(shape));
  auto owner = std::make_shared<std::vector<float>>(std::move(values));
  // This aliasing pointer refers to the vector's elements but shares ownership of the vector
  // itself. The buffer therefore lives as long as the storage is held, and is released by the
  // vector, not by delete[].
  std::shared_ptr<float[]> storage(owner, owner->data());
  return core::NdArray<float>(std::move(shape), std::move(storage));
}

core::NdArray<float> rows_from(std::vector<float>&& values, std::int64_t output_dim) {
  const auto n = static_cast<std::int64_t>(values.size());
  // Division drops any remainder, which array_from then refuses: 10 values with output_dim 4 give
  // 2 rows, and that shape holds only 8. With output_dim 0 the shape is (0, 0), which only an
  // empty result fits.
  const std::int64_t rows = output_dim > 0 ? n / output_dim : 0;
  return array_from(std::move(values), {rows, output_dim});
}

}  // namespace qorv::reader
