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

// The CRC-64 (ECMA-182, as xz computes it) of a frame's values, as 16
// lower-case hexadecimal digits: recorded per frame in "metadata.json"
// under "crc64" so a rerun reuses a frame only when its content matches.
std::string frame_checksum(const void* data, std::size_t size);
// The same checksum of `size` bytes of a file from `offset`, read in
// blocks (memory stays small whatever the frame's size); OSError when the
// file holds fewer bytes.
std::string frame_file_checksum(const std::filesystem::path& path, std::size_t offset, std::size_t size);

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
