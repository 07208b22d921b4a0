// xz compression for the residual sections.
#include "qorv/encoder/sections/section_codecs.hpp"

#include <string>

#include <lzma.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

core::Bytes xz_compress(core::ByteView data, std::uint32_t preset) {
  core::Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                              out.data(), &pos, out.size());
  if (rc != LZMA_OK) throw core::ValueError("xz compress failed (lzma error " + std::to_string(rc) + ")");
  out.resize(pos);
  return out;
}

}  // namespace qorv::encoder
