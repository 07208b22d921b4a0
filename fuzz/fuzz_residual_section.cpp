// Fuzzes the residual section decoder and the outlier backend's frame,
// series and point look-ups on a small chunk shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "qorv/core/errors.hpp"
#include "qorv/reader/residual_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv;
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  if (size < 1) return 0;
  // The first byte picks the layout recipe; the rest is the section.
  static const char* layouts[] = {"chunked_v1", "bitmap_v1", nullptr, "other"};
  core::Json info = core::Json::object();
  if (const char* layout = layouts[data[0] & 3]) info["outlier_layout"] = layout;
  if (data[0] & 4) info["main_codec"] = "lzma";
  if (data[0] & 8) info["dtype"] = "int8";
  if (data[0] & 16) info["outlier_vals_codec"] = "zstd";
  if (data[0] & 32) {
    info["value_mode"] = "native";
    info["band_scales"] = core::Json::array({0.5, 0.25});
  }
  reader::ResidualState state;
  try {
    state.decode(core::ByteView(data + 1, size - 1), info, "0.9", reader::ChunkShape{3, 4, 5, 2});
  } catch (const core::Error&) {
    return 0;
  }
  for (std::int64_t t = 0; t < 3; ++t) {
    try { (void)state.get_residual(t); } catch (const core::Error&) {}
  }
  if (state.backend) {
    // The first series reads the position runs directly, later ones the index.
    for (const auto& [row, col] : {std::pair{1, 2}, std::pair{3, 4}, std::pair{1, 2}}) {
      try { (void)state.backend->get_pixel_series(row, col); } catch (const core::Error&) {}
    }
    try { (void)state.backend->get_points(1, {0, 3, 3}, {0, 4, 4}); } catch (const core::Error&) {}
  }
  return 0;
}
