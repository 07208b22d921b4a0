// QORVCompressor::compute_quality_metrics: sampled metrics of the field.
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/compressor/compressor_fields.hpp"
#include "qorv/encoder/quality/quality_metrics.hpp"

namespace qorv::encoder {

std::optional<core::Json> QORVCompressor::compute_quality_metrics(const QualityMetricsOptions& options) {
  if (!model && !forward_override) return std::nullopt;
  if (streaming_source) {
    return quality_metrics_streaming(detail::streaming_field(*this), options.n_frames, options.batch_size);
  }
  return quality_metrics_in_memory(detail::in_memory_field(*this), options.n_frames, options.batch_size);
}

}  // namespace qorv::encoder
