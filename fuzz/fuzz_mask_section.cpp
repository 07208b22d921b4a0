// Fuzzes the mask section decoder and every mask query on what it decoded:
// each either answers or raises one of the library's errors, and nothing is
// read outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qorv/core/errors.hpp"
#include "qorv/reader/mask_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv;
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  reader::MaskState mask;
  try {
    mask.decode(core::ByteView(data, size), size % 2 ? "0.9" : "0.4");
  } catch (const core::Error&) {
    return 0;
  }
  if (!mask.loaded()) return 0;
  const auto shape = *mask.shape();
  // Keep the queries small: the header's sizes are untrusted.
  if (shape.H > 256 || shape.W > 256 || shape.T > 64) return 0;
  const auto rows = core::NdArray<std::int64_t>::from_vector({3}, {0, shape.H - 1, 7});
  const auto cols = core::NdArray<std::int64_t>::from_vector({3}, {0, shape.W - 1, 3});
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, shape.T - 1}) {
    try { (void)mask.get_mask(t); } catch (const core::Error&) {}
    try { (void)mask.get_mask_points(t, rows, cols); } catch (const core::Error&) {}
    try { (void)mask.get_mask_decimated(t, {0, 5, -1}, {2, 9}); } catch (const core::Error&) {}
  }
  try { (void)mask.get_pixel_mask_series(0, 0, 4); } catch (const core::Error&) {}
  try { (void)mask.get_point_mask_series(rows, cols, 4); } catch (const core::Error&) {}
  return 0;
}
