// Member containers for the query tests: tiles of three frames laid side by
// side on one 10 m grid, each a tiny model, written in milliseconds.
#pragma once

#include <cstdint>
#include <filesystem>

#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/collection/collection_query.hpp"

namespace qorv::test {

// Tile (col, row) of a 10 m grid of 12 x 10 pixel tiles: west = 100 + 100 col,
// north = 500 - 120 row; three frames, bands "red" and "nir".
inline std::filesystem::path write_query_tile(const std::filesystem::path& path, int col, int row = 0,
                                              std::int64_t frames = 3) {
  GridSpec spec;
  spec.T = frames;
  spec.edit_meta = [&](format::Meta& m) {
    m.transform = format::Affine(10.0, 0.0, 100.0 + 100.0 * col, 0.0, -10.0, 500.0 - 120.0 * row);
    m.crs = core::Json("EPSG:32633");
  };
  std::filesystem::create_directories(path.parent_path());
  return write_grid_container(path, spec);
}

}  // namespace qorv::test
