// A loaded chunk's residual corrections: the decoder of the residual section
// (length-prefixed dense main section plus an outlier tail in the
// "chunked_v1", "bitmap_v1" or raw-list layout) and the frame query. A
// "chunked_v1" tail installs the lazy ChunkedResidualBackend instead of a
// dense volume.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/reader/outlier_backend.hpp"

namespace qorv::reader {

using ChunkShape = std::array<std::int64_t, 4>;  // T, H, W, C

class ResidualState {
 public:
  // Decodes a residual section. `residual_info` is the chunk's residual
  // record in mapping form (null: RuntimeError); `version` the payload layout
  // version ("0.9" for every chunk load); `shape` the chunk's [T, H, W, C].
  // Prints the progress lines of the loader. Errors propagate; the caller
  // turns them into DecompressionError and resets the state.
  void decode(core::ByteView section, const core::Json& residual_info, const std::string& version,
              const std::optional<ChunkShape>& shape);
  void reset() {
    residuals.reset();
    backend.reset();
  }

  // Residual frame t as (H, W, C), or nullopt when the chunk has none. The
  // array is shared with the volume or a cache: read only.
  std::optional<core::NdArray<float>> get_residual(std::int64_t t_idx) const;

  // Dense (T, H, W, C) volume, older layouts only.
  std::optional<core::NdArray<float>> residuals;
  // Lazy backend of a "chunked_v1" track.
  std::shared_ptr<ChunkedResidualBackend> backend;

 private:
  std::int64_t decode_chunked_v1(core::ByteView tail, const core::Json& info, const std::optional<ChunkShape>& shape);
};

}  // namespace qorv::reader
