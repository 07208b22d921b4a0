// Filling the chunk and dataset records from the training-cube description.
// Every key has a fixed default, so a bare description still yields complete
// records; malformed values raise the conversion's own error.
#include "qorv/encoder/sections/chunk_records.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/format/affine.hpp"

namespace qorv::encoder {

namespace {

using core::Json;

// An empty text counts as unset, so callers never hand an empty date to isoize, which would turn
// it into a bare "Z".
bool is_set(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// A value present and not null.
const Json* present(const Json& obj, std::string_view key) {
  // A JSON null is treated like a missing key, so every lookup that goes through here falls back
  // to its default on both.
  const Json* v = core::find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// One [low, high] pair for all bands: two items, the first not a list.
bool is_single_pair(const Json& range) { return range.is_array() && range.size() == 2 && !range[0].is_array(); }

// Both failures raise the conversion's own error instead of reading past the list, so a name or
// range list shorter than the band count stops the save here.
const Json& item(const Json& list, std::size_t i) {
  if (!list.is_array()) throw core::TypeError(fmt::format("'{}' object is not subscriptable", core::py_type_name(list)));
  if (i >= list.size()) throw core::IndexError("list index out of range");
  return list[i];
}

}  // namespace

// Only the first blank is replaced and a text that already has a "T" keeps its blanks. "2024-01-01
// 10:30:00" becomes "2024-01-01T10:30:00Z", while "2024-01-01T10:30:00+02:00" comes back
// unchanged.
std::string isoize(std::string_view text) {
  std::string s(text);
  if (s.find('T') == std::string::npos) {
    const auto blank = s.find(' ');
    if (blank != std::string::npos) s[blank] = 'T';
  }
  // The searches start behind the date part because its own hyphens, at positions 4 and 7 of
  // "2024-01-01", would otherwise pass for a negative offset. A date alone has ten characters, so
  // neither search runs and it gets its "Z".
  const bool zoned = (!s.empty() && s.back() == 'Z') || (s.size() > 10 && s.find('+', 10) != std::string::npos) ||
                     (s.size() > 11 && s.find('-', 11) != std::string::npos);
  if (!zoned) s += 'Z';
  return s;
}

std::string isoize(const core::DateTime& value) { return core::stored_date_text(value); }

std::optional<std::string> date_text(const std::optional<core::DateTime>& value) {
  if (!value) return std::nullopt;
  return core::description_date_text(*value);
}

// The row count has two sources: a missing range or a single pair is repeated "n_bands" times,
// while a list of rows is copied row by row and sets the count itself. With n_bands 3, [0, 5]
// gives three rows of [0, 5].
Json chunk_value_range(const Json& meta_info) {
  const Json* nb = core::find(meta_info, "n_bands");
  const std::int64_t n_bands = nb ? core::to_int(*nb) : 1;
  const Json* range = present(meta_info, "data_range");
  Json pairs = Json::array();
  if (!range) {
    for (std::int64_t b = 0; b < n_bands; ++b) pairs.push_back(Json::array({0.0, 1.0}));
  } else if (!range->is_array()) {
    throw core::TypeError(fmt::format("object of type '{}' has no len()", core::py_type_name(*range)));
  } else if (is_single_pair(*range)) {
    for (std::int64_t b = 0; b < n_bands; ++b) pairs.push_back(*range);
  } else {
    for (const auto& p : *range) pairs.push_back(core::list_copy(p));
  }
  return pairs;
}

format::ChunkMeta build_chunk_meta(const ChunkRecordInputs& in, const Json& quant_info, bool has_residuals,
                                   const Json& residual_info) {
  format::ChunkMeta cm;
  // The time window needs both ends; with only one date set, the chunk record carries none. The
  // third member counts the timestamps and is 0 when the key is missing.
  if (is_set(in.global_start_date) && is_set(in.global_end_date)) {
    const Json* ts = core::find(in.meta_info, "timestamps");
    const std::int64_t n = ts ? static_cast<std::int64_t>(core::list_copy(*ts).size()) : 0;
    cm.train_time_range =
        format::TrainTimeRange{isoize(std::string_view(*in.global_start_date)), isoize(std::string_view(*in.global_end_date)), n};
  }

  cm.model_config = core::object_copy(in.model_config);
  cm.quantization_info = format::QuantizationInfo::from_dict(quant_info);
  cm.train_data_range = chunk_value_range(in.meta_info);
  cm.has_residuals = has_residuals;
  // The residual description is read only when there is one; `has_residuals` is stored as passed
  // and is not derived from it.
  if (!residual_info.is_null()) cm.residual_info = format::ResidualInfo::from_dict(residual_info);
  cm.extras = Json::object();
  // These entries are copied only when they hold a value, so a record without them has no key at
  // all rather than a null.
  for (const char* key : {"norm_mode", "local_xyz_params", "local_planar_params"}) {
    if (const Json* v = present(in.meta_info, key)) cm.extras[key] = *v;
  }
  // Every chunk says in which value space it was trained, true or false,
  // so the container that takes it is held to the same flag
  // (format::chunk_log_flag): a flipped container flag is refused.
  cm.extras["use_log"] = format::log_flag_of(in.meta_info);
  return cm;
}

// Fills the record in the order bands, georeference, time, then the scalar fields. Optional parts
// stay unset when the description lacks them, while dtype, calendar and pixel anchor get fixed
// defaults.
format::Meta build_outer_meta(const std::vector<std::int64_t>& pixel_shape, const Json& meta_info,
                              const std::optional<std::string>& global_start_date,
                              const std::optional<std::string>& global_end_date) {
  if (pixel_shape.size() != 4) {
    throw core::ValueError(pixel_shape.size() < 4
                               ? fmt::format("not enough values to unpack (expected 4, got {})", pixel_shape.size())
                               : "too many values to unpack (expected 4)");
  }
  const std::int64_t C = pixel_shape[3];
  format::Meta meta;

  // Bands: a stored band list is taken whole; otherwise one band per channel.
  if (const Json* bands = core::find(meta_info, "bands"); bands && bands->is_array()) {
    for (const auto& b : *bands) meta.bands.push_back(format::BandInfo::from_dict(b));
  } else {
    const Json* names = present(meta_info, "band_names");
    // An empty name list counts as unnamed and gives "B1", "B2" and so on. A list with some names
    // must cover every channel, since item() raises on the first missing one.
    const bool named = names && !(names->is_array() && names->empty());
    // Yields exactly C values: a list is cut or padded with the fallback, a scalar is repeated.
    // With C = 3, a "scale_factor" of [0.1] gives 0.1, 1.0, 1.0. The loop below relies on this
    // length when it indexes without a check.
    auto per_band = [&](const char* key, double fallback) {
      std::vector<double> out;
      const Json* v = present(meta_info, key);
      if (v && v->is_array()) {
        for (std::int64_t i = 0; i < C; ++i) {
          out.push_back(static_cast<std::size_t>(i) < v->size() ? core::to_float((*v)[i]) : fallback);
        }
      } else {
        out.assign(static_cast<std::size_t>(std::max<std::int64_t>(C, 0)), v ? core::to_float(*v) : fallback);
      }
      return out;
    };
    const std::vector<double> scales = per_band("scale_factor", 1.0);
    const std::vector<double> offsets = per_band("add_offset", 0.0);
    const Json* ranges = present(meta_info, "data_range");
    for (std::int64_t i = 0; i < C; ++i) {
      format::BandInfo band;
      band.name = named ? core::to_text(item(*names, static_cast<std::size_t>(i))) : fmt::format("B{}", i + 1);
      band.scale_factor = scales[static_cast<std::size_t>(i)];
      band.add_offset = offsets[static_cast<std::size_t>(i)];
      if (ranges) {
        // One pair serves all bands; otherwise band i takes row i. Unlike the scales above, a
        // short range list is not padded but raises IndexError.
        const Json& r = is_single_pair(*ranges) ? *ranges : item(*ranges, static_cast<std::size_t>(i));
        const Json entries = core::list_copy(r);
        band.valid_range = std::vector<Json>(entries.begin(), entries.end());
      }
      meta.bands.push_back(std::move(band));
    }
  }

  // Georeference: anything that does not read as six coefficients is none.
  if (const Json* t = present(meta_info, "transform"); t && !(t->is_array() && t->empty())) {
    // The conversion error is swallowed on purpose: an unreadable transform costs the record its
    // georeference, not the whole save. The reset makes sure no value is left behind.
    try {
      meta.transform = format::coerce_affine(*t);
    } catch (const std::exception&) {
      meta.transform.reset();
    }
  }

  // An empty timestamp list is handled like a missing one, and then calendar, global dates and
  // sensor ids are not recorded either, because they live inside the time record.
  if (const Json* ts = present(meta_info, "timestamps"); ts && !core::list_copy(*ts).empty()) {
    format::TimeInfo time;
    std::vector<Json> values;
    for (const auto& v : core::list_copy(*ts)) values.emplace_back(isoize(std::string_view(core::to_text(v))));
    time.values = std::move(values);
    const Json* cal = present(meta_info, "calendar");
    time.calendar = cal ? core::to_text(*cal) : "gregorian";
    if (is_set(global_start_date)) time.global_start = Json(isoize(std::string_view(*global_start_date)));
    if (is_set(global_end_date)) time.global_end = Json(isoize(std::string_view(*global_end_date)));
    if (const Json* ids = present(meta_info, "sensor_id")) {
      std::vector<std::int64_t> out;
      for (const auto& id : core::list_copy(*ids)) out.push_back(core::to_int(id));
      time.sensor_id = std::move(out);
    }
    meta.time = std::move(time);
  }

  meta.shape = pixel_shape;
  meta.axes = {"time", "y", "x", "band"};
  const Json* dtype = present(meta_info, "dtype");
  meta.dtype = dtype ? core::to_text(*dtype) : "uint8";
  if (const Json* crs = present(meta_info, "crs"); crs && core::truthy(*crs)) meta.crs = *crs;
  const Json* anchor = present(meta_info, "pixel_anchor");
  meta.pixel_anchor = anchor ? core::to_text(*anchor) : "upper_left";
  if (const Json* fill = present(meta_info, "missing_fill")) meta.missing_fill = *fill;
  // The flag comes from the same function that sets "use_log" in build_chunk_meta, so a chunk
  // record and a dataset record built from one description agree on it.
  meta.use_log = format::log_flag_of(meta_info);
  if (const Json* sensors = present(meta_info, "sensors"); sensors && !core::list_copy(*sensors).empty()) {
    std::vector<format::SensorInfo> out;
    for (const auto& s : core::list_copy(*sensors)) out.push_back(format::SensorInfo::from_dict(s));
    meta.sensors = std::move(out);
  }
  return meta;
}

}  // namespace qorv::encoder
