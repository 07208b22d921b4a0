// Fuzzes opening a container from an in-memory archive and reading every
// entry: each step either works or raises one of the library's errors.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qorv/core/errors.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv;
  auto buffer = std::make_shared<const core::Bytes>(data, data + size);
  std::unique_ptr<format::Container> c;
  try {
    c = std::make_unique<format::Container>(buffer);
  } catch (const core::Error&) {
    return 0;
  }
  (void)c->repr();
  (void)c->unrecognized_entries();
  for (const std::string& name : c->list_chunk_files()) {
    try {
      (void)c->chunk_size(name);
      const core::Bytes blob = c->read_chunk(name);
      if (static_cast<std::int64_t>(blob.size()) != c->chunk_size(name)) __builtin_trap();
      (void)format::read_chunk_bytes(blob);
    } catch (const core::Error&) {
    }
    try {
      (void)c->peek_chunk_flags(name);
    } catch (const core::Error&) {
    }
  }
  for (const auto& entry : c->manifest.chunks) {
    try {
      (void)c->read_chunk(entry.file);
    } catch (const core::Error&) {
    }
  }
  c->close();
  c->close();
  return 0;
}
