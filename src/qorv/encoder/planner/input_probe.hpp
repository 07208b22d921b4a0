// The GeoTIFF probe: a single .tif/.tiff file or a folder of them becomes a
// ProbeResult from file names and one file header, without reading pixels.
#pragma once

#include <filesystem>

#include "qorv/encoder/planner/probe_result.hpp"

namespace qorv::encoder {

// Files are ordered by the date in their names (then by lower-cased name);
// undated files borrow the date of the file before them. When no name holds
// a date the frames get one placeholder day each from 2025-01-01, in name
// order, and a note says so. Errors: ValueError "<path>: expected .tif/.tiff"
// for another single file, FileNotFoundError "No .tif/.tiff files found in
// <path>" or "<path> not found"; GDAL and date-parsing errors pass through.
ProbeResult probe(const std::filesystem::path& input_path);

}  // namespace qorv::encoder
