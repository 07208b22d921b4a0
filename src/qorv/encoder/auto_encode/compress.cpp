// compress: the configuration's arguments handed to the tiled encoder.
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"

namespace qorv::encoder {

std::string compress(const QORVConfig& cfg) {
  const EncodeTiledCall call = compress_arguments(cfg);
  throw core::NotImplementedError(
      fmt::format("compress needs the tiled encoder, which this build does not have yet ({} -> {})", call.input_path,
                  call.output_path));
}

}  // namespace qorv::encoder
