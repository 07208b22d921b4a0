// xz compression for the residual sections.
#include "qorv/encoder/sections/section_codecs.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <lzma.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

// Encodes bytes as one complete xz stream, either through liblzma's single-call encoder or as
// separately encoded blocks assembled in order: header, blocks, index, footer. In both paths `pos`
// marks the end of the bytes written so far; the buffer is sized to an upper bound before an
// encode call and cut to the real length at the end. A liblzma failure leaves as core::ValueError
// with the numeric code.
core::Bytes xz_compress(core::ByteView data, std::uint32_t preset) {
  core::Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                              out.data(), &pos, out.size());
  if (rc != LZMA_OK) throw core::ValueError("xz compress failed (lzma error " + std::to_string(rc) + ")");
  out.resize(pos);
  return out;
}

namespace {
struct IndexFree {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
}  // namespace

core::Bytes xz_compress_blocks(core::ByteView data, std::size_t block_bytes, std::uint32_t preset) {
  if (block_bytes == 0 || data.size() <= block_bytes) return xz_compress(data, preset);
  const auto fail = [](const char* what, lzma_ret rc) {
    return core::ValueError(std::string("xz compress failed (") + what + ", lzma error " + std::to_string(rc) + ")");
  };
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) throw core::ValueError("xz compress failed (unsupported preset)");
  // The chain holds a pointer to `options`, so both must outlive the block loop. The
  // LZMA_VLI_UNKNOWN entry ends the list for liblzma.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;

  core::Bytes out(LZMA_STREAM_HEADER_SIZE);
  if (const lzma_ret rc = lzma_stream_header_encode(&flags, out.data()); rc != LZMA_OK) throw fail("header", rc);
  const std::unique_ptr<lzma_index, IndexFree> owned(lzma_index_init(nullptr));
  lzma_index* const index = owned.get();
  if (index == nullptr) throw core::ValueError("xz compress failed (out of memory)");
  std::size_t pos = out.size();
  // Ten input bytes with block_bytes 4 give blocks at 0, 4 and 8 of 4, 4 and 2 bytes.
  for (std::size_t at = 0; at < data.size(); at += block_bytes) {
    const std::size_t n = std::min(block_bytes, data.size() - at);
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    // Sized from `pos`, not from out.size(), so the unused slack of the previous block's bound
    // does not pile up.
    out.resize(pos + lzma_block_buffer_bound(n));
    if (const lzma_ret rc = lzma_block_buffer_encode(&block, nullptr, data.data() + at, n, out.data(), &pos, out.size());
        rc != LZMA_OK) {
      throw fail("block", rc);
    }
    // Must follow the encode call, which fills in the sizes of `block` that the index records.
    if (const lzma_ret rc = lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size);
        rc != LZMA_OK) {
      throw fail("index", rc);
    }
  }
  // The footer repeats the index size so a reader can find the index from the end; it is final
  // only after the last append.
  flags.backward_size = lzma_index_size(index);
  out.resize(pos + flags.backward_size + LZMA_STREAM_HEADER_SIZE);
  if (const lzma_ret rc = lzma_index_buffer_encode(index, out.data(), &pos, out.size()); rc != LZMA_OK) {
    throw fail("index", rc);
  }
  // Unlike the buffer encoders, this call does not advance `pos`, hence the footer size added in
  // the last resize.
  if (const lzma_ret rc = lzma_stream_footer_encode(&flags, out.data() + pos); rc != LZMA_OK) throw fail("footer", rc);
  out.resize(pos + LZMA_STREAM_HEADER_SIZE);
  return out;
}

}  // namespace qorv::encoder
