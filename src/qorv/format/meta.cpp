// The dataset metadata document and its band, time and sensor records:
// dictionary and JSON forms, size accessors and sensor lookups.
#include "qorv/format/meta.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/document_text.hpp"
#include "qorv/format/record_json.hpp"

namespace qorv::format {

using detail::int_array;
using detail::json_equal;
using detail::list_member;
using detail::optional_member;

namespace {

std::vector<Json> list_items(const Json& v) {
  // Held in a named local because begin() and end() must come from the same object; two calls to
  // list_copy would give iterators of two different copies.
  const Json copy = core::list_copy(v);
  return std::vector<Json>(copy.begin(), copy.end());
}

Json json_list(const std::vector<Json>& v) { return Json(v); }

bool same_lists(const std::optional<std::vector<Json>>& x, const std::optional<std::vector<Json>>& y) {
  // An absent list and an empty one are different values, just as to_dict writes them differently.
  if (x.has_value() != y.has_value()) return false;
  if (!x) return true;
  // Given both ends of both lists, std::equal also fails when the lengths differ.
  return std::equal(x->begin(), x->end(), y->begin(), y->end(),
                    [](const Json& p, const Json& q) { return json_equal(p, q); });
}

void put_optional(Json& out, const char* key, const std::optional<Json>& v) {
  // Leaves the key out when the optional is empty; a held value is written as it is, whatever its
  // JSON type.
  if (v) out[key] = *v;
}

// The stored transform, each coefficient that is no number named by its
// member ("transform.a: could not convert string to float: 'x'"); a missing
// coefficient is left to the document's reader, which says which record
// lacks it.
Affine stored_transform(const Json& v) {
  if (v.is_object()) {
    // This pass only checks: the converted numbers are thrown away, and a bad one raises an error
    // that names its coefficient. The conversion that counts is coerce_affine's below.
    for (const char* key : {"a", "b", "c", "d", "e", "f"}) {
      if (const Json* c = core::find(v, key)) {
        detail::named_member(std::string("transform.") + key, [&] { core::to_float(*c); });
      }
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size() && i < 7; ++i) {
      // In list form the name is the position, so a bad third item is reported under
      // "transform[2]".
      detail::named_member("transform[" + std::to_string(i) + "]", [&] { core::to_float(v[i]); });
    }
  }
  // Errors that belong to no single coefficient are named plainly "transform". A value that is
  // neither object nor array skips both checks and comes straight here.
  return detail::named_member("transform", [&] { return coerce_affine(v); });
}

// The top-level keys that are fields; every other member goes to extras.
constexpr std::array<std::string_view, 13> kMetaKeys = {
    "format", "version", "shape", "axes", "dtype", "bands", "crs",
    "transform", "pixel_anchor", "missing_fill", "use_log", "time", "sensors"};

}  // namespace

// --------------------------------------------------------------- BandInfo

BandInfo BandInfo::from_dict(const Json& d) {
  core::require_object(d, "BandInfo");
  BandInfo out;
  out.name = core::to_text(core::require(d, "name"));
  out.description = optional_member(d, "description");
  out.unit = optional_member(d, "unit");
  // A null factor or offset is not replaced by the default: it fails.
  if (const Json* v = core::find(d, "scale_factor")) {
    // An absent member keeps the struct's default, so the conversion runs only on a value the
    // document really holds.
    out.scale_factor = detail::named_member("scale_factor", [&] { return core::to_float(*v); });
  }
  if (const Json* v = core::find(d, "add_offset")) {
    out.add_offset = detail::named_member("add_offset", [&] { return core::to_float(*v); });
  }
  // The items stay raw JSON and are not converted to numbers, so they are written back in the type
  // they were read in.
  if (auto v = optional_member(d, "valid_range")) out.valid_range = list_items(*v);
  out.fill_value = optional_member(d, "fill_value");
  out.center_wavelength = optional_member(d, "center_wavelength");
  out.common_name = optional_member(d, "common_name");
  return out;
}

Json BandInfo::to_dict() const {
  Json out = Json::object();
  out["name"] = name;
  // Factor and offset are written even when the document left them out, so a band read and written
  // again can gain these two members.
  out["scale_factor"] = scale_factor;
  out["add_offset"] = add_offset;
  put_optional(out, "description", description);
  put_optional(out, "unit", unit);
  if (valid_range) out["valid_range"] = json_list(*valid_range);
  put_optional(out, "fill_value", fill_value);
  put_optional(out, "center_wavelength", center_wavelength);
  put_optional(out, "common_name", common_name);
  return out;
}

bool operator==(const BandInfo& x, const BandInfo& y) {
  // Factor and offset are compared exactly, without the margin that same_transform allows for
  // float noise.
  return x.name == y.name && json_equal(x.description, y.description) &&
         json_equal(x.unit, y.unit) && x.scale_factor == y.scale_factor &&
         x.add_offset == y.add_offset && same_lists(x.valid_range, y.valid_range) &&
         json_equal(x.fill_value, y.fill_value) &&
         json_equal(x.center_wavelength, y.center_wavelength) &&
         json_equal(x.common_name, y.common_name);
}

// --------------------------------------------------------------- TimeInfo

TimeInfo TimeInfo::from_dict(const Json& d) {
  core::require_object(d, "TimeInfo");
  TimeInfo out;
  if (auto v = optional_member(d, "values")) out.values = list_items(*v);
  if (auto v = optional_member(d, "sensor_id")) {
    std::vector<std::int64_t> ids;
    // Each id must convert to an integer, unlike `values`, whose items are kept as raw JSON.
    for (const Json& item : core::list_copy(*v)) ids.push_back(core::to_int(item));
    out.sensor_id = std::move(ids);
  }
  // Checked only when both lists are present; either may stand alone. Three values with two ids
  // fail with "time.sensor_id length 2 != time.values length 3".
  if (out.values && out.sensor_id && out.values->size() != out.sensor_id->size()) {
    throw core::ValueError("time.sensor_id length " + std::to_string(out.sensor_id->size()) +
                           " != time.values length " + std::to_string(out.values->size()));
  }
  // Only a missing calendar keeps the default; a null is handed to to_text like any other value.
  if (const Json* v = core::find(d, "calendar")) out.calendar = core::to_text(*v);
  out.global_start = optional_member(d, "global_start");
  out.global_end = optional_member(d, "global_end");
  out.units = optional_member(d, "units");
  return out;
}

Json TimeInfo::to_dict() const {
  Json out = Json::object();
  out["calendar"] = calendar;
  // An empty list is still written, as "values": [], so reading it back keeps it apart from an
  // absent one.
  if (values) out["values"] = json_list(*values);
  put_optional(out, "global_start", global_start);
  put_optional(out, "global_end", global_end);
  put_optional(out, "units", units);
  if (sensor_id) out["sensor_id"] = int_array(*sensor_id);
  return out;
}

std::int64_t TimeInfo::n_frames() const {
  // Absent values are an error, but an empty list is a valid count of 0. Meta::n_frames does not
  // come through here: it reads the shape.
  if (!values) throw core::ValueError("TimeInfo.values not set; cannot infer frame count");
  return static_cast<std::int64_t>(values->size());
}

bool operator==(const TimeInfo& x, const TimeInfo& y) {
  return same_lists(x.values, y.values) && x.calendar == y.calendar &&
         json_equal(x.global_start, y.global_start) && json_equal(x.global_end, y.global_end) &&
         json_equal(x.units, y.units) && x.sensor_id == y.sensor_id;
}

// ------------------------------------------------------------- SensorInfo

SensorInfo SensorInfo::from_dict(const Json& d) {
  core::require_object(d, "SensorInfo");
  // Tested ahead of the other members, so a sensor without bands gets this ValueError even when id
  // or name is missing too, and the require on "bands" below cannot fail for a missing key.
  if (core::find(d, "bands") == nullptr) throw core::ValueError("sensors[].bands is required");
  SensorInfo out;
  out.id = core::to_int(core::require(d, "id"));
  out.name = core::to_text(core::require(d, "name"));
  for (const Json& b : core::list_copy(core::require(d, "bands"))) out.bands.push_back(core::to_text(b));
  out.platform = optional_member(d, "platform");
  out.instrument = optional_member(d, "instrument");
  out.product = optional_member(d, "product");
  if (auto v = optional_member(d, "source_assets")) out.source_assets = core::object_copy(*v);
  return out;
}

Json SensorInfo::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["bands"] = bands;
  put_optional(out, "platform", platform);
  put_optional(out, "instrument", instrument);
  put_optional(out, "product", product);
  put_optional(out, "source_assets", source_assets);
  return out;
}

bool SensorInfo::observes(std::string_view band_name) const {
  // An exact, case-sensitive match on the whole name.
  return std::find(bands.begin(), bands.end(), band_name) != bands.end();
}

bool operator==(const SensorInfo& x, const SensorInfo& y) {
  return x.id == y.id && x.name == y.name && x.bands == y.bands &&
         json_equal(x.platform, y.platform) && json_equal(x.instrument, y.instrument) &&
         json_equal(x.product, y.product) && json_equal(x.source_assets, y.source_assets);
}

// ------------------------------------------------------------------- Meta

Meta Meta::from_dict(const Json& d) {
  core::require_object(d, "meta");
  auto header = detail::check_header(d, "meta");
  static const Json kEmpty = Json::array();

  // The parts are collected in locals and the Meta is built in one go at the end. The reading
  // order decides which error a document with several faults reports: bands, time, sensors and
  // transform come before shape, axes and dtype.
  std::vector<BandInfo> bands;
  const Json& band_list = list_member(d, "bands", kEmpty);
  for (std::size_t i = 0; i < band_list.size(); ++i) {
    // As in Manifest::from_dict, the KeyError clause must precede the general one so that a
    // missing key passes through unprefixed.
    try {
      bands.push_back(BandInfo::from_dict(band_list[i]));
    } catch (const core::KeyError&) {
      throw;  // the document's reader says which record lacks the key
    } catch (const core::Error& e) {
      // A text factor 'x' in the second band thus reads "bands[1].scale_factor: could not convert
      // string to float: 'x'".
      e.raise_with("bands[" + std::to_string(i) + "]." + e.message());
    }
  }

  std::optional<TimeInfo> time;
  // A null time does not count as absent: it goes to TimeInfo::from_dict, which starts by
  // requiring an object.
  if (const Json* v = core::find(d, "time")) time = TimeInfo::from_dict(*v);

  std::optional<std::vector<SensorInfo>> sensors;
  if (auto v = optional_member(d, "sensors")) {
    if (!v->is_array()) throw core::TypeError("sensors must be a list, got " + core::py_type_name(*v));
    // Engages the optional before the loop, so "sensors": [] is kept as an empty list and written
    // back, not turned into an absent one.
    sensors.emplace();
    for (const Json& s : *v) sensors->push_back(SensorInfo::from_dict(s));
  }

  std::optional<Affine> transform;
  if (auto v = optional_member(d, "transform")) transform = stored_transform(*v);

  Json extras = Json::object();
  for (auto it = d.begin(); it != d.end(); ++it) {
    // A new field of Meta must be listed in kMetaKeys as well. Otherwise its value would also be
    // stored here, take part in operator==, and come back in to_dict whenever the field itself is
    // unset.
    if (std::find(kMetaKeys.begin(), kMetaKeys.end(), it.key()) == kMetaKeys.end()) {
      extras[it.key()] = it.value();
    }
  }

  // The number of sizes is not compared with the number of axes in this function; shape_at guards
  // the lookups that depend on it.
  std::vector<std::int64_t> shape = detail::int_list(core::require(d, "shape"), "shape");
  const Json& axes_value = core::require(d, "axes");
  if (!axes_value.is_array()) {
    throw core::TypeError("axes must be a list, got " + core::py_type_name(axes_value));
  }
  std::vector<std::string> axes;
  for (const Json& a : axes_value) axes.push_back(core::to_text(a));
  std::string dtype = core::to_text(core::require(d, "dtype"));

  const Json* anchor = core::find(d, "pixel_anchor");
  const Json* use_log = core::find(d, "use_log");
  // Designated initializers must follow the order in which Meta declares its members, so moving a
  // member there means moving its line here.
  return Meta{
      .shape = std::move(shape),
      .axes = std::move(axes),
      .dtype = std::move(dtype),
      .bands = std::move(bands),
      .crs = optional_member(d, "crs"),
      .transform = transform,
      .pixel_anchor = anchor ? core::to_text(*anchor) : std::string("upper_left"),
      .missing_fill = optional_member(d, "missing_fill"),
      .use_log = use_log ? log_flag(*use_log) : false,
      .time = std::move(time),
      .sensors = std::move(sensors),
      .extras = std::move(extras),
      .format = std::move(header.format),
      .version = std::move(header.version),
  };
}

Json Meta::to_dict() const {
  Json out = Json::object();
  out["format"] = format;
  out["version"] = version;
  out["shape"] = int_array(shape);
  out["axes"] = axes;
  out["dtype"] = dtype;
  Json band_list = Json::array();
  for (const BandInfo& b : bands) band_list.push_back(b.to_dict());
  out["bands"] = std::move(band_list);
  out["pixel_anchor"] = pixel_anchor;
  out["use_log"] = use_log;
  put_optional(out, "crs", crs);
  if (transform) out["transform"] = transform->to_object();
  put_optional(out, "missing_fill", missing_fill);
  if (time) out["time"] = time->to_dict();
  // Tests for presence, not for content: an empty sensor list is written as [].
  if (sensors) {
    Json list = Json::array();
    for (const SensorInfo& s : *sensors) list.push_back(s.to_dict());
    out["sensors"] = std::move(list);
  }
  // A field always wins over an extras member of the same name.
  core::require_object(extras, "extras");
  // Has to run after all fields are in `out`, since the contains test sees only what is already
  // there. An extras "dtype" is always dropped, while an extras "crs" is written when the crs
  // field is unset.
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// The one rule for reading use_log, shared by from_dict and log_flag_of so that the two cannot
// disagree on a value.
bool log_flag(const Json& v) { return core::truthy(v); }

bool log_flag_of(const Json& record) {
  // Answers from a raw record without building a Meta; a missing member gives false, as it does in
  // from_dict.
  const Json* v = core::find(record, "use_log");
  return v != nullptr && log_flag(*v);
}

Meta Meta::from_json(core::ByteView blob) { return from_json(core::as_text(blob)); }

Meta Meta::from_json(std::string_view text) { return from_dict(detail::parse_document(text)); }

std::string Meta::to_json(std::optional<int> indent) const {
  return detail::dump_document(to_dict(), indent);
}

namespace {

std::optional<std::size_t> axis_position(const std::vector<std::string>& axes, std::string_view name) {
  // With a repeated axis name the first position counts.
  auto it = std::find(axes.begin(), axes.end(), name);
  if (it == axes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - axes.begin());
}

std::int64_t shape_at(const std::vector<std::int64_t>& shape, std::size_t pos) {
  // Reached when axes has more entries than shape: axes [time, y, x] with shape [4, 256] gives
  // height 256, but width asks for position 2 and throws.
  if (pos >= shape.size()) throw core::IndexError("list index out of range");
  return shape[pos];
}

std::int64_t required_axis(const Meta& m, std::string_view name) {
  auto pos = axis_position(m.axes, name);
  // y and x have no sensible default size, so a missing one is an error, whereas optional_axis
  // answers 1.
  if (!pos) throw core::ValueError("'" + std::string(name) + "' is not in list");
  return shape_at(m.shape, *pos);
}

std::int64_t optional_axis(const Meta& m, std::string_view name) {
  auto pos = axis_position(m.axes, name);
  // Axes [y, x] with shape [256, 512] give one frame and one band. An axis that is named but lies
  // past the end of shape still throws.
  return pos ? shape_at(m.shape, *pos) : 1;
}

}  // namespace

std::int64_t Meta::n_frames() const { return optional_axis(*this, "time"); }
// Taken from the shape, not from the length of `bands`, so the two can differ if the document says
// so.
std::int64_t Meta::n_bands() const { return optional_axis(*this, "band"); }
std::int64_t Meta::height() const { return required_axis(*this, "y"); }
std::int64_t Meta::width() const { return required_axis(*this, "x"); }

const SensorInfo* Meta::sensor_by_id(std::int64_t sensor_id) const {
  if (!sensors) return nullptr;
  for (const SensorInfo& s : *sensors) {
    // Ids are not checked for duplicates when read; the first sensor with the id wins. The pointer
    // refers into `sensors` and lasts only as long as that vector is left unchanged.
    if (s.id == sensor_id) return &s;
  }
  return nullptr;
}

SensorInfo* Meta::sensor_by_id(std::int64_t sensor_id) {
  // The cast to const picks the other overload; without it this would call itself forever.
  // Dropping const again is allowed because this object is not const here.
  return const_cast<SensorInfo*>(static_cast<const Meta&>(*this).sensor_by_id(sensor_id));
}

std::optional<std::vector<bool>> Meta::observed_band_mask(std::int64_t sensor_id) const {
  const SensorInfo* sensor = sensor_by_id(sensor_id);
  // An unknown id, or no sensor list at all, gives nullopt, which differs from a known sensor that
  // observes none of the bands and gets a mask of all false.
  if (sensor == nullptr) return std::nullopt;
  std::vector<bool> mask;
  mask.reserve(bands.size());
  // One flag per entry of `bands`, in that order: bands red, nir, swir and a sensor listing nir,
  // red give true, true, false. A name the sensor lists but `bands` lacks has no effect.
  for (const BandInfo& b : bands) mask.push_back(sensor->observes(b.name));
  return mask;
}

bool operator==(const Meta& x, const Meta& y) {
  // Format and version count too, so equal content under two different 0.9 version texts compares
  // unequal. A new field must be added here by hand.
  return x.shape == y.shape && x.axes == y.axes && x.dtype == y.dtype && x.bands == y.bands &&
         json_equal(x.crs, y.crs) && x.transform == y.transform &&
         x.pixel_anchor == y.pixel_anchor && json_equal(x.missing_fill, y.missing_fill) &&
         x.use_log == y.use_log && x.time == y.time && x.sensors == y.sensors &&
         json_equal(x.extras, y.extras) && x.format == y.format && x.version == y.version;
}

}  // namespace qorv::format
