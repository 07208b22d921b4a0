// Collections for the query tests: member containers laid side by side and a
// collection holding them, filled the way adding them would.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "qorv/format/container.hpp"

namespace qorv::test {

// Tile (col, row) of a 10 m grid of 12 x 10 pixel tiles: west = 100 + 100 col,
// north = 500 - 120 row; three frames, bands "red" and "nir".
inline std::filesystem::path write_query_tile(const std::filesystem::path& path, int col, int row = 0) {
  GridSpec spec;
  spec.T = 3;
  spec.edit_meta = [&](format::Meta& m) {
    m.transform = format::Affine(10.0, 0.0, 100.0 + 100.0 * col, 0.0, -10.0, 500.0 - 120.0 * row);
    m.crs = core::Json("EPSG:32633");
  };
  std::filesystem::create_directories(path.parent_path());
  return write_grid_container(path, spec);
}

// Makes `files` the members of `c` (ids from the file names), the first one
// fixing the grid, and rebuilds the member index.
inline void put_members(dataset::QORVCollection& c, const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    format::Container container = format::Container::open(f);
    const format::Meta& meta = container.meta;
    const auto box = dataset::_meta_bbox(meta);
    c._members.push_back({f.stem().string(), std::filesystem::absolute(f).string(),
                          std::vector<double>(box.begin(), box.end()), meta.shape,
                          static_cast<std::int64_t>(std::filesystem::file_size(f)), 0});
    if (c._members.size() > 1) continue;
    if (meta.crs) c._crs = core::to_text(*meta.crs);
    c._resolution = std::vector<double>{std::abs(meta.transform->a()), std::abs(meta.transform->e())};
    for (const auto& band : meta.bands) c._bands.push_back(band.to_dict());
    if (meta.time && meta.time->values) {
      for (const auto& v : *meta.time->values) c._timestamps.push_back(core::to_text(v));
    }
  }
  c._rebuild_index();
}

}  // namespace qorv::test
