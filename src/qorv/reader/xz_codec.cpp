#include "qorv/reader/xz_codec.hpp"

#include <lzma.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

namespace {
// The decoder's memory follows the dictionary size the stream declares; our
// writer uses preset 6 (8 MiB). Cap it so a crafted header cannot claim GBs.
constexpr std::uint64_t kDecoderMemLimit = std::uint64_t{128} << 20;
}  // namespace

core::Bytes xz_decompress(core::ByteView data, std::size_t max_size) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, kDecoderMemLimit, 0) != LZMA_OK) {
    throw core::DecompressionError("xz: cannot initialise the decoder");
  }
  core::Bytes out;
  out.resize(std::min<std::size_t>(max_size, std::max<std::size_t>(data.size() * 4, 4096)));
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (true) {
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) break;
    if (strm.avail_out == 0) {
      if (out.size() >= max_size) {
        lzma_end(&strm);
        throw core::DecompressionError(fmt::format("xz: stream holds more than the {} bytes allowed", max_size));
      }
      const std::size_t used = out.size();
      out.resize(std::min(max_size, used * 2));
      strm.next_out = out.data() + used;
      strm.avail_out = out.size() - used;
      continue;
    }
    if (ret == LZMA_BUF_ERROR) break;
  }
  const std::size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) {
    throw core::DecompressionError(ret == LZMA_BUF_ERROR        ? "xz: compressed data is truncated"
                                   : ret == LZMA_MEMLIMIT_ERROR ? "xz: stream needs more decoder memory than allowed"
                                                                : fmt::format("xz: corrupt data (code {})", static_cast<int>(ret)));
  }
  out.resize(produced);
  return out;
}

core::Bytes xz_decompress_prefix(core::ByteView data, std::size_t size) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, kDecoderMemLimit, 0) != LZMA_OK) {
    throw core::DecompressionError("xz: cannot initialise the decoder");
  }
  core::Bytes out(size);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (strm.avail_out > 0) {
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret != LZMA_OK) break;
  }
  const std::size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (strm.avail_out > 0 && ret != LZMA_STREAM_END) {
    throw core::DecompressionError(ret == LZMA_BUF_ERROR        ? "xz: compressed data is truncated"
                                   : ret == LZMA_MEMLIMIT_ERROR ? "xz: stream needs more decoder memory than allowed"
                                                                : fmt::format("xz: corrupt data (code {})", static_cast<int>(ret)));
  }
  out.resize(produced);
  return out;
}

}  // namespace qorv::reader
