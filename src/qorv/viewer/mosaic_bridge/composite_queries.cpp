// Mask and residual answers for the whole grid, composed from the chunk
// readers: each chunk answers in its stored grid's local indices and only its
// core is written, so halos never overwrite a neighbour's pixels.
#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer {

using core::NdArray;

namespace {

// Answers residual and mask queries for one frame, and the mask history of one pixel, by walking
// the manifest's chunks. Fractional indices are cut toward zero first, so 2.9 means frame 2. A
// chunk whose core lies outside what is asked for is skipped; for the rest, global indices become
// chunk-local by subtracting the start of the stored range that placement computes. Cells no chunk
// answers for keep the fill value, which differs by query: 0 for residuals, true in get_mask and
// get_pixel_mask_series, false in get_mask_decimated.
std::int64_t as_index(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

// Half-open test: with neighbouring cores [0, 100) and [100, 200), index 100 belongs to the second
// alone.
bool holds(const format::IndexRange& r, std::int64_t i) { return r.lo <= i && i < r.hi; }

}  // namespace

// An empty result means no chunk supplied residuals for this frame. Once one chunk has, the
// others' cells stay 0, which changes nothing when added to a decoded frame.
std::optional<NdArray<float>> MultiChunkReaderShim::get_residual(double t_idx) {
  if (!has_residuals) return std::nullopt;
  const std::int64_t h = _ds.height(), w = _ds.width(), c = _ds.n_bands();
  NdArray<float> out({h, w, c}, 0.0f);
  const std::int64_t t = as_index(t_idx);
  bool filled = false;
  for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
    const format::IndexRange* tb = entry.bounds.find("time");
    const format::IndexRange time = tb ? *tb : format::IndexRange{0, _ds.n_timestamps()};
    if (!holds(time, t)) continue;
    const ChunkPlacement p = placement(entry);
    auto reader = _ds._chunk_reader(entry);
    if (!reader->has_residuals()) continue;
    // The reader counts frames from the start of its stored range, time halo included, so the
    // offset is stored_time.lo and not the core's start.
    const std::optional<NdArray<float>> res = reader->get_residual(t - p.stored_time.lo);
    if (!res) continue;
    const std::int64_t rows = res->shape(0), cols = res->ndim() > 1 ? res->shape(1) : 0;
    const std::int64_t bands = res->ndim() == 3 ? res->shape(2) : 1;
    // Offset of the core inside the stored frame. With core rows [100, 200) stored from row 96, r0
    // is 4 and the frame needs at least 104 rows; the check below keeps the raw pointer reads
    // within the frame's end.
    const std::int64_t r0 = p.y.lo - p.stored_y.lo, c0 = p.x.lo - p.stored_x.lo;
    if (res->ndim() < 2 || res->ndim() > 3 || r0 + (p.y.hi - p.y.lo) > rows || c0 + (p.x.hi - p.x.lo) > cols ||
        (bands != c && bands != 1)) {
      throw core::ValueError("could not broadcast residual frame of shape " + core::shape_str(res->shape()) +
                             " into chunk block of shape (" + std::to_string(p.y.hi - p.y.lo) + ", " +
                             std::to_string(p.x.hi - p.x.lo) + ", " + std::to_string(c) + ")");
    }
    for (std::int64_t gy = p.y.lo; gy < p.y.hi; ++gy) {
      for (std::int64_t gx = p.x.lo; gx < p.x.hi; ++gx) {
        const float* src = res->data() + ((gy - p.stored_y.lo) * cols + (gx - p.stored_x.lo)) * bands;
        float* dst = out.data() + (gy * w + gx) * c;
        // A single-band residual is repeated over all output bands; otherwise bands match one to
        // one.
        for (std::int64_t b = 0; b < c; ++b) dst[b] = src[bands == 1 ? 0 : b];
      }
    }
    filled = true;
  }
  if (!filled) return std::nullopt;
  return out;
}

NdArray<bool> MultiChunkReaderShim::get_mask_decimated(std::optional<double> t_idx,
                                                       const std::vector<std::int64_t>& row_idx_np,
                                                       const std::vector<std::int64_t>& col_idx_np) {
  const std::int64_t r_count = static_cast<std::int64_t>(row_idx_np.size());
  const std::int64_t c_count = static_cast<std::int64_t>(col_idx_np.size());
  NdArray<bool> out({r_count, c_count}, false);
  // Without a frame index no chunk is consulted and nothing is reported as masked.
  if (!t_idx) return out;
  const std::int64_t t = as_index(*t_idx);
  for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
    const format::IndexRange* tb = entry.bounds.find("time");
    const format::IndexRange time = tb ? *tb : format::IndexRange{0, _ds.n_timestamps()};
    if (!holds(time, t)) continue;
    const ChunkPlacement p = placement(entry);
    // These hold positions in the request, not grid indices, so the requested rows and columns may
    // come in any order or repeat: each occurrence gets its own output cell.
    std::vector<std::int64_t> ys, xs;
    for (std::int64_t i = 0; i < r_count; ++i)
      if (holds(p.y, row_idx_np[i])) ys.push_back(i);
    for (std::int64_t j = 0; j < c_count; ++j)
      if (holds(p.x, col_idx_np[j])) xs.push_back(j);
    // Tested before the reader is fetched, so chunks that hold none of the requested cells are
    // never opened here.
    if (ys.empty() || xs.empty()) continue;
    auto reader = _ds._chunk_reader(entry);
    if (!reader->mask_vol()) continue;
    const reader::FrameMask frame = reader->get_mask(t - p.stored_time.lo);
    if (!frame) {
      // No cell of this frame is masked.
      for (std::int64_t i : ys)
        for (std::int64_t j : xs) out(i, j) = false;
      continue;
    }
    const std::int64_t fh = frame->shape(0), fw = frame->shape(1);
    for (std::int64_t i : ys) {
      // Holding the row in the core makes this non-negative, since the stored range starts at or
      // before the core; only the upper end needs a check.
      const std::int64_t a = row_idx_np[i] - p.stored_y.lo;
      if (a >= fh) throw core::IndexError("mask row " + std::to_string(a) + " outside a frame of " + std::to_string(fh) + " rows");
      for (std::int64_t j : xs) {
        const std::int64_t b = col_idx_np[j] - p.stored_x.lo;
        if (b >= fw) throw core::IndexError("mask column " + std::to_string(b) + " outside a frame of " + std::to_string(fw) + " columns");
        out(i, j) = (*frame)(a, b);
      }
    }
  }
  return out;
}

NdArray<bool> MultiChunkReaderShim::get_mask(double t_idx) {
  const std::int64_t h = _ds.height(), w = _ds.width();
  // Starts fully masked, so pixels outside every chunk of this frame read as masked; each covering
  // chunk then writes its own answer.
  NdArray<bool> out({h, w}, true);
  const std::int64_t t = as_index(t_idx);
  for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
    const format::IndexRange* tb = entry.bounds.find("time");
    const format::IndexRange time = tb ? *tb : format::IndexRange{0, _ds.n_timestamps()};
    if (!holds(time, t)) continue;
    const ChunkPlacement p = placement(entry);
    auto reader = _ds._chunk_reader(entry);
    // Stays empty both when the chunk has no mask and when the reader reports no masked cell;
    // either way the loop below clears the chunk's pixels to false.
    reader::FrameMask frame;
    if (reader->mask_vol()) frame = reader->get_mask(t - p.stored_time.lo);
    for (std::int64_t gy = std::max<std::int64_t>(p.y.lo, 0); gy < std::min(p.y.hi, h); ++gy) {
      for (std::int64_t gx = std::max<std::int64_t>(p.x.lo, 0); gx < std::min(p.x.hi, w); ++gx) {
        bool masked = false;
        if (frame) {
          const std::int64_t a = gy - p.stored_y.lo, b = gx - p.stored_x.lo;
          if (a >= frame->shape(0) || b >= frame->shape(1)) throw core::IndexError("chunk mask frame smaller than its block");
          masked = (*frame)(a, b);
        }
        out(gy, gx) = masked;
      }
    }
  }
  return out;
}

NdArray<bool> MultiChunkReaderShim::get_pixel_mask_series(double row, double col) {
  const std::int64_t n_frames = _ds.n_timestamps();
  const std::int64_t r = as_index(row), c = as_index(col);
  NdArray<bool> out({n_frames}, true);
  for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
    const ChunkPlacement p = placement(entry);
    // Matching on the core rather than the stored range keeps a neighbour whose halo also contains
    // the pixel from answering for it.
    if (!holds(p.y, r) || !holds(p.x, c)) continue;
    auto reader = _ds._chunk_reader(entry);
    const std::int64_t t0 = std::max<std::int64_t>(p.time.lo, 0), t1 = std::min(p.time.hi, n_frames);
    if (!reader->mask_vol()) {
      for (std::int64_t t = t0; t < t1; ++t) out[t] = false;
      continue;
    }
    const NdArray<bool> s = reader->get_pixel_mask_series(r - p.stored_y.lo, c - p.stored_x.lo);
    // The reader's series covers the stored frames, so its first k entries belong to the leading
    // time halo. With core [10, 20) stored as [8, 22), k is 2, n is min(14 - 2, 10) = 10, and
    // out[10] takes s[2].
    const std::int64_t k = p.time.lo - p.stored_time.lo;
    // A series shorter than the core leaves the remaining frames at true; a negative n simply
    // skips the loop.
    const std::int64_t n = std::min(s.size() - k, p.time.hi - p.time.lo);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = p.time.lo + i;
      if (t >= 0 && t < n_frames) out[t] = s[k + i];
    }
  }
  return out;
}

}  // namespace qorv::viewer
