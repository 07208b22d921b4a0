// Fuzzes reading "manifest.json": any byte string either parses or raises one
// of the library's errors, and a parsed manifest's text reads back to the
// same text (write -> read -> write is stable).
#include <cstddef>
#include <cstdint>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/format/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qorv::format::Manifest;
  Manifest m;
  try {
    m = Manifest::from_json(qorv::core::ByteView(data, size));
  } catch (const qorv::core::Error&) {
    return 0;
  }
  std::string text;
  try {
    text = m.to_json();
  } catch (const qorv::core::ValueError&) {
    return 0;  // texts with lone surrogates (from unpaired escapes) have no UTF-8 form
  }
  const Manifest again = Manifest::from_json(text);
  if (again.to_json() != text) __builtin_trap();
  if (Manifest::from_json(m.to_json(std::nullopt)).to_json() != text) __builtin_trap();
  for (const auto& chunk : m.chunks) {
    // Every entry covers its own low corner unless its bounds are empty.
    qorv::format::AxisMap<std::int64_t> corner;
    bool empty = false;
    for (const auto& [axis, range] : chunk.bounds) {
      corner.set(axis, range.lo);
      empty = empty || range.lo >= range.hi;
    }
    if (!empty && !chunk.covers(corner)) __builtin_trap();
  }
  try {
    (void)m.total_size_bytes();
  } catch (const qorv::core::ValueError&) {
  }
  return 0;
}
