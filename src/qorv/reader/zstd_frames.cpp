/*
 * Runs zstd frame decompression through one reader per thread, built on that thread's first call
 * and reused afterwards, and rethrows the reader's ValueError as DecompressionError with a "zstd:
 * " prefix.
 */
#include "qorv/reader/zstd_frames.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/core/zstd_frames.hpp"

namespace qorv::reader {

namespace {

core::ZstdFrameReader& thread_reader() {
  thread_local core::ZstdFrameReader reader;
  return reader;
}

}  // namespace

const void* thread_dctx_id() { return &thread_reader(); }

core::Bytes decompress_frame(core::ByteView frame, std::size_t max_size) {
  try {
    return thread_reader().decompress(frame, max_size);
  } catch (const core::ValueError& e) {
    throw core::DecompressionError(std::string("zstd: ") + e.what());
  }
}

}  // namespace qorv::reader
