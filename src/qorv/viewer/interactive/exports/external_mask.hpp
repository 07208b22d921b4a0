// A user's mask file: band 1 of any raster GDAL opens, stretched onto the
// container's grid by nearest neighbour; cells equal to the declared nodata
// (NaN included) or to 0 without one are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "qorv/core/ndarray.hpp"

namespace qorv::viewer::interactive {

// (H, W), true = keep. Errors of GDAL become OSError with its message.
// `files_read`, when given, receives every local file GDAL read for it
// (core::FilesGdalReads: the file under a prefixed name, a virtual raster's
// sources, the sidecars and the files of its file list).
core::NdArray<bool> read_external_mask(const std::filesystem::path& path, std::int64_t H, std::int64_t W,
                                       std::vector<std::filesystem::path>* files_read = nullptr);

}  // namespace qorv::viewer::interactive
