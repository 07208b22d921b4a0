// Fuzzes reading "meta.json": any byte string either parses or raises one of
// the library's errors, and a parsed document's text reads back to the same
// text (write -> read -> write is stable).
#include <cstddef>
#include <cstdint>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/format/meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qorv::format::Meta;
  Meta m;
  try {
    m = Meta::from_json(qorv::core::ByteView(data, size));
  } catch (const qorv::core::Error&) {
    return 0;
  }
  std::string text;
  try {
    text = m.to_json();
  } catch (const qorv::core::ValueError&) {
    return 0;  // texts with lone surrogates (from unpaired escapes) have no UTF-8 form
  }
  const Meta again = Meta::from_json(text);
  if (again.to_json() != text) __builtin_trap();
  if (Meta::from_json(m.to_json(std::nullopt)).to_json() != text) __builtin_trap();
  // The accessors either answer or raise the library's errors.
  for (auto accessor : {&Meta::n_frames, &Meta::n_bands, &Meta::height, &Meta::width}) {
    try {
      (void)(m.*accessor)();
    } catch (const qorv::core::Error&) {
    }
  }
  if (m.sensors && !m.sensors->empty()) {
    const auto mask = m.observed_band_mask(m.sensors->front().id);
    if (!mask || mask->size() != m.bands.size()) __builtin_trap();
  }
  return 0;
}
