// The array folder: one raster time series stored as one ".npy" frame file
// (rows x columns x bands, values as stored in the source) per acquisition
// and a "metadata.json" listing them in time order; and its writer, the
// conversion of a folder of dated GeoTIFFs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qorv/core/json.hpp"

namespace qorv::encoder {

inline constexpr const char* METADATA_FILENAME = "metadata.json";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr const char* ARRAY_FOLDER_FORMAT = "pyqorv-npy-series";

// null, "NaN" or the value as a real.
core::Json json_nodata(std::optional<double> value);
// Both absent, both NaN, or numerically equal.
bool same_nodata(std::optional<double> left, std::optional<double> right);

// Each frame's values are recorded in "metadata.json" under "crc64"
// (core::crc64_hex), so a rerun reuses a frame only when its content
// matches.

struct ConvertOptions {
  bool overwrite = false;
};

// Converts the dated GeoTIFFs of `input_folder` (or one GeoTIFF) into an
// array folder at `output_folder`; returns the absolute path of its
// "metadata.json". A file on another grid than most files (the rule of
// sources/shared_grid.hpp), or that cannot be opened, is left out with the
// folder source's "[Critical] Could not open file: ..." line; one on that grid whose type,
// band names or nodata differ is refused. Frames already there are kept
// only when their values equal the source's; every file goes through a
// hidden ".part" temporary moved into place in one step, "metadata.json"
// last; a failure removes its temporary, and one that a killed run left in
// the folder goes at the start.
std::filesystem::path convert_tif_folder_to_npy(const std::filesystem::path& input_folder,
                                                const std::filesystem::path& output_folder,
                                                const ConvertOptions& options = {});

}  // namespace qorv::encoder
