// Frames as GeoTIFF files: one frame to a file in a chosen element type, every
// frame of a dataset into a folder, or one frame as a GeoTIFF held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "qorv/core/ndarray.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/export_source.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/interop/georeference.hpp"
#include "qorv/interop/integer_export.hpp"

namespace qorv::interop {

// An (H, W, C) frame, or (H, W) taken as one band, as an uncompressed GeoTIFF
// in a GDAL in-memory file, in the frame's own element type with the given
// nodata value. ValueError for any other number of axes.
template <typename T>
MemoryFile frame_to_rasterio(const core::NdArray<T>& frame, const CrsText& crs, const RasterTransform& transform,
                             double nodata = std::numeric_limits<double>::quiet_NaN());

// Writes an (H, W, C) or (H, W) frame to `path` as a BigTIFF with LZW
// compression in `out_dtype`. Float types keep the physical values, nodata
// NaN. Integer types hold the values in their source's stored units
// (`units`: the data scale undone, rounded, saturated; stored_band_planes)
// and declare the nodata value of `fill`, the one every file of an export
// shares; without one, the frame is its own export (integer_export_fill
// over its census, its lines printed). They are refused with the reason
// when the values cannot be written so. Missing folders are created and an
// existing file is replaced. Nothing touches the disk when the frame's
// shape, `out_dtype` or the integer conversion is refused.
void save_frame_as_tif(const core::NdArray<float>& frame, const std::filesystem::path& path, const CrsText& crs,
                       const RasterTransform& transform, const std::string& out_dtype = "float32",
                       const std::optional<StoredUnits>& units = std::nullopt, const IntegerFill* fill = nullptr);

struct SaveAllTifsOptions {
  std::string out_dtype = "float32";
  bool progress = true;
  std::string name_prefix = "Frame";
};

// Every frame of `ds` into `output_dir` as "<prefix>_<YYYYMMDD>.tif" (the
// frame's UTC date), or "<prefix>_<index>.tif" for frames without a
// timestamp. Frames that share a date are told apart by their UTC time of
// day ("_HHMMSS"), and by their index when that is shared too, so no frame's
// file replaces another's. Planned and written as every folder export is
// (plan_frame_folder, write_frame_folder): refused before anything is made,
// and under the folder's writer lock.
void save_all_tifs(ExportSource& ds, const std::filesystem::path& output_dir, const SaveAllTifsOptions& options = {});

// How frames are named in a folder of GeoTIFFs: "<prefix>_<tag>.tif", the tag
// being the frame's UTC date in `date_format`, or its index zero-padded to
// `index_digits` when it has no timestamp. Frames that share a date get
// "_HHMMSS" (UTC time of day) after it, and "_<index>" when that is shared
// too, so every frame keeps a file of its own.
struct FrameNaming {
  std::string name_prefix = "Frame";
  std::string date_format = "%Y%m%d";
  int index_digits = 0;
};

// What is wrong with a frame file name prefix, or nothing: a prefix starts
// each file name in the export folder, so one holding a separator (a path,
// absolute or through "..") or naming a folder itself ("." or "..") would
// put the files elsewhere. The text follows the name the caller knows the
// prefix by ("--prefix ...").
std::optional<std::string> name_prefix_problem(const std::string& prefix);

// The file names of frames 0 .. n_frames - 1, in frame order; ValueError
// "name_prefix <problem>" for a prefix name_prefix_problem refuses.
std::vector<std::string> frame_file_names(const std::vector<core::DateTime>& timestamps, std::int64_t n_frames,
                                          const FrameNaming& naming);

}  // namespace qorv::interop
