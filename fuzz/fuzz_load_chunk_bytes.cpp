// Fuzzes loading a whole chunk blob into a reader on the CPU engine, then a
// frame, a pixel series and points of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qorv/core/errors.hpp"
#include "qorv/reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv;
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  static const core::Json meta = core::loads(R"({"shape": [2, 3, 4, 2], "height": 3, "width": 4, "n_bands": 2,
    "timestamps": [], "transform": null, "data_range": [0.0, 1.0], "use_log": false, "norm_mode": 3,
    "t_norms": [0.0, 1.0]})");
  reader::QORVReader r("native_cpu");
  try {
    r.load_chunk_bytes(core::ByteView(data, size), meta);
  } catch (const core::Error&) {
    return 0;
  }
  try { (void)r.reconstruct_single_frame(1); } catch (const core::Error&) {}
  try { (void)r.reconstruct_pixel_series(2, 3); } catch (const core::Error&) {}
  try { (void)r.reconstruct_points({0, 2}, {1, 3}, {.t_norm = 0.4}); } catch (const core::Error&) {}
  return 0;
}
