/*
 * Decodes xz data held in memory through liblzma: a whole buffer up to a size limit, just its
 * first bytes, or a single block. For block access, the index at the end of the stream is turned
 * into a list of blocks, and one entry is passed back with the same data to decode that block
 * alone. An empty optional from the listing means that the data cannot be addressed by block. The
 * decoding functions throw DecompressionError instead, and small owning types release liblzma's
 * memory on each way out.
 */
#include "qorv/reader/xz_codec.hpp"

#include <memory>

#include <lzma.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

namespace {
// The decoder's memory follows the dictionary size the stream declares; our
// writer uses preset 6 (8 MiB). Cap it so a crafted header cannot claim GBs.
constexpr std::uint64_t kDecoderMemLimit = std::uint64_t{128} << 20;
// An index never needs much: ours hold a few blocks per frame.
constexpr std::uint64_t kIndexMemLimit = std::uint64_t{1} << 20;

// A buffer error is reported as truncation, so callers must first rule out that the decoder merely
// ran out of output space.
core::DecompressionError decode_error(lzma_ret ret) {
  return core::DecompressionError(ret == LZMA_BUF_ERROR        ? "xz: compressed data is truncated"
                                  : ret == LZMA_MEMLIMIT_ERROR ? "xz: stream needs more decoder memory than allowed"
                                                               : fmt::format("xz: corrupt data (code {})", static_cast<int>(ret)));
}

// Frees the option structures lzma_block_header_decode allocates.
struct FilterChain {
  // The extra element holds the terminator that ends a full chain.
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  FilterChain() {
    // Marks each entry as the end of the chain, so the destructor finds a valid empty chain even
    // if the header is never decoded.
    for (auto& f : filters) f = {LZMA_VLI_UNKNOWN, nullptr};
  }
  ~FilterChain() { lzma_filters_free(filters, nullptr); }
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;
};

// An lzma_stream that is ended on every way out, including a throw.
struct Stream {
  lzma_stream strm = LZMA_STREAM_INIT;
  Stream() = default;
  ~Stream() { lzma_end(&strm); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

struct IndexFree {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
}  // namespace

core::Bytes xz_decompress(core::ByteView data, std::size_t max_size) {
  core::Bytes out;
  // Starts with a guess of four times the input, at least 4096 bytes and at most max_size: 1000
  // bytes of input get 4096, 10000 get 40000. The loop below grows it when needed.
  out.resize(std::min<std::size_t>(max_size, std::max<std::size_t>(data.size() * 4, 4096)));
  Stream stream;
  lzma_stream& strm = stream.strm;
  if (lzma_auto_decoder(&strm, kDecoderMemLimit, 0) != LZMA_OK) {
    throw core::DecompressionError("xz: cannot initialise the decoder");
  }
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (true) {
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    // A buffer error does not end the loop yet, because it can also mean that the output is full,
    // which is resolved by growing.
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) break;
    if (strm.avail_out == 0) {
      if (out.size() >= max_size) {
        throw core::DecompressionError(fmt::format("xz: stream holds more than the {} bytes allowed", max_size));
      }
      const std::size_t used = out.size();
      out.resize(std::min(max_size, used * 2));
      // Resizing may move the buffer, so the output pointer is computed afresh. All of the old
      // buffer was filled, hence writing resumes at its former size.
      strm.next_out = out.data() + used;
      strm.avail_out = out.size() - used;
      continue;
    }
    // There is still output space here, so the decoder lacks input: the data is cut short.
    if (ret == LZMA_BUF_ERROR) break;
  }
  const std::size_t produced = out.size() - strm.avail_out;
  if (ret != LZMA_STREAM_END) {
    throw decode_error(ret);
  }
  out.resize(produced);
  return out;
}

// Decoding stops as soon as size bytes are written, so damage further on goes unnoticed. A stream
// that ends earlier gives a shorter result, not an error, and a size of 0 returns without
// decoding. The full size is allocated up front.
core::Bytes xz_decompress_prefix(core::ByteView data, std::size_t size) {
  core::Bytes out(size);
  Stream stream;
  lzma_stream& strm = stream.strm;
  if (lzma_auto_decoder(&strm, kDecoderMemLimit, 0) != LZMA_OK) {
    throw core::DecompressionError("xz: cannot initialise the decoder");
  }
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
  if (strm.avail_out > 0 && ret != LZMA_STREAM_END) {
    throw decode_error(ret);
  }
  out.resize(produced);
  return out;
}

// Reads from the end: the footer gives the size of the index, which lies directly before it. In
// 1000 bytes with a 24-byte index and the 12-byte footer, the index starts at 964.
std::optional<std::vector<XzBlock>> xz_blocks(core::ByteView data) {
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  lzma_stream_flags header{}, footer{};
  if (lzma_stream_header_decode(&header, data.data()) != LZMA_OK) return std::nullopt;
  if (lzma_stream_footer_decode(&footer, data.data() + data.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    return std::nullopt;  // stream padding, a second stream or damage
  }
  if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK) return std::nullopt;
  // The first length check guarantees room for header and footer, so this subtraction cannot wrap,
  // nor can the one that locates the index.
  if (footer.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const std::size_t index_size = static_cast<std::size_t>(footer.backward_size);
  const std::size_t index_at = data.size() - LZMA_STREAM_HEADER_SIZE - index_size;
  lzma_index* raw_index = nullptr;
  std::uint64_t memlimit = kIndexMemLimit;
  std::size_t in_pos = 0;
  if (lzma_index_buffer_decode(&raw_index, &memlimit, nullptr, data.data() + index_at, &in_pos, index_size) !=
      LZMA_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<lzma_index, IndexFree> index(raw_index);
  std::optional<std::vector<XzBlock>> blocks;
  // The index must be consumed exactly, and the stream size it implies must equal the buffer's, so
  // its block offsets belong to this data.
  if (in_pos == index_size && lzma_index_stream_flags(index.get(), &footer) == LZMA_OK &&
      lzma_index_stream_size(index.get()) == data.size()) {
    blocks.emplace();
    lzma_index_iter it;
    lzma_index_iter_init(&it, index.get());
    // The iterator returns false while it finds a block, hence the negation. A stream without
    // blocks gives an empty list, which differs from no list.
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
      // Blocks that hold 100 and 50 bytes get first values of 0 and 100, their positions in the
      // decompressed data.
      blocks->push_back({.header_offset = it.block.compressed_file_offset,
                         .unpadded_size = it.block.unpadded_size,
                         .first = it.block.uncompressed_file_offset,
                         .size = it.block.uncompressed_size,
                         .check = static_cast<std::uint32_t>(footer.check)});
    }
  }
  return blocks;
}

core::Bytes xz_decompress_block(core::ByteView data, const XzBlock& at, std::size_t size) {
  // The offset is tested first so that the subtraction cannot wrap.
  if (at.header_offset >= data.size() || at.unpadded_size > data.size() - at.header_offset) {
    throw core::DecompressionError("xz: compressed data is truncated");
  }
  FilterChain chain;
  lzma_block block{};
  block.version = 1;
  block.check = static_cast<lzma_check>(at.check);
  block.filters = chain.filters;
  // The first header byte encodes the header's length as (value + 1) * 4, so 2 means 12 bytes. It
  // must be set before the header is decoded, and the next check keeps that read inside the block.
  block.header_size = lzma_block_header_size_decode(data[at.header_offset]);
  if (block.header_size > at.unpadded_size) throw core::DecompressionError("xz: corrupt data (block header)");
  lzma_ret ret = lzma_block_header_decode(&block, nullptr, data.data() + at.header_offset);
  if (ret != LZMA_OK) throw decode_error(ret);
  // The block decoder takes no memory limit: bound the filters' needs first.
  if (lzma_raw_decoder_memusage(chain.filters) > kDecoderMemLimit) throw decode_error(LZMA_MEMLIMIT_ERROR);
  // Derives the compressed size from the unpadded size by taking off header and check, and fails
  // if the header states a different one.
  ret = lzma_block_compressed_size(&block, at.unpadded_size);
  if (ret != LZMA_OK) throw decode_error(ret);
  // The block header may omit the uncompressed size; the index's value then fills in. If both
  // exist they must agree.
  if (block.uncompressed_size == LZMA_VLI_UNKNOWN) block.uncompressed_size = at.size;
  if (block.uncompressed_size != at.size) throw core::DecompressionError("xz: corrupt data (block size)");
  // A request beyond the block is cut to its size: for a 100-byte block, asking for 40 gives 40
  // and asking for 500 gives 100.
  core::Bytes out(std::min<std::uint64_t>(size, at.size));
  Stream stream;
  lzma_stream& strm = stream.strm;
  ret = lzma_block_decoder(&strm, &block);
  if (ret != LZMA_OK) throw decode_error(ret);
  const std::size_t body = at.header_offset + block.header_size;
  strm.next_in = data.data() + body;
  // The input reaches to the end of the data, past this block; the sizes set in the block
  // structure tell the decoder where to stop.
  strm.avail_in = data.size() - body;
  strm.next_out = out.data();
  strm.avail_out = out.size();
  while (strm.avail_out > 0) {
    ret = lzma_code(&strm, LZMA_RUN);
    if (ret != LZMA_OK) break;
  }
  const std::size_t produced = out.size() - strm.avail_out;
  // A block that ends early without an error code is still reported as corrupt, because the output
  // was sized to what the index promised.
  if (produced < out.size()) throw decode_error(ret == LZMA_OK || ret == LZMA_STREAM_END ? LZMA_DATA_ERROR : ret);
  return out;
}

}  // namespace qorv::reader
