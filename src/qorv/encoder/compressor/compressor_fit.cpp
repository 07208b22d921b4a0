// The compressor's training entry and the streaming pool transform; the
// training runs themselves live in native_training, persistent_pool and
// streaming_training.
#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/encoder/training/native_training.hpp"
#include "qorv/encoder/training/streaming_pool_transform.hpp"

namespace qorv::encoder {

bool QORVCompressor::fit(const FitOptions& options) {
  if (!model) throw core::RuntimeError("Build the Native model before fit().");
  // The one rate this trainer has; lr_hash is not used (see fit_native).
  check_learning_rate(options.lr);
  check_value_range_to_train(meta_info.json());
  return fit_native(*this, options);
}

core::NdArray<float> QORVCompressor::transform_native_streaming_pool(ValueArray pool) {
  StreamingPoolLayout layout;
  layout.use_log = meta_info.use_log_or(false);
  if (layout.use_log && streaming_source) layout.valid_range = streaming_source->valid_range();
  std::tie(layout.block_height, layout.block_width) = config_block_size(config);
  return transform_streaming_pool(std::move(pool), layout);
}

}  // namespace qorv::encoder
