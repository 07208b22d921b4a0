// The training-cube description that travels with every cube through a
// compressor: an insertion-ordered JSON object behind typed accessors. The
// loaders, the chunk workers and training-data preparation write it;
// model building, training, residuals, metrics and container building read
// it. Every key name lives in `meta_keys` below and nowhere else.
//
// Reading rules: a reader that needs a key uses the plain accessor, which
// raises KeyError(<key>) when the key is absent; a reader that can do
// without uses the `_or` / optional accessor. Writers assign key by key;
// assigning an existing key keeps its position, a new key goes last, and
// nothing removes keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::encoder {

namespace meta_keys {
// Source keys (written when a cube is loaded).
inline constexpr const char* timestamps = "timestamps";
inline constexpr const char* t_norms = "t_norms";
inline constexpr const char* crs = "crs";
inline constexpr const char* transform = "transform";
inline constexpr const char* trans_matrix = "trans_matrix";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* n_bands = "n_bands";
inline constexpr const char* bounds = "bounds";
inline constexpr const char* scale_factor = "scale_factor";
inline constexpr const char* source_units = "source_units";
inline constexpr const char* source_long_name = "source_long_name";
inline constexpr const char* source_variable = "source_variable";
inline constexpr const char* source_zarr_path = "source_zarr_path";
// Keys only the chunk workers write.
inline constexpr const char* shape = "shape";
inline constexpr const char* sensor_id = "sensor_id";
inline constexpr const char* band_names = "band_names";
inline constexpr const char* sensors = "sensors";
inline constexpr const char* data_scale = "data_scale";
inline constexpr const char* band_scales = "band_scales";
inline constexpr const char* src_dtype = "src_dtype";
// Keys training-data preparation writes.
inline constexpr const char* norm_mode = "norm_mode";
inline constexpr const char* use_log = "use_log";
// Per band, the valid values use_log left out (at or below -1), and the
// valid values masked with their pixels; carried into the quality records.
inline constexpr const char* n_without_log = "n_without_log";
inline constexpr const char* n_masked_with_pixel = "n_masked_with_pixel";
// The input valid range values were screened by, per band the values it
// screened out that were data, and the pixels it made missing; carried
// into the quality records.
inline constexpr const char* valid_range = "valid_range";
inline constexpr const char* n_screened = "n_screened";
inline constexpr const char* n_screened_pixels = "n_screened_pixels";
inline constexpr const char* data_range = "data_range";
inline constexpr const char* block_size = "block_size";
inline constexpr const char* original_shape = "original_shape";
inline constexpr const char* padded_shape = "padded_shape";
inline constexpr const char* pixel_norm_params = "pixel_norm_params";
inline constexpr const char* local_planar_params = "local_planar_params";
inline constexpr const char* local_xyz_params = "local_xyz_params";
// Keys container building honours when a caller sets them.
inline constexpr const char* bands = "bands";
inline constexpr const char* missing_fill = "missing_fill";
inline constexpr const char* dtype = "dtype";
inline constexpr const char* pixel_anchor = "pixel_anchor";
inline constexpr const char* add_offset = "add_offset";
}  // namespace meta_keys

using Transform6 = std::array<double, 6>;  // a, b, c, d, e, f
using Bounds4 = std::array<double, 4>;     // west, south, east, north
using ValueRange = std::pair<double, double>;  // low, high

class MetaInfo {
 public:
  MetaInfo();
  // TypeError unless `object` is a JSON object.
  explicit MetaInfo(core::Json object);

  // --- raw access ---------------------------------------------------------
  const core::Json& json() const { return json_; }
  core::Json& json() { return json_; }
  bool contains(std::string_view key) const;
  // nullptr when absent.
  const core::Json* find(std::string_view key) const;
  // KeyError(key) when absent.
  const core::Json& at(std::string_view key) const;
  void set(std::string_view key, core::Json value);
  // Key names in insertion order.
  std::vector<std::string> keys() const;
  std::size_t size() const { return json_.size(); }
  bool empty() const { return json_.empty(); }
  // dict.update: keys of `other` replace existing values in place, new keys
  // are appended in `other`'s order, other keys stay.
  void merge(const MetaInfo& other);
  void merge(const core::Json& other);

  // --- source keys --------------------------------------------------------
  std::vector<std::string> timestamps() const;  // KeyError when absent
  void set_timestamps(const std::vector<std::string>& v);
  // Number of frames: the length of "timestamps" (KeyError when absent).
  std::int64_t n_frames() const;

  std::vector<double> t_norms() const;  // KeyError when absent
  void set_t_norms(const std::vector<double>& v);

  // The CRS text; nullopt when absent or null.
  std::optional<std::string> crs() const;
  void set_crs(std::string wkt);

  Transform6 transform() const;  // KeyError when absent
  std::optional<Transform6> find_transform() const;
  void set_transform(const Transform6& t);
  Transform6 trans_matrix() const;  // KeyError when absent
  std::optional<Transform6> find_trans_matrix() const;
  void set_trans_matrix(const Transform6& t);

  std::int64_t width() const;   // KeyError when absent
  std::int64_t height() const;  // KeyError when absent
  std::int64_t width_or(std::int64_t fallback) const;
  std::int64_t height_or(std::int64_t fallback) const;
  void set_width(std::int64_t v);
  void set_height(std::int64_t v);

  std::int64_t n_bands() const;  // KeyError when absent
  std::int64_t n_bands_or(std::int64_t fallback) const;
  void set_n_bands(std::int64_t v);

  // nullopt when absent or null.
  std::optional<Bounds4> bounds() const;
  // nullopt writes null (the chunk workers' form).
  void set_bounds(const std::optional<Bounds4>& b);

  // A number, or (after a paired LAI/FPAR folder load) a list; kept as given.
  const core::Json* scale_factor() const;
  void set_scale_factor(double v);
  void set_scale_factor(core::Json v);
  // One scale per band: a list is taken entry by entry (missing entries 1.0),
  // a number is repeated; absent gives 1.0 for every band.
  std::vector<double> scale_per_band(std::int64_t n_bands) const;

  void set_source_units(std::string v);
  void set_source_long_name(std::string v);
  void set_source_variable(std::string v);
  void set_source_zarr_path(std::string v);

  // --- chunk-worker keys --------------------------------------------------
  void set_shape(const std::array<std::int64_t, 4>& thwc);
  std::optional<std::vector<std::int64_t>> sensor_id() const;  // absent/null: nullopt
  void set_sensor_id(const std::optional<std::vector<std::int64_t>>& v);
  std::optional<std::vector<std::string>> band_names() const;  // absent/null: nullopt
  void set_band_names(const std::optional<std::vector<std::string>>& v);
  void set_sensors(core::Json list_or_null);
  void set_data_scale(double v);
  std::optional<std::vector<double>> band_scales() const;  // absent/null: nullopt
  void set_band_scales(const std::optional<std::vector<double>>& v);
  std::optional<std::string> src_dtype() const;  // absent/null: nullopt
  void set_src_dtype(const std::optional<std::string>& v);

  // --- preparation keys ---------------------------------------------------
  std::int64_t norm_mode_or(std::int64_t fallback) const;  // null also gives fallback
  void set_norm_mode(std::int64_t v);
  bool use_log_or(bool fallback) const;
  void set_use_log(bool v);
  std::vector<ValueRange> data_range() const;  // KeyError when absent
  std::optional<std::vector<ValueRange>> find_data_range() const;
  void set_data_range(const std::vector<ValueRange>& v);
  std::optional<std::pair<std::int64_t, std::int64_t>> block_size() const;
  void set_block_size(std::int64_t bh, std::int64_t bw);
  std::optional<std::array<std::int64_t, 4>> original_shape() const;
  void set_original_shape(const std::array<std::int64_t, 4>& thwc);
  std::optional<std::array<std::int64_t, 4>> padded_shape() const;
  void set_padded_shape(const std::array<std::int64_t, 4>& thwc);
  void set_pixel_norm_params(std::int64_t grid_h, std::int64_t grid_w);

 private:
  core::Json json_;
};

}  // namespace qorv::encoder
