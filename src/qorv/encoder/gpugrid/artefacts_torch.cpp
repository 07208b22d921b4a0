// Residuals, quality metrics and the save path of the GPU compressor. The
// sections, records and passes are the native compressor's; during a save
// the field is evaluated through the weights exactly as they are stored
// (quantised, decoded by the reader of the mode a program given none reads
// the chunk in), so residuals and metrics describe what a reader
// reconstructs.
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/compressor_fields.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "qorv/encoder/quality/quality_metrics.hpp"
#include "qorv/encoder/quality/residuals.hpp"
#include "qorv/encoder/sections/artefacts.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/encoder/sections/mask_section.hpp"
#include "qorv/encoder/sections/residual_section.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/encoder/sections/weights_section.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/engine_decoder.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::encoder::gpugrid {

using core::Json;

namespace {

// While alive, the compressor's field is `forward` unless one is set already
// (the stored weights of a save take precedence over the live network).
class FieldScope {
 public:
  FieldScope(QORVCompressor& c, ForwardFn forward) : c_(c), previous_(c.forward_override) {
    if (!c.forward_override) c.forward_override = std::move(forward);
  }
  ~FieldScope() { c_.forward_override = std::move(previous_); }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  QORVCompressor& c_;
  ForwardFn previous_;
};

// The stored weights `flat` as a program given no mode reads them: through
// the native engine where it takes the model (on the CPU, where every
// native mode decodes here), else through the reader's LibTorch network.
// The corrections and every figure are then what that reader
// reconstructs, not what the training network computes.
ForwardFn reader_decode(const Json& config, const Json& meta_info, core::NdArray<float> flat,
                        const std::string& device) {
  const Json* norm_mode = core::find(meta_info, "norm_mode");
  const reader::ModeChoice choice = reader::reading_mode_for(config, norm_mode);
  auto weights = std::make_shared<core::NdArray<float>>(std::move(flat));
  if (choice.mode.rfind("native_", 0) == 0) {
    Json native = config;
    native["norm_mode"] = format::norm_mode_of(norm_mode);
    auto decoder = std::make_shared<reader::NativeDecoder>(native, "cpu");
    // The decoder keeps the array itself, held here as long as it.
    decoder->load_weights(*weights, {.copy_fallback = false});
    return [decoder, weights](const core::NdArray<float>& coords) { return decoder->forward(coords); };
  }
  std::shared_ptr<reader::FieldNetwork> net = reader::field_network_on_demand()(config, device);
  net->load_weights_from_flat_buffer(*weights);
  return [net](const core::NdArray<float>& coords) { return net->forward(coords); };
}

// This compressor's records carry a count per band (the total is their sum),
// measure whole frames, and never store an error of exactly 0.
constexpr ResidualStyle kResidualStyle{.band_counts = true,
                                       .zero_error_kept = true,
                                       .outlier_unit = "pixels",
                                       .line_without_outliers = false,
                                       .progress_label = "Residual Stream",
                                       // Readers decode with the native engine
                                       // too; its outputs may differ from the
                                       // network's in the last bits.
                                       .other_engine_span_share = 0x1p-20};
constexpr MetricsStyle kMetricsStyle{.whole_frames = true};

std::optional<std::span<const bool>> flags_of(const core::NdArray<bool>& a) {
  if (!a) return std::nullopt;
  return a.span();
}

}  // namespace

OutlierTrack QORVCompressor::compute_residuals(const ResidualOptions& options) {
  std::cout << "Computing Physical Residuals (Threshold=" << core::repr(options.threshold)
            << ", Quantize=" << options.quantize << ")...\n"
            << std::flush;
  if (!torch_model && !forward_override) {
    throw core::RuntimeError("Build and train the model before computing residuals.");
  }
  if (streaming_source || !cpu_values) {
    throw core::NotImplementedError("compute_residuals needs the prepared training values in memory");
  }
  FieldScope scope(*this, [this](const core::NdArray<float>& coords) { return torch_forward(coords); });
  ResidualPass pass =
      residual_pass_in_memory(detail::in_memory_field(*this), options.threshold, options.batch_size, kResidualStyle,
                              options.requested);
  quality_metrics_base = std::move(pass.base);
  quality_metrics_resid = std::move(pass.resid);
  return std::move(pass.track);
}

std::optional<core::Json> QORVCompressor::compute_quality_metrics(const QualityMetricsOptions& options) {
  if (!torch_model && !forward_override) return std::nullopt;
  // Metrics are measured on the prepared values in memory; a streamed cube
  // has none.
  if (streaming_source || !cpu_values) return std::nullopt;
  FieldScope scope(*this, [this](const core::NdArray<float>& coords) { return torch_forward(coords); });
  return quality_metrics_in_memory(detail::in_memory_field(*this), options.n_frames, options.batch_size,
                                   kMetricsStyle);
}

std::optional<core::Json> QORVCompressor::check_decoded_values() {
  if (!torch_model && !forward_override) return std::nullopt;
  if (streaming_source || !cpu_values) return compute_quality_metrics();
  FieldScope scope(*this, [this](const core::NdArray<float>& coords) { return torch_forward(coords); });
  ResidualStyle style = kResidualStyle;
  style.check_only = true;
  style.progress_label = "Decode Check";
  ResidualPass pass = residual_pass_in_memory(detail::in_memory_field(*this), std::numeric_limits<double>::infinity(),
                                              ResidualOptions{}.batch_size, style);
  return std::move(pass.base);
}

ChunkArtifacts QORVCompressor::build_v09_artifacts(const SaveOptions& options) {
  if (!torch_model || !config) throw core::RuntimeError("Build and train the model before saving.");
  for (const auto& [key, value] : torch_model->config_params.items()) (*config)[key] = value;
  // The check before training, again: no chunk stores a deformation branch.
  check_model_to_train(with_deformation_switch(*config, network().enable_deformation));
  if (!core::find(*config, "block_size")) (*config)["block_size"] = Json::array({1, 1});
  const Json& mi = meta_info.json();
  const std::vector<std::int64_t> pixel_shape = pixel_shape_of(mi, std::nullopt);
  const std::int64_t T = pixel_shape[0], H = pixel_shape[1], W = pixel_shape[2], C = pixel_shape[3];
  std::cout << "Packaging QORV assets...\n" << std::flush;

  auto [components, names] = torch_model->export_host_components();
  check_trained_weights(std::vector<std::span<const float>>(components.begin(), components.end()), names);
  WeightsSection weights = build_weights_section(components, names, options.quantization_bit);
  check_weights_to_store(weights, *config, mi);
  const auto block_size = block_size_of(config);
  core::Bytes mask_bytes = build_mask_section(
      options.mask_mode,
      {.cpu_mask = flags_of(cpu_mask), .native_pixel_mask = flags_of(native_pixel_mask), .block_size = block_size}, T,
      H, W);

  if (options.save_residuals && streaming_source) {
    throw core::NotImplementedError(
        "save_residuals is not yet supported in zarr_streaming mode (would require streaming the full archive a "
        "second time).");
  }

  // The field as stored: the section decoded as a reader decodes it.
  const core::Bytes raw = fast_decompress(weights.weights_bytes, weights.raw_size);
  ForwardFn stored = reader_decode(*config, mi, reader::decode_weights_from_raw(raw, weights.quant_info), device);
  core::Bytes residual_bytes;
  Json residual_info = nullptr;
  std::optional<Json> standard_record, rectified_record;
  {
    FieldScope scope(*this, std::move(stored));
    if (options.save_residuals) {
      ResidualBuild build = build_residual_section(
          {T, H, W, C}, options.residual_threshold, options.residual_dtype, mi, block_size,
          [this](const Json& threshold, const std::string& quantize, const Json& requested) {
            return compute_residuals({.threshold = threshold, .quantize = quantize, .requested = requested});
          },
          ResidualSelection::as_requested, options.blend_shares);
      if (build.encoding.outlier_count > 0 && quality_metrics_resid) {
        refine_residual_metrics(*quality_metrics_resid, build.encoding);
      }
      residual_bytes = std::move(build.section);
      residual_info = std::move(build.description);
      standard_record = quality_metrics_base;
      rectified_record = quality_metrics_resid;
    } else {
      standard_record = check_decoded_values();
    }
  }

  ChunkArtifacts a = assemble_artifacts(
      {std::move(weights), std::move(mask_bytes), std::move(residual_bytes), std::move(residual_info)},
      {*config, mi, date_text(global_start_date), date_text(global_end_date)}, pixel_shape, options.save_residuals,
      standard_record, rectified_record);
  // The dataset record carries no sensors for this compressor, nor the
  // time axis sensor identifiers that would refer to them.
  a.meta.sensors = std::nullopt;
  if (a.meta.time) a.meta.time->sensor_id = std::nullopt;
  return a;
}

}  // namespace qorv::encoder::gpugrid
