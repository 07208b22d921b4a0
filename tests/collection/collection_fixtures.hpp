// Small georeferenced containers for the collection tests: tiles of one
// 10 x 12 pixel grid (10 m pixels) laid side by side, each a tiny model per
// chunk, written in milliseconds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "dataset/grid_fixtures.hpp"

namespace qorv::test {

// Tile (col, row) of the grid: west = 100 + 100 col, north = 500 - 120 row.
inline std::filesystem::path write_tile(const std::filesystem::path& path, int col = 0, int row = 0,
                                        const std::function<void(format::Meta&)>& edit = {}, GridSpec spec = {}) {
  spec.T = 2;
  spec.edit_meta = [&](format::Meta& m) {
    m.transform = format::Affine(10.0, 0.0, 100.0 + 100.0 * col, 0.0, -10.0, 500.0 - 120.0 * row);
    m.crs = core::Json("EPSG:32633");
    if (edit) edit(m);
  };
  std::filesystem::create_directories(path.parent_path());
  return write_grid_container(path, spec);
}

}  // namespace qorv::test
