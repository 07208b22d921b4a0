// The decimated whole-extent view of one time: each chunk that holds part of
// the grid decodes only its cells, gets its own mask and residuals in its
// stored grid's local indices, and is merged into the output by pasting or,
// with spatial halos, by feather weights that ramp across each halo.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/seam_blend.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer {

using core::NdArray;

// Renders chosen rows and columns at one time by decoding, chunk by chunk, just the requested
// cells each chunk stores. The block size read here, 1 x 1 when the model config gives none, tells
// the decoder how many pixels one network output spans. Each decoded block then passes through
// masking, residuals and merging in that order, and its reader is released unless the options
// retain it. Blended output is complete only after the last chunk, when the accumulated weights
// are resolved.
std::pair<std::int64_t, std::int64_t> model_block_size(const reader::QORVReader& r) {
  if (const auto& cfg = r.model_config()) {
    if (const core::Json* bs = core::find(*cfg, "block_size"); bs != nullptr && bs->is_array() && bs->size() >= 2) {
      return {core::to_int((*bs)[0]), core::to_int((*bs)[1])};
    }
  }
  return {1, 1};
}

// Masks and residuals are stored per frame, so they are applied only when t_idx is given; with
// t_norm alone the chunks are not filtered by time and the values come straight from the decoder.
NdArray<float> MultiChunkReaderShim::render_decimated_window(std::optional<double> t_norm,
                                                             std::optional<std::int64_t> t_idx,
                                                             const std::vector<std::int64_t>& row_idx_np,
                                                             const std::vector<std::int64_t>& col_idx_np,
                                                             const RenderOptions& options) {
  const std::int64_t r_count = static_cast<std::int64_t>(row_idx_np.size());
  const std::int64_t c_count = static_cast<std::int64_t>(col_idx_np.size());
  const std::int64_t b_count = _ds.n_bands();
  // An empty axis empties both: 5 rows by 0 columns gives shape (0, 0, bands), not (5, 0, bands).
  if (r_count == 0 || c_count == 0) return NdArray<float>({0, 0, b_count});
  // In the pasting path, cells that no chunk holds keep this NaN.
  NdArray<float> out({r_count, c_count, b_count}, std::numeric_limits<float>::quiet_NaN());
  const std::int64_t overlap = std::max<std::int64_t>(_ds.manifest().overlap, 0);
  // A cell whose block holds a non-finite band weighs nothing in the blend.
  std::optional<dataset::SeamBlend> blend;
  if (overlap > 0) blend.emplace(r_count * c_count, b_count, dataset::NonFiniteShare::kWeighsNothing);

  // Masks and corrections decode lazily: whatever fails names the
  // container and the chunk it was decoding.
  const format::ChunkEntry* decoding = nullptr;
  // Covers the whole loop, because opening a reader, decoding, masking and adding residuals can
  // each fail; decoding points at the entry in progress for the handler.
  try {
    for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
      decoding = &entry;
      const ChunkPlacement p = placement(entry);
      if (t_idx && !(p.time.lo <= *t_idx && *t_idx < p.time.hi)) continue;
      std::vector<std::int64_t> y_pos, x_pos, local_rows, local_cols;
      for (std::int64_t i = 0; i < r_count; ++i) {
        // Tests the stored range, not the core, so halo cells are decoded by each chunk that
        // stores them and can be blended. With core [100, 200) and a halo of 4, row 98 is taken
        // here as local row 2 as well as by the neighbour whose core holds it.
        if (p.stored_y.lo <= row_idx_np[i] && row_idx_np[i] < p.stored_y.hi) {
          y_pos.push_back(i);
          local_rows.push_back(row_idx_np[i] - p.stored_y.lo);
        }
      }
      for (std::int64_t j = 0; j < c_count; ++j) {
        if (p.stored_x.lo <= col_idx_np[j] && col_idx_np[j] < p.stored_x.hi) {
          x_pos.push_back(j);
          local_cols.push_back(col_idx_np[j] - p.stored_x.lo);
        }
      }
      if (y_pos.empty() || x_pos.empty()) continue;

      auto reader = _ds._chunk_reader(entry);
      const auto [bh, bw] = model_block_size(*reader);
      // Converts the requested time to the one this chunk's network takes, which depends on the
      // chunk's reader and stored time range.
      const double t_val = _chunk_t_val(*reader, t_idx, t_norm, p.stored_time);
      NdArray<float> block = decode_engine(*reader) == DecodeEngine::kNative
                                 ? _decode_grid_native(*reader, local_rows, local_cols, t_val, bh, bw)
                                 : _decode_grid_tcnn(*reader, local_rows, local_cols, t_val, bh, bw);
      const std::int64_t ny = static_cast<std::int64_t>(y_pos.size()), nx = static_cast<std::int64_t>(x_pos.size());
      // The 0 is only a filler: both uses of local_t below also require t_idx.
      const std::int64_t local_t = t_idx ? *t_idx - p.stored_time.lo : 0;

      // Masked cells become NaN in all bands before merging, so in a blend they weigh nothing and
      // an unmasked neighbour can still fill the cell.
      if (options.apply_mask && reader->mask_vol() && t_idx) {
        const NdArray<bool> m = reader->get_mask_decimated(local_t, local_rows, local_cols);
        for (std::int64_t i = 0; i < ny; ++i)
          for (std::int64_t j = 0; j < nx; ++j)
            if (m(i, j)) {
              std::fill_n(block.data() + (i * nx + j) * b_count, b_count, std::numeric_limits<float>::quiet_NaN());
            }
      }
      // Adding after masking cannot revive a masked cell, since NaN plus any residual is NaN.
      if (options.add_residuals && reader->has_residuals() && t_idx) {
        if (const std::optional<NdArray<float>> res = reader->get_residual(local_t)) {
          const std::int64_t rh = res->shape(0), rw = res->ndim() > 1 ? res->shape(1) : 0;
          const std::int64_t rb = res->ndim() == 3 ? res->shape(2) : 1;
          if (res->ndim() < 2 || (rb != 1 && rb != b_count)) {
            throw core::ValueError("residual frame of shape " + core::shape_str(res->shape()) + " for " +
                                   std::to_string(b_count) + " bands");
          }
          for (std::int64_t i = 0; i < ny; ++i) {
            // Local indices come from the manifest's ranges while rh and rw come from the stored
            // frame, so they are compared before the pointer arithmetic below.
            if (local_rows[i] >= rh) throw core::IndexError("residual frame smaller than the chunk grid");
            for (std::int64_t j = 0; j < nx; ++j) {
              if (local_cols[j] >= rw) throw core::IndexError("residual frame smaller than the chunk grid");
              const float* src = res->data() + (local_rows[i] * rw + local_cols[j]) * rb;
              float* dst = block.data() + (i * nx + j) * b_count;
              for (std::int64_t b = 0; b < b_count; ++b) dst[b] += src[rb == 1 ? 0 : b];
            }
          }
        }
      }

      if (overlap > 0) {
        // Feathering works on global indices, because the core and stored ranges passed with them
        // are global too.
        std::vector<std::int64_t> gy, gx;
        for (std::int64_t i : y_pos) gy.push_back(row_idx_np[i]);
        for (std::int64_t j : x_pos) gx.push_back(col_idx_np[j]);
        const std::vector<double> wy = dataset::_feather_1d(gy, p.y.lo, p.y.hi, p.stored_y.lo, p.stored_y.hi);
        const std::vector<double> wx = dataset::_feather_1d(gx, p.x.lo, p.x.hi, p.stored_x.lo, p.stored_x.hi);
        for (std::int64_t i = 0; i < ny; ++i)
          for (std::int64_t j = 0; j < nx; ++j)
            blend->add(y_pos[i] * c_count + x_pos[j], block.data() + (i * nx + j) * b_count,
                       dataset::seam_weight(wy[i], wx[j]));
      } else {
        // Without spatial halos the stored and core ranges coincide in y and x, so a plain copy is
        // enough; where two chunks do cover a cell, the later manifest entry wins.
        for (std::int64_t i = 0; i < ny; ++i)
          for (std::int64_t j = 0; j < nx; ++j)
            std::copy_n(block.data() + (i * nx + j) * b_count, b_count,
                        out.data() + (y_pos[i] * c_count + x_pos[j]) * b_count);
      }

      if (!options.retain_readers) {
        // Reset only a reader nobody else holds: a caller's copy stays usable.
        reader.reset();
        // The local reference must be dropped first: while reader still held one, the count would
        // be at least 2 and the reader would never be reset.
        if (auto released = _ds._release_chunk_reader(entry.id); released && released.use_count() == 1) {
          released->reset();
        }
      }
    }

  } catch (const std::exception&) {
    // Context is added in two layers: the inner rethrow names the chunk file, and its exception is
    // caught again to add the container path. A failure before any chunk was chosen gets the
    // container path alone.
    try {
      if (decoding != nullptr) core::rethrow_in_context(decoding->file);
      throw;
    } catch (const std::exception&) {
      core::rethrow_in_context(_ds.path());
    }
  }

  // Must follow the loop: a cell in a halo has its final value only once every chunk that stores
  // it has added its share.
  if (blend) blend->finish_into(out);
  return out;
}

}  // namespace qorv::viewer
