// The folder loader of the compressors: reads a whole folder of GeoTIFF
// files into an in-memory training cube with its NoData mask and its
// `meta_info` description, in one of three layouts: one file per date
// (standard), Sylvane year files of 73 five-day bands, or paired Sylvane LAI
// and FPAR tile folders.
//
// Values are scaled in float32 before they are stored in the cube's element
// type; a value that does not fit that type is masked as NoData (NaN) and
// counted in one warning line instead of turning into an infinity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

// What every loading operation returns.
struct LoadedCube {
  ValueArray volume;               // (N, H, W, C) in the loader's dtype_np; missing values NaN
  core::NdArray<bool> nodata_mask;  // (N, H, W); true = NoData pixel
  MetaInfo meta_info;              // a new description (keys in the mode's order)
  // The window the normalised times were computed on: the given global
  // dates, or the data's own first and last dates for a missing bound.
  std::optional<std::pair<core::DateTime, core::DateTime>> time_window;
};

// Standard mode: one GeoTIFF per acquisition date.
struct FolderLoadOptions {
  std::int64_t expected_bands = 1;
  double scale_factor = 0.1;
  std::optional<ValueRange> valid_range;  // values outside become NaN (after scaling)
  bool p99_removal = false;
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
};

// Sylvane year-file mode.
struct SylvaneLoadOptions {
  double scale_factor = 1.0;
  std::optional<ValueRange> valid_range;
  bool p99_removal = false;  // accepted and not used
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
};

// Sylvane LAI and FPAR mode.
struct SylvanePairLoadOptions {
  // A number (both products) or a list [LAI scale, FPAR scale, ...].
  core::Json scale_factor = 1.0;
  std::optional<ValueRange> valid_range;
  bool p99_removal = false;  // accepted and not used
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
  // First and last year kept, both included.
  std::optional<std::pair<std::int64_t, std::int64_t>> year_range;
};

class QORVDatasetLoader {
 public:
  explicit QORVDatasetLoader(ValueType dtype = ValueType::float16) : dtype_np(dtype) {}

  // Every "*.tif" below `folder_path` (any depth, hidden names skipped) whose
  // name carries a date, inside the global dates, in date order; a missing
  // global bound is the data's first or last date. The grid is the size most
  // files share. ValueError "No valid files found with format
  // *_DYYYYMMDD_*.tif" when none; ValueError when expected_bands < 1. A file
  // that cannot be read becomes an all-NaN frame with a "[Critical] Could not
  // open file" line; when more than half the files fail, the load is a
  // ValueError naming how many failed and the first reason.
  // A pixel is NoData when a band is NaN (the file's declared nodata value
  // included); all bands exactly 0 count as NoData only in files of more
  // than one band that declare no nodata value.
  LoadedCube load_folder(const std::string& folder_path, const FolderLoadOptions& options = {}) const;

  // "Sylvane_*.tif" year files directly in `folder_path`, 73 frames each.
  LoadedCube load_folder_Sylvane(const std::string& folder_path, const SylvaneLoadOptions& options = {}) const;

  // <folder>/LAI/<tile> and <folder>/FPAR/<tile> year files of the years
  // both hold; channel 0 LAI, channel 1 FPAR.
  LoadedCube load_folder_Sylvane_LAI_FPAR(const std::string& folder_path, const std::string& tile_name,
                                          const SylvanePairLoadOptions& options = {}) const;

  ValueType dtype_np;
};

}  // namespace qorv::encoder
