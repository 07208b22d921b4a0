// QORVCompressor::compute_residuals: the residual pass over the training
// cube, in memory or streamed, leaving the records before and after
// correction on the compressor.
#include <iostream>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/compressor/compressor_fields.hpp"
#include "qorv/encoder/quality/residuals.hpp"

namespace qorv::encoder {

// A forward_override can stand in for the trained model, which is how a save measures its stored
// weights here. Whether a streaming source is attached decides which pass runs, and both return
// the same kind of result.
OutlierTrack QORVCompressor::compute_residuals(const ResidualOptions& options) {
  if (!model && !forward_override) {
    throw core::RuntimeError("Build and train the Native model before computing residuals.");
  }
  // Another quantize value only prints this note; the pass below never receives it.
  if (options.quantize != "int8") {
    std::cout << "Native residuals currently store int8 residual payloads; ignoring quantize= " << options.quantize
              << "\n" << std::flush;
  }
  ResidualPass pass = streaming_source
                          ? residual_pass_streaming(detail::streaming_field(*this), options.threshold,
                                                    options.batch_size, options.requested)
                          : residual_pass_in_memory(detail::in_memory_field(*this), options.threshold,
                                                    options.batch_size, {}, options.requested);
  // Both records replace those of an earlier call, so they belong to the same pass as the returned
  // track; build_v09_artifacts reads them right afterwards.
  quality_metrics_base = std::move(pass.base);
  quality_metrics_resid = std::move(pass.resid);
  return std::move(pass.track);
}

}  // namespace qorv::encoder
