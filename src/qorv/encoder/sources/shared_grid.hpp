// The grid rule of every dated-folder path (the folder source, the array
// folder converter, the in-memory folder loader): the grid most files share
// (size, band count, CRS, transform, compared by format::grid_differences)
// is the folder's grid, and a file on another grid is a missing frame.
// One function picks that grid over one set of voters in one order, so
// every path keeps the same frames.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/format/grid_match.hpp"

namespace qorv::encoder {

format::RasterGrid raster_grid(const RasterSummary& summary);

// One frame of a dated-folder path: its file and the date that path gives it.
struct DatedFile {
  std::filesystem::path path;
  core::DateTime date;
};

// The order of the frames of a dated folder: by date, then by lower-cased
// file name, then by file name and by path, so files of one date always
// come in one order, whatever order the folder is listed in.
bool dated_file_order(const DatedFile& a, const DatedFile& b);

// The files that vote for the grid of `folder`: the files every folder path
// takes as frames, whatever date window it reads, namely the ones directly
// in the folder whose name ends in ".tif", does not begin with a dot and
// holds a date; in frame order.
std::vector<DatedFile> grid_voters(const std::filesystem::path& folder);

// A file of the grid most voters of `folder` share: of grids shared by
// equally many voters, the one whose first voter comes first in frame
// order. One odd file, the earliest included, thus never sets the grid the
// others are held to. When the folder holds no voter (all frames undated,
// in sub-folders or ".tiff"), a path's own `frames` vote in frame order.
// Files that cannot be read count for no grid; nullopt when none can be
// read.
std::optional<std::filesystem::path> shared_grid_file(const std::filesystem::path& folder,
                                                      std::vector<DatedFile> frames);

// The position of the first of `grids` on the grid most of them share (of
// grids shared equally often, the one met first); absent entries vote for
// none. nullopt when every entry is absent. The rule of
// shared_grid_file, for layouts that hold their files' grids already.
std::optional<std::size_t> most_shared_grid(const std::vector<std::optional<format::RasterGrid>>& grids);

// Why a file on `file_grid` is a missing frame of a folder on `grid`:
// "differs from the grid most files share: " and each difference; nullopt
// when it lies on that grid.
std::optional<std::string> off_grid_reason(const format::RasterGrid& file_grid, const format::RasterGrid& grid);

}  // namespace qorv::encoder
