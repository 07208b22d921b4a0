// The chunk grid of the tiled encoder: axis splitting, chunk ids, entry
// names and the halo-widened read extent of each chunk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qorv::tiled {

using Range = std::pair<std::int64_t, std::int64_t>;  // half-open [start, end)

// Whole tiles of `tile_size`; a remainder below merge_threshold * tile_size
// joins the last tile, a larger one forms its own. A non-positive tile size,
// or one at least `length`, leaves the axis whole; length <= 0 gives none.
std::vector<Range> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold = 0.1);

// (time segment, row tile, column tile).
using ChunkId = std::array<std::int64_t, 3>;
// (t0, t1, r0, r1, c0, c1): the chunk with its halo, clamped to the cube.
using Extent = std::array<std::int64_t, 6>;

struct ReadJob {
  ChunkId cid{};
  Extent extent{};
  std::optional<Extent> cells{};  // the chunk's own cells (ChunkGrid::cells)
};

struct ChunkGrid {
  std::vector<Range> t_bounds, row_bounds, col_bounds;
  std::int64_t T = 0, H = 0, W = 0;
  std::int64_t overlap = 0, t_overlap = 0;

  std::int64_t n_t() const { return static_cast<std::int64_t>(t_bounds.size()); }
  std::int64_t n_r() const { return static_cast<std::int64_t>(row_bounds.size()); }
  std::int64_t n_c() const { return static_cast<std::int64_t>(col_bounds.size()); }
  std::int64_t n_chunks() const { return n_t() * n_r() * n_c(); }

  // The halo window of a chunk (the time halo only with several segments).
  Extent extent(const ChunkId& cid) const;
  // The chunk's own cells, without any halo: the chunks' cells tile the grid.
  Extent cells(const ChunkId& cid) const;
  // The most chunks whose halo windows hold one cell, the shares a reader
  // blends there; 1 when no axis has a halo (a reader then copies cores).
  std::int64_t blend_shares() const;
  // Every chunk id in grid order: time outermost, column fastest.
  std::vector<ChunkId> ids() const;
};

ChunkGrid make_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size,
                    std::int64_t t_tile_size, std::int64_t overlap, std::int64_t t_overlap);

// "chunks/t0000_y0001_x0002.qorvc".
std::string chunk_entry_name(const ChunkId& cid);
// "t0000_y0001_x0002.qorvc", the staged blob's file name.
std::string staged_blob_name(const ChunkId& cid);
// "[0, 1, 2]".
std::string chunk_label(const ChunkId& cid);

}  // namespace qorv::tiled
