// The grid most files of a folder share, and why a file is off it.
#include "qorv/encoder/sources/shared_grid.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

format::RasterGrid raster_grid(const RasterSummary& s) {
  return {.height = s.H,
          .width = s.W,
          .bands = s.bands,
          .crs = s.crs,
          .transform = std::vector<double>(s.transform.begin(), s.transform.end())};
}

std::optional<std::size_t> shared_grid_file(const std::vector<std::filesystem::path>& files) {
  struct Grid {
    format::RasterGrid grid;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<Grid> grids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<format::RasterGrid> grid;
    try {
      grid = raster_grid(read_meta(files[i]));
    } catch (const core::Error&) {
      continue;  // a missing frame, said when it is read
    }
    const auto same = std::find_if(grids.begin(), grids.end(), [&](const Grid& g) {
      return format::grid_differences(*grid, g.grid).empty();
    });
    if (same != grids.end()) {
      ++same->count;
    } else {
      grids.push_back({std::move(*grid), i, 1});
    }
  }
  if (grids.empty()) return std::nullopt;
  // max_element keeps the first of equal counts: the grid met first.
  const auto most = std::max_element(grids.begin(), grids.end(),
                                     [](const Grid& a, const Grid& b) { return a.count < b.count; });
  return most->first;
}

std::optional<std::string> off_grid_reason(const format::RasterGrid& file_grid, const format::RasterGrid& grid) {
  const std::vector<std::string> differing = format::grid_differences(file_grid, grid);
  if (differing.empty()) return std::nullopt;
  return fmt::format("differs from the grid most files share: {}", fmt::join(differing, ", "));
}

}  // namespace qorv::encoder
