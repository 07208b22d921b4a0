// The grid rule of every dated-folder path (the folder source, the array
// folder converter, the in-memory folder loader): the grid most files share
// (size, band count, CRS, transform, compared by format::grid_differences)
// is the folder's grid, and a file on another grid is a missing frame.
// One function picks that grid, so every path keeps the same frames.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/format/grid_match.hpp"

namespace qorv::encoder {

format::RasterGrid raster_grid(const RasterSummary& summary);

// The position in `files` (in frame order) of the first file of the grid
// most of them share; of grids shared by equally many files, the one whose
// first file comes first. One odd file, the first one included, thus never
// sets the grid the others are held to. Files that cannot be read count for
// no grid; nullopt when none can be read.
std::optional<std::size_t> shared_grid_file(const std::vector<std::filesystem::path>& files);

// Why a file on `file_grid` is a missing frame of a folder on `grid`:
// "differs from the grid most files share: " and each difference; nullopt
// when it lies on that grid.
std::optional<std::string> off_grid_reason(const format::RasterGrid& file_grid, const format::RasterGrid& grid);

}  // namespace qorv::encoder
