// Window extraction across chunk seams: routes one frame (observed, or at a
// dataset-normalised time) over a pixel window to the chunks that hold it,
// has each chunk's reader reconstruct its share in chunk-local rows,
// columns and time, and assembles the shares, by plain copy when the
// container has no halos and by feather-weighted averaging otherwise.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/seam_blend.hpp"

namespace qorv::dataset {

namespace {

// A chunk without bounds on an axis covers all of it. Ranges are half-open, so hi is the first
// index outside.
format::IndexRange window_bound_or(const format::ChunkEntry& e, const char* axis, std::int64_t n) {
  if (const auto* b = e.bounds.find(axis)) return *b;
  return {0, n};
}

// The bands `bands` of a (h, w, C) share, in that order.
core::NdArray<float> select_bands(const core::NdArray<float>& part, const std::vector<std::int64_t>& bands) {
  const std::int64_t C = part.shape(2);
  // All indices are checked before anything is copied, because the loop below reads the source
  // unchecked.
  for (auto b : bands) {
    if (b < 0 || b >= C) refuse_band_index(b, C);
  }
  const std::int64_t n = part.shape(0) * part.shape(1);
  const auto nb = static_cast<std::int64_t>(bands.size());
  core::NdArray<float> out({part.shape(0), part.shape(1), nb});
  const float* src = part.data();
  float* dst = out.data();
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = 0; k < nb; ++k) dst[i * nb + k] = src[i * C + bands[static_cast<std::size_t>(k)]];
  }
  return out;
}

}  // namespace

// Weights are 1 in the core [c_lo, c_hi) and ramp down across the halo to s_lo and s_hi, measured
// at cell centres. With s_lo = 6 and c_lo = 10, index 6 gets 0.5 / 4 = 0.125 and index 9 gets
// 0.875.
std::vector<double> _feather_1d(const std::vector<std::int64_t>& idx, std::int64_t c_lo, std::int64_t c_hi,
                                std::int64_t s_lo, std::int64_t s_hi) {
  std::vector<double> w(idx.size(), 1.0);
  const std::int64_t m_lo = c_lo - s_lo, m_hi = s_hi - c_hi;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    const double x = static_cast<double>(idx[i]) + 0.5;
    // A margin of zero, as at the raster's edge, has no ramp; testing it first also avoids
    // dividing by zero.
    if (m_lo > 0 && x < static_cast<double>(c_lo)) w[i] = (x - static_cast<double>(s_lo)) / static_cast<double>(m_lo);
    if (m_hi > 0 && x >= static_cast<double>(c_hi)) w[i] = (static_cast<double>(s_hi) - x) / static_cast<double>(m_hi);
    // The lower limit keeps each weight positive, so a cell reached only by the outermost halo
    // still has a weight to average with.
    w[i] = std::clamp(w[i], 1e-6, 1.0);
  }
  return w;
}

core::NdArray<float> QORVDataset::_extract(const SpatialSelector& where,
                                           const std::optional<std::vector<std::int64_t>>& bands,
                                           std::optional<std::int64_t> t_idx, std::optional<double> t_norm) {
  const PixelRegion reg = _resolve_spatial(where);
  if (!t_idx && !t_norm) throw core::TypeError("_extract() needs t_idx or t_norm");
  // A normalised time is rounded to a frame only to pick the chunks; recon still passes the exact
  // time to the reader. If both times are given, t_idx wins.
  const std::int64_t route_frame = t_idx ? *t_idx : _tnorm_to_frame_index(*t_norm);
  const std::int64_t H = height(), W = width(), T = n_timestamps();
  const std::int64_t n_out = bands ? static_cast<std::int64_t>(bands->size()) : n_bands();
  const float fill = fill_value();
  const std::int64_t ov = halo(), tov = t_halo();

  std::vector<std::int64_t> band_indices;
  if (bands) band_indices = *bands;
  else for (std::int64_t b = 0; b < n_bands(); ++b) band_indices.push_back(b);

  // One chunk's share of global rows [ir_s, ir_s + lh) and columns
  // [ic_s, ic_s + lw); its local row 0 / column 0 is global oy0 / ox0.
  auto recon = [&](const format::ChunkEntry& entry, std::int64_t oy0, std::int64_t ox0, std::int64_t ir_s,
                   std::int64_t ic_s, std::int64_t lh, std::int64_t lw) {
    const auto tb = window_bound_or(entry, "time", T);
    // A chunk's frames start at its halo, not its core. With a core from frame 10 and a halo of 2,
    // local frame 0 is global 8, so global frame 9 is local 1. The chunk loop below computes st0
    // the same way, and the two must agree.
    const std::int64_t t_st0 = std::max<std::int64_t>(tb.lo - tov, 0);
    reader::WindowRequest req;
    req.row_off = ir_s - oy0;
    req.col_off = ic_s - ox0;
    req.height = lh;
    req.width = lw;
    req.band_idx = -1;
    core::NdArray<float> part;
    try {
      // The lease stays in scope until the window is reconstructed, while the resulting array is
      // declared outside and outlives it.
      ReaderLease lease = _acquire_chunk_reader(entry);
      if (t_idx) req.t_idx = *t_idx - t_st0;
      else req.t_norm = _global_norm_to_chunk_norm(*t_norm, *lease);
      part = lease->reconstruct_window(req);
    } catch (const std::exception&) {
      // Masks and corrections decode lazily: a damaged frame says its chunk.
      core::rethrow_in_context(entry.file);
    }
    // A two-dimensional share gets a band axis of length one, as select_bands and the assembly
    // loops index three axes.
    if (part.ndim() == 2) part = part.reshape({part.shape(0), part.shape(1), 1});
    if (bands) part = select_bands(part, *bands);
    return part;
  };

  auto finish = [&](core::NdArray<float> out) {
    // Masking needs an observed frame with a known sensor, so a request by normalised time skips
    // it. The flags follow band_indices, which has the same order as the output bands.
    if (t_idx && _unobserved_flags(*t_idx, band_indices)) {
      // The reader's array is never written: fill a copy.
      out = out.clone();
      _fill_unobserved_last_axis(out, *t_idx, band_indices);
    }
    if (reg.is_point) return out.reshape({out.shape(2)});
    return out;
  };

  const std::int64_t r0 = reg.row_off, c0 = reg.col_off, h = reg.h, w = reg.w;
  // An empty window holds no cell for any chunk to fill.
  if (h == 0 || w == 0) return core::NdArray<float>({h, w, n_out});

  if (ov <= 0 && tov <= 0) {
    format::AxisMap<format::IndexRange> ranges;
    // The routing frame becomes a half-open range of one frame.
    ranges.set("time", {route_frame, route_frame + 1});
    ranges.set("y", {r0, r0 + h});
    ranges.set("x", {c0, c0 + w});
    const auto entries = manifest_.chunks_intersecting(ranges);
    if (entries.size() == 1) {
      const auto& e = *entries.front();
      const auto yb = window_bound_or(e, "y", H), xb = window_bound_or(e, "x", W);
      // When one chunk covers the whole window, its share is returned without being assembled into
      // a new array. A window reaching past the chunk fails this test and goes through the filled
      // output below.
      if (r0 >= yb.lo && r0 + h <= yb.hi && c0 >= xb.lo && c0 + w <= xb.hi) {
        return finish(recon(e, yb.lo, xb.lo, r0, c0, h, w));
      }
    }
    core::NdArray<float> out({h, w, n_out}, fill);
    for (const auto* e : entries) {
      const auto yb = window_bound_or(*e, "y", H), xb = window_bound_or(*e, "x", W);
      const std::int64_t ir_s = std::max(r0, yb.lo), ir_e = std::min(r0 + h, yb.hi);
      const std::int64_t ic_s = std::max(c0, xb.lo), ic_e = std::min(c0 + w, xb.hi);
      if (ir_e <= ir_s || ic_e <= ic_s) continue;
      const auto part = recon(*e, yb.lo, xb.lo, ir_s, ic_s, ir_e - ir_s, ic_e - ic_s);
      const std::int64_t lw = ic_e - ic_s;
      for (std::int64_t i = 0; i < ir_e - ir_s; ++i) {
        const float* src = part.data() + i * lw * n_out;
        // Copies one row of a share into its place. If the window is 10 wide and the share starts
        // 2 rows down and 3 columns in, its first value lands at cell 2 * 10 + 3 = 23, times
        // n_out.
        std::copy(src, src + lw * n_out, out.data() + ((ir_s - r0 + i) * w + (ic_s - c0)) * n_out);
      }
    }
    return finish(std::move(out));
  }

  SeamBlend blend(h * w, n_out, NonFiniteShare::kAddedIn);
  for (const auto& e : manifest_.chunks) {
    const auto yb = window_bound_or(e, "y", H), xb = window_bound_or(e, "x", W), tb = window_bound_or(e, "time", T);
    // The halo widens the core but is cut at the ends of the series, so the first and last chunks
    // have no ramp there. With a core of 10 to 20, a halo of 2 and T = 21, the range is 8 to 21.
    const std::int64_t st0 = std::max<std::int64_t>(tb.lo - tov, 0), st1 = std::min(tb.hi + tov, T);
    if (route_frame < st0 || route_frame >= st1) continue;
    const double wt = _feather_1d({route_frame}, tb.lo, tb.hi, st0, st1)[0];
    const std::int64_t sy0 = std::max<std::int64_t>(yb.lo - ov, 0), sy1 = std::min(yb.hi + ov, H);
    const std::int64_t sx0 = std::max<std::int64_t>(xb.lo - ov, 0), sx1 = std::min(xb.hi + ov, W);
    const std::int64_t ir_s = std::max(r0, sy0), ir_e = std::min(r0 + h, sy1);
    const std::int64_t ic_s = std::max(c0, sx0), ic_e = std::min(c0 + w, sx1);
    if (ir_e <= ir_s || ic_e <= ic_s) continue;
    const std::int64_t lh = ir_e - ir_s, lw = ic_e - ic_s;
    // The local origin is the start of the halo, sy0 and sx0, whereas the path without halos
    // passes the core's own start.
    const auto part = recon(e, sy0, sx0, ir_s, ic_s, lh, lw);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(lh)), cols(static_cast<std::size_t>(lw));
    for (std::int64_t i = 0; i < lh; ++i) rows[static_cast<std::size_t>(i)] = ir_s + i;
    for (std::int64_t j = 0; j < lw; ++j) cols[static_cast<std::size_t>(j)] = ic_s + j;
    // Weights are computed from global indices against the chunk's full extent, not the requested
    // part, so a cell's weight does not depend on which window was asked for.
    const auto wy = _feather_1d(rows, yb.lo, yb.hi, sy0, sy1);
    const auto wx = _feather_1d(cols, xb.lo, xb.hi, sx0, sx1);
    for (std::int64_t i = 0; i < lh; ++i) {
      const std::int64_t oi = ir_s - r0 + i;
      for (std::int64_t j = 0; j < lw; ++j) {
        const float wgt = seam_weight(wy[static_cast<std::size_t>(i)], wx[static_cast<std::size_t>(j)], wt);
        blend.add(oi * w + (ic_s - c0 + j), part.data() + (i * lw + j) * n_out, wgt);
      }
    }
  }
  core::NdArray<float> out({h, w, n_out}, fill);
  blend.finish_into(out);
  return finish(std::move(out));
}

}  // namespace qorv::dataset
