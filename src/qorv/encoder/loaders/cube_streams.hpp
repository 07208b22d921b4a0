// The out-of-core cube source of the compressors: one data variable
// (time, rows, columns) of a Zarr store, restricted to a time window, read
// frame by frame on request instead of being held in memory. Frames come
// back in physical units (stored * scale + offset), clipped to the valid
// range and normalised by it to [0, 1], in the compressor's training
// element type.
//
// The store is opened once, at construction, through GDAL's
// multidimensional API; every later GDAL call on it is serialised by the
// source's own mutex, so frames may be read from any thread. Apart from
// that lock the object is immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

struct ZarrSourceOptions {
  // Storage-to-physical factor; nullopt takes the variable's "scale_factor"
  // attribute, else 1.0.
  std::optional<double> scale_factor;
  // (low, high) in physical units: the clip and the normalisation range.
  // Refused at construction when low > high or a bound is not finite.
  std::optional<ValueRange> valid_range;
  ValueType dtype_np = ValueType::float32;
};

// The WGS 84 WKT that describes every Zarr cube.
extern const char* const kWgs84Wkt;

class ZarrStreamingSource {
 public:
  // Opens the store, picks the variable (nullopt: the only data variable),
  // decodes the "time" coordinate and keeps the frames with
  // start <= time <= end - 1 hour (an absent bound is open). Errors:
  // KeyError "Variable '<v>' not in Zarr store; available: [...]";
  // ValueError "Zarr store contains N data variables [...]; specify
  // zarr_variable in the config."; ValueError "Empty time slice for
  // variable '<v>' between <start> and <end>"; FileNotFoundError / OSError
  // when the store cannot be opened; ValueError for a variable that is not
  // three-dimensional, an undecodable or descending time axis, or a valid
  // range with low > high.
  ZarrStreamingSource(const std::string& zarr_path, const std::optional<std::string>& variable,
                      const std::optional<core::DateTime>& global_start_date,
                      const std::optional<core::DateTime>& global_end_date, const ZarrSourceOptions& options = {});
  ~ZarrStreamingSource();
  ZarrStreamingSource(const ZarrStreamingSource&) = delete;
  ZarrStreamingSource& operator=(const ZarrStreamingSource&) = delete;

  std::int64_t n_timesteps() const { return n_; }
  std::int64_t height() const { return h_; }
  std::int64_t width() const { return w_; }
  std::int64_t n_bands() const { return 1; }
  const std::optional<ValueRange>& valid_range() const { return valid_range_; }
  double scale_factor() const { return scale_factor_; }
  double add_offset() const { return add_offset_; }
  ValueType dtype_np() const { return dtype_; }
  const std::string& variable() const { return variable_; }
  const std::string& zarr_path() const { return zarr_path_; }
  const core::DateTime& global_start_date() const { return global_start_; }
  const core::DateTime& global_end_date() const { return global_end_; }
  // The window's time labels (to the microsecond).
  const std::vector<core::DateTime>& time_labels() const { return labels_; }

  // Frames time_indices[k] as (n, H, W, 1) in dtype_np, in the given order
  // (repeats allowed), values in [0, 1], missing values NaN. IndexError
  // "time_indices out of range [0, N)"; ValueError "read_timesteps requires
  // valid_range to be set (...)"; the store's errors pass through.
  ValueArray read_timesteps(std::span<const std::int64_t> time_indices) const;
  // As above; ValueError "time_indices must be 1-D" unless one-dimensional.
  ValueArray read_timesteps(const core::NdArray<std::int64_t>& time_indices) const;

  // The cube's description, fourteen keys: "timestamps", "t_norms", "crs",
  // "transform", "trans_matrix", "width", "height", "n_bands", "bounds",
  // "scale_factor", "source_units", "source_long_name", "source_variable",
  // "source_zarr_path". KeyError when "longitude" or "latitude" is missing.
  MetaInfo build_meta_info() const;

  // Stored rows run south to north (or columns east to west) and the reads
  // turn them so that row 0 is the northernmost and column 0 the
  // westernmost, matching the transform build_meta_info describes.
  bool flips_rows() const { return flip_rows_; }
  bool flips_columns() const { return flip_cols_; }

 private:
  struct Store;

  std::string zarr_path_;
  ValueType dtype_;
  std::unique_ptr<Store> store_;  // GDAL handles; guarded by mutex_
  mutable std::mutex mutex_;
  std::string variable_;
  double add_offset_ = 0.0;
  double scale_factor_ = 1.0;
  std::int64_t first_index_ = 0;  // store index of window frame 0
  std::vector<core::DateTime> labels_;
  core::DateTime global_start_;
  core::DateTime global_end_;
  std::int64_t n_ = 0, h_ = 0, w_ = 0;
  std::optional<ValueRange> valid_range_;
  // The variable's fill value and CF missing value, at its stored type.
  NodataValue fill_value_;
  NodataValue missing_value_;
  bool flip_rows_ = false;
  bool flip_cols_ = false;
  std::string units_;
  std::string long_name_;
};

}  // namespace qorv::encoder
