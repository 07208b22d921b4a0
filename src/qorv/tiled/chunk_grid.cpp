// Axis splitting and the chunk grid.
#include "qorv/tiled/chunk_grid.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/format/chunk_codec.hpp"

namespace qorv::tiled {

// Cuts the time, row and column axes into half-open ranges and derives from them what a chunk
// reads, covers and is called. make_grid fills the bounds through split_axis, and the ChunkGrid
// methods then only read them, taking a chunk id as one index per axis. The halos stay out of the
// bounds and are applied when extent or blend_shares is called.
std::vector<Range> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold) {
  if (length <= 0) return {};
  if (tile_size <= 0 || tile_size >= length) return {{0, length}};
  const std::int64_t n_full = length / tile_size;
  const std::int64_t rem = length - n_full * tile_size;
  std::vector<Range> out;
  for (std::int64_t i = 0; i < n_full; ++i) out.emplace_back(i * tile_size, (i + 1) * tile_size);
  if (rem > 0) {
    // With tiles of 50 and the default threshold 0.1, length 104 leaves 4, below 5, and gives [0,
    // 50), [50, 104); length 105 leaves 5 and gets a third tile.
    if (!out.empty() && static_cast<double>(rem) < merge_threshold * static_cast<double>(tile_size)) {
      out.back().second = length;
    } else {
      out.emplace_back(n_full * tile_size, length);
    }
  }
  return out;
}

ChunkGrid make_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size,
                    std::int64_t t_tile_size, std::int64_t overlap, std::int64_t t_overlap) {
  ChunkGrid g;
  g.T = T;
  g.H = H;
  g.W = W;
  g.overlap = overlap;
  g.t_overlap = t_overlap;
  g.row_bounds = xy_tile_size > 0 ? split_axis(H, xy_tile_size) : std::vector<Range>{{0, H}};
  g.col_bounds = xy_tile_size > 0 ? split_axis(W, xy_tile_size) : std::vector<Range>{{0, W}};
  // A single frame is kept as one segment whatever the time tile size, so the time halo stays off
  // for it.
  g.t_bounds = (t_tile_size > 0 && T > 1) ? split_axis(T, t_tile_size) : std::vector<Range>{{0, T}};
  return g;
}

Extent ChunkGrid::cells(const ChunkId& cid) const {
  // at() throws for an index outside the grid; a negative one becomes a huge unsigned index and
  // throws too.
  const auto [ts, te] = t_bounds.at(static_cast<std::size_t>(cid[0]));
  const auto [rs, re] = row_bounds.at(static_cast<std::size_t>(cid[1]));
  const auto [cs, ce] = col_bounds.at(static_cast<std::size_t>(cid[2]));
  return {ts, te, rs, re, cs, ce};
}

Extent ChunkGrid::extent(const ChunkId& cid) const {
  const auto [ts, te] = t_bounds.at(static_cast<std::size_t>(cid[0]));
  const auto [rs, re] = row_bounds.at(static_cast<std::size_t>(cid[1]));
  const auto [cs, ce] = col_bounds.at(static_cast<std::size_t>(cid[2]));
  const bool t_halo = n_t() > 1;
  // A negative time halo would narrow the window; it never goes below one
  // frame of the segment itself.
  std::int64_t tsh = t_halo ? std::max<std::int64_t>(ts - t_overlap, 0) : ts;
  std::int64_t teh = t_halo ? std::min<std::int64_t>(te + t_overlap, T) : te;
  if (teh <= tsh) {
    tsh = ts;
    teh = te;
  }
  return {tsh, teh, std::max<std::int64_t>(rs - overlap, 0), std::min<std::int64_t>(re + overlap, H),
          std::max<std::int64_t>(cs - overlap, 0), std::min<std::int64_t>(ce + overlap, W)};
}

namespace {

// The most of `bounds`, each widened by `halo` and clamped to [0, length),
// that hold one position: the count at some widened range's start.
std::int64_t deepest_overlap(const std::vector<Range>& bounds, std::int64_t halo, std::int64_t length) {
  // Without a widening halo the ranges stay disjoint, so one position lies in one range.
  if (halo <= 0) return 1;
  std::int64_t most = 1;
  for (const auto& at : bounds) {
    // The count can rise only where a window starts, so testing the starts finds the maximum.
    // Tiles of 10 over length 40 with halo 10 give windows [0, 20), [0, 30), [10, 40), [20, 40):
    // three hold position 10.
    const std::int64_t p = std::max<std::int64_t>(at.first - halo, 0);
    std::int64_t n = 0;
    for (const auto& r : bounds) n += std::max<std::int64_t>(r.first - halo, 0) <= p && p < std::min(r.second + halo, length);
    most = std::max(most, n);
  }
  return most;
}

}  // namespace

std::int64_t ChunkGrid::blend_shares() const {
  if (overlap == 0 && (t_overlap == 0 || n_t() <= 1)) return 1;
  const std::int64_t t = n_t() > 1 ? deepest_overlap(t_bounds, t_overlap, T) : 1;
  // Windows are boxes, so the axes multiply: a depth of 2 in time, rows and columns makes 8
  // shares.
  return t * deepest_overlap(row_bounds, overlap, H) * deepest_overlap(col_bounds, overlap, W);
}

std::vector<ChunkId> ChunkGrid::ids() const {
  std::vector<ChunkId> out;
  for (std::int64_t ti = 0; ti < n_t(); ++ti) {
    for (std::int64_t ri = 0; ri < n_r(); ++ri) {
      for (std::int64_t ci = 0; ci < n_c(); ++ci) out.push_back({ti, ri, ci});
    }
  }
  return out;
}

std::string chunk_entry_name(const ChunkId& cid) {
  return format::encode_chunk_filename({cid[0], cid[1], cid[2]}, {"time", "y", "x"});
}

std::string staged_blob_name(const ChunkId& cid) {
  const std::string entry = chunk_entry_name(cid);
  // If the name had no slash, rfind's npos plus 1 would wrap to 0 and keep it whole.
  return entry.substr(entry.rfind('/') + 1);
}

std::string chunk_label(const ChunkId& cid) { return fmt::format("[{}, {}, {}]", cid[0], cid[1], cid[2]); }

}  // namespace qorv::tiled
