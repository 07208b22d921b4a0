// Frame geometry of an opened container and the full-frame pixel index
// grids the network modes keep, with the coordinate cache built from them.
#include <cmath>
#include <iostream>

#include "qorv/core/errors.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer::interactive {

// Reads the frame size from the source's metadata and, outside the native modes, writes down the
// row and column of each pixel in row-major order. finish_open moves the result into the viewer,
// set_mask_state may make the full grids the active ones, and precompute_coords turns the active
// ones into cached coordinates, so it has to run last. Native modes and frames above the pixel
// limit leave the grids unset, and precompute_coords then builds nothing.
QORVInteractiveViewer::SpatialCoords QORVInteractiveViewer::_prepare_spatial_coords(const FrameSource& source) const {
  const core::Json& record = source.dataset_meta();
  if (record.is_null()) throw core::RuntimeError("No dataset metadata available.");
  const core::Json& shape = core::require(record, "shape");
  if (!shape.is_array() || shape.size() != 4)
    throw core::ValueError("expected 4 values to unpack from shape, got " +
                           std::to_string(shape.is_array() ? shape.size() : 0));
  SpatialCoords out;
  out.meta = record;
  out.H = core::to_int(shape[1]);
  out.W = core::to_int(shape[2]);
  out.C = core::to_int(shape[3]);
  const std::string mode = source.mode();
  // The engine decodes whole grids itself; only the network modes use them.
  if (mode == "native_wgpu" || mode == "native_cuda" || mode == "native_cpu") return out;
  const std::int64_t pixels = out.H * out.W;
  if (pixels > full_coord_pixel_limit) {
    const double mpx = std::nearbyint(static_cast<double>(pixels) / 1'000'000.0);  // ties to even
    std::cout << "Large frame " << out.H << "x" << out.W << " (" << static_cast<std::int64_t>(mpx)
              << "M px): coords built per-render at <= " << max_render_dim << "px/side." << std::endl;
    return out;
  }
  // Both lists share the index k = r * W + c. In a frame 3 pixels wide, k = 4 holds row 1 and
  // column 1.
  core::NdArray<std::int64_t> rows({pixels}), cols({pixels});
  for (std::int64_t r = 0, k = 0; r < out.H; ++r)
    for (std::int64_t c = 0; c < out.W; ++c, ++k) {
      rows[k] = r;
      cols[k] = c;
    }
  out.full_flat_rows = std::move(rows);
  out.full_flat_cols = std::move(cols);
  return out;
}

void QORVInteractiveViewer::precompute_coords() {
  // Cleared before the checks, so that an early return cannot leave the coordinates of an earlier
  // grid behind.
  cached_spatial_coords.reset();
  if (!active_flat_rows || !active_flat_cols || !reader || reader->is_composite()) return;
  const reader::QORVReader* single = reader->single_chunk_reader();
  if (single == nullptr) return;
  const std::vector<std::int64_t> rows(active_flat_rows->begin(), active_flat_rows->end());
  const std::vector<std::int64_t> cols(active_flat_cols->begin(), active_flat_cols->end());
  cached_spatial_coords = spatial_coords(*single, rows, cols);
}

}  // namespace qorv::viewer::interactive
