// QORVCompressor::compute_quality_metrics: sampled metrics of the field;
// check_decoded_values: every valid value decoded once.
#include <limits>

#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/compressor/compressor_fields.hpp"
#include "qorv/encoder/quality/quality_metrics.hpp"
#include "qorv/encoder/quality/residuals.hpp"

namespace qorv::encoder {

// Gives nullopt when there is nothing to evaluate; a forward_override alone is enough, without a
// model. A streaming source takes precedence over any in-memory values.
std::optional<core::Json> QORVCompressor::compute_quality_metrics(const QualityMetricsOptions& options) {
  if (!model && !forward_override) return std::nullopt;
  if (streaming_source) {
    return quality_metrics_streaming(detail::streaming_field(*this), options.n_frames, options.batch_size);
  }
  return quality_metrics_in_memory(detail::in_memory_field(*this), options.n_frames, options.batch_size);
}

// Reuses the residual pass with an infinite threshold and check_only set, and hands back only the
// pass's base record. Like the metrics, it gives nullopt without a model or override.
std::optional<core::Json> QORVCompressor::check_decoded_values() {
  if (!model && !forward_override) return std::nullopt;
  // No threshold keeps a value from the field: the pass only measures.
  const core::Json every_value = std::numeric_limits<double>::infinity();
  const ResidualStyle style{.progress_label = "Native Decode Check", .check_only = true};
  const std::int64_t batch = ResidualOptions{}.batch_size;
  ResidualPass pass = streaming_source
                          ? residual_pass_streaming(detail::streaming_field(*this), every_value, batch, nullptr, style)
                          : residual_pass_in_memory(detail::in_memory_field(*this), every_value, batch, style);
  // The explicit move is needed: a member of a local object is not moved implicitly on return and
  // would be copied.
  return std::move(pass.base);
}

}  // namespace qorv::encoder
