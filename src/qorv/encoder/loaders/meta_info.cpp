// Typed access to the training-cube description.
#include "qorv/encoder/loaders/meta_info.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

using core::Json;

namespace {

// Hands back the reference it was given, so callers index or loop over the stored list without a
// copy, and the result lives only as long as `v`. `key` serves the error text alone. Null is not
// an array either, so a caller that accepts null has to test for it first.
const Json& require_array(const Json& v, std::string_view key) {
  if (!v.is_array()) throw core::TypeError(fmt::format("'{}' must be a list, got {}", key, core::py_type_name(v)));
  return v;
}

template <std::size_t N>
std::array<double, N> float_array(const Json& v, std::string_view key) {
  const Json& a = require_array(v, key);
  // The length is a lower bound: entries past N are ignored and too few throw. With N = 6, a list
  // of 9 numbers yields its first 6, while a list of 5 raises ValueError. Testing before the loop
  // keeps a[i] in range.
  if (a.size() < N) throw core::ValueError(fmt::format("'{}' must hold {} numbers, got {}", key, N, a.size()));
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = core::to_float(a[i]);
  return out;
}

// Integer counterpart of float_array with the same length rule: for N = 2, [16, 32, 3] gives 16
// and 32, and [16] raises ValueError.
template <std::size_t N>
std::array<std::int64_t, N> int_array(const Json& v, std::string_view key) {
  const Json& a = require_array(v, key);
  if (a.size() < N) throw core::ValueError(fmt::format("'{}' must hold {} integers, got {}", key, N, a.size()));
  std::array<std::int64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = core::to_int(a[i]);
  return out;
}

template <typename T, std::size_t N>
Json to_list(const std::array<T, N>& a) {
  Json out = Json::array();
  for (const auto& x : a) out.push_back(x);
  return out;
}

template <typename T>
Json to_list(const std::vector<T>& a) {
  // Starting from an array value makes an empty vector come out as [], which the optional readers
  // keep apart from null: [] reads back as an empty vector, null as nullopt.
  Json out = Json::array();
  for (const auto& x : a) out.push_back(x);
  return out;
}

}  // namespace

MetaInfo::MetaInfo() : json_(Json::object()) {}

// The check looks at json_ because `object` has already been moved from. If it throws, no MetaInfo
// is constructed and the passed-in value is gone.
MetaInfo::MetaInfo(Json object) : json_(std::move(object)) { core::require_object(json_, "meta_info"); }

// Tests presence, not content: a key stored as null counts as contained, even where its typed
// reader returns nullopt.
bool MetaInfo::contains(std::string_view key) const { return core::find(json_, key) != nullptr; }

// The pointer refers into json_, so use it before the next set() or merge(), which may overwrite
// or relocate the entry.
const Json* MetaInfo::find(std::string_view key) const { return core::find(json_, key); }

const Json& MetaInfo::at(std::string_view key) const { return core::require(json_, key); }

// The typed setters all end here. Nothing checks the value against the key, so a wrong type shows
// up only when a typed reader converts it.
void MetaInfo::set(std::string_view key, Json value) { json_[std::string(key)] = std::move(value); }

std::vector<std::string> MetaInfo::keys() const {
  std::vector<std::string> out;
  out.reserve(json_.size());
  for (auto it = json_.begin(); it != json_.end(); ++it) out.push_back(it.key());
  return out;
}

void MetaInfo::merge(const MetaInfo& other) { merge(other.json_); }

void MetaInfo::merge(const Json& other) {
  // Checked before the first assignment, so a non-object argument leaves the current entries
  // untouched.
  core::require_object(other, "meta_info");
  // The merge is shallow: a nested object or list is replaced whole, and a null in `other`
  // overwrites an existing value.
  for (auto it = other.begin(); it != other.end(); ++it) json_[it.key()] = it.value();
}

// --- source keys ------------------------------------------------------------

std::vector<std::string> MetaInfo::timestamps() const {
  // Two failures are kept apart: an absent key raises KeyError from at(), while a present
  // non-list, null included, raises TypeError.
  const Json& a = require_array(at(meta_keys::timestamps), meta_keys::timestamps);
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& x : a) out.push_back(core::to_text(x));
  return out;
}

void MetaInfo::set_timestamps(const std::vector<std::string>& v) { set(meta_keys::timestamps, to_list(v)); }

std::int64_t MetaInfo::n_frames() const {
  // Counts the entries without converting them. The frame count is not stored separately, so it
  // changes whenever the timestamps are replaced.
  return static_cast<std::int64_t>(require_array(at(meta_keys::timestamps), meta_keys::timestamps).size());
}

std::vector<double> MetaInfo::t_norms() const {
  // The length is not compared with n_frames(); a caller that pairs the two lists has to do that
  // itself.
  const Json& a = require_array(at(meta_keys::t_norms), meta_keys::t_norms);
  std::vector<double> out;
  out.reserve(a.size());
  for (const auto& x : a) out.push_back(core::to_float(x));
  return out;
}

void MetaInfo::set_t_norms(const std::vector<double>& v) { set(meta_keys::t_norms, to_list(v)); }

std::optional<std::string> MetaInfo::crs() const {
  const Json* v = find(meta_keys::crs);
  // The pointer test must come first, since the short-circuit is what keeps is_null() from being
  // called through a null pointer.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return core::to_text(*v);
}

void MetaInfo::set_crs(std::string wkt) { set(meta_keys::crs, std::move(wkt)); }

Transform6 MetaInfo::transform() const { return float_array<6>(at(meta_keys::transform), meta_keys::transform); }

// Optional covers only an absent or null value. A present value that is not a list, or has fewer
// than six entries, still throws, as in transform().
std::optional<Transform6> MetaInfo::find_transform() const {
  const Json* v = find(meta_keys::transform);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return float_array<6>(*v, meta_keys::transform);
}

void MetaInfo::set_transform(const Transform6& t) { set(meta_keys::transform, to_list(t)); }

Transform6 MetaInfo::trans_matrix() const {
  return float_array<6>(at(meta_keys::trans_matrix), meta_keys::trans_matrix);
}

std::optional<Transform6> MetaInfo::find_trans_matrix() const {
  const Json* v = find(meta_keys::trans_matrix);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return float_array<6>(*v, meta_keys::trans_matrix);
}

void MetaInfo::set_trans_matrix(const Transform6& t) { set(meta_keys::trans_matrix, to_list(t)); }

std::int64_t MetaInfo::width() const { return core::to_int(at(meta_keys::width)); }
std::int64_t MetaInfo::height() const { return core::to_int(at(meta_keys::height)); }

std::int64_t MetaInfo::width_or(std::int64_t fallback) const {
  const Json* v = find(meta_keys::width);
  // The fallback replaces an absent key only. A stored null is passed to core::to_int, unlike in
  // norm_mode_or().
  return v == nullptr ? fallback : core::to_int(*v);
}

std::int64_t MetaInfo::height_or(std::int64_t fallback) const {
  const Json* v = find(meta_keys::height);
  return v == nullptr ? fallback : core::to_int(*v);
}

void MetaInfo::set_width(std::int64_t v) { set(meta_keys::width, v); }
void MetaInfo::set_height(std::int64_t v) { set(meta_keys::height, v); }

std::int64_t MetaInfo::n_bands() const { return core::to_int(at(meta_keys::n_bands)); }

std::int64_t MetaInfo::n_bands_or(std::int64_t fallback) const {
  const Json* v = find(meta_keys::n_bands);
  return v == nullptr ? fallback : core::to_int(*v);
}

void MetaInfo::set_n_bands(std::int64_t v) { set(meta_keys::n_bands, v); }

std::optional<Bounds4> MetaInfo::bounds() const {
  const Json* v = find(meta_keys::bounds);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return float_array<4>(*v, meta_keys::bounds);
}

// Without bounds the key is still written, as null, so contains() is true while bounds() returns
// nullopt.
void MetaInfo::set_bounds(const std::optional<Bounds4>& b) {
  set(meta_keys::bounds, b ? to_list(*b) : Json(nullptr));
}

// Callers face four cases: null pointer, JSON null, number or list. scale_per_band() resolves them
// into plain numbers.
const Json* MetaInfo::scale_factor() const { return find(meta_keys::scale_factor); }

void MetaInfo::set_scale_factor(double v) { set(meta_keys::scale_factor, v); }
void MetaInfo::set_scale_factor(Json v) { set(meta_keys::scale_factor, std::move(v)); }

std::vector<double> MetaInfo::scale_per_band(std::int64_t n) const {
  // Clamping at 0 turns a negative count into an empty result; cast directly, -1 would become an
  // enormous unsigned length. The 1.0 fill is what remains wherever no scale is supplied.
  std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 1.0);
  const Json* v = scale_factor();
  if (v == nullptr || v->is_null()) return out;
  if (v->is_array()) {
    // Stops at the shorter of the two lengths. For n = 3 and [0.1, 0.01] the result is 0.1, 0.01,
    // 1.0; for n = 1 the second entry is ignored.
    for (std::size_t i = 0; i < out.size() && i < v->size(); ++i) out[i] = core::to_float((*v)[i]);
  } else {
    const double s = core::to_float(*v);
    for (auto& x : out) x = s;
  }
  return out;
}

// The four source_* text keys have setters but no typed readers in this class; read them through
// find() or at().
void MetaInfo::set_source_units(std::string v) { set(meta_keys::source_units, std::move(v)); }
void MetaInfo::set_source_long_name(std::string v) { set(meta_keys::source_long_name, std::move(v)); }
void MetaInfo::set_source_variable(std::string v) { set(meta_keys::source_variable, std::move(v)); }
void MetaInfo::set_source_zarr_path(std::string v) { set(meta_keys::source_zarr_path, std::move(v)); }

// --- chunk-worker keys --------------------------------------------------------

void MetaInfo::set_shape(const std::array<std::int64_t, 4>& thwc) { set(meta_keys::shape, to_list(thwc)); }

std::optional<std::vector<std::int64_t>> MetaInfo::sensor_id() const {
  const Json* v = find(meta_keys::sensor_id);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<std::int64_t> out;
  // Null has been handled above, so require_array rejects only values that are neither null nor a
  // list.
  for (const auto& x : require_array(*v, meta_keys::sensor_id)) out.push_back(core::to_int(x));
  return out;
}

void MetaInfo::set_sensor_id(const std::optional<std::vector<std::int64_t>>& v) {
  set(meta_keys::sensor_id, v ? to_list(*v) : Json(nullptr));
}

std::optional<std::vector<std::string>> MetaInfo::band_names() const {
  const Json* v = find(meta_keys::band_names);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& x : require_array(*v, meta_keys::band_names)) out.push_back(core::to_text(x));
  return out;
}

void MetaInfo::set_band_names(const std::optional<std::vector<std::string>>& v) {
  set(meta_keys::band_names, v ? to_list(*v) : Json(nullptr));
}

// Stored exactly as given, with neither the list form nor its entries checked.
void MetaInfo::set_sensors(Json list_or_null) { set(meta_keys::sensors, std::move(list_or_null)); }

void MetaInfo::set_data_scale(double v) { set(meta_keys::data_scale, v); }

std::optional<std::vector<double>> MetaInfo::band_scales() const {
  const Json* v = find(meta_keys::band_scales);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<double> out;
  for (const auto& x : require_array(*v, meta_keys::band_scales)) out.push_back(core::to_float(x));
  return out;
}

void MetaInfo::set_band_scales(const std::optional<std::vector<double>>& v) {
  set(meta_keys::band_scales, v ? to_list(*v) : Json(nullptr));
}

std::optional<std::string> MetaInfo::src_dtype() const {
  const Json* v = find(meta_keys::src_dtype);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return core::to_text(*v);
}

void MetaInfo::set_src_dtype(const std::optional<std::string>& v) {
  set(meta_keys::src_dtype, v ? Json(*v) : Json(nullptr));
}

// --- preparation keys ---------------------------------------------------------

std::int64_t MetaInfo::norm_mode_or(std::int64_t fallback) const {
  const Json* v = find(meta_keys::norm_mode);
  return (v == nullptr || v->is_null()) ? fallback : core::to_int(*v);
}

void MetaInfo::set_norm_mode(std::int64_t v) { set(meta_keys::norm_mode, v); }

bool MetaInfo::use_log_or(bool fallback) const {
  const Json* v = find(meta_keys::use_log);
  // Only absence selects the fallback; a stored null is judged by core::truthy.
  return v == nullptr ? fallback : core::truthy(*v);
}

void MetaInfo::set_use_log(bool v) { set(meta_keys::use_log, v); }

std::vector<ValueRange> MetaInfo::data_range() const {
  auto r = find_data_range();
  // nullopt can only mean an absent key here, because find_data_range() throws for null instead of
  // returning nullopt. That is what makes KeyError the right report.
  if (!r) throw core::KeyError(meta_keys::data_range);
  return *r;
}

std::optional<std::vector<ValueRange>> MetaInfo::find_data_range() const {
  const Json* v = find(meta_keys::data_range);
  if (v == nullptr) return std::nullopt;
  std::vector<ValueRange> out;
  // There is no null test before this, so null raises TypeError. Adding one would make
  // data_range() report a null value as a missing key.
  for (const auto& pair : require_array(*v, meta_keys::data_range)) {
    // Each entry is itself a list of at least two numbers: [[0, 1], [-0.2, 0.9]] gives (0, 1) and
    // (-0.2, 0.9). Nothing checks that low is below high, and errors in an inner list name the
    // outer key.
    const auto lh = float_array<2>(pair, meta_keys::data_range);
    out.emplace_back(lh[0], lh[1]);
  }
  return out;
}

void MetaInfo::set_data_range(const std::vector<ValueRange>& v) {
  Json out = Json::array();
  // Each range becomes a two-number list, low first, the form find_data_range() reads back.
  for (const auto& [lo, hi] : v) out.push_back(Json::array({lo, hi}));
  set(meta_keys::data_range, std::move(out));
}

std::optional<std::pair<std::int64_t, std::int64_t>> MetaInfo::block_size() const {
  const Json* v = find(meta_keys::block_size);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto b = int_array<2>(*v, meta_keys::block_size);
  // Order matters: first is the `bh` and second the `bw` given to set_block_size().
  return std::make_pair(b[0], b[1]);
}

void MetaInfo::set_block_size(std::int64_t bh, std::int64_t bw) {
  set(meta_keys::block_size, Json::array({bh, bw}));
}

std::optional<std::array<std::int64_t, 4>> MetaInfo::original_shape() const {
  const Json* v = find(meta_keys::original_shape);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return int_array<4>(*v, meta_keys::original_shape);
}

void MetaInfo::set_original_shape(const std::array<std::int64_t, 4>& thwc) {
  set(meta_keys::original_shape, to_list(thwc));
}

// Read independently of original_shape(): either may be present without the other, and their sizes
// are not compared.
std::optional<std::array<std::int64_t, 4>> MetaInfo::padded_shape() const {
  const Json* v = find(meta_keys::padded_shape);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return int_array<4>(*v, meta_keys::padded_shape);
}

void MetaInfo::set_padded_shape(const std::array<std::int64_t, 4>& thwc) {
  set(meta_keys::padded_shape, to_list(thwc));
}

// Both numbers sit in one nested object under a single key, so a later call replaces H and W
// together.
void MetaInfo::set_pixel_norm_params(std::int64_t grid_h, std::int64_t grid_w) {
  set(meta_keys::pixel_norm_params, Json{{"H", grid_h}, {"W", grid_w}});
}

}  // namespace qorv::encoder
