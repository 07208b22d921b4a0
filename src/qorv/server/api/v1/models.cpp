/*
 * Turns the registry's metadata and results into typed records, and those records into the JSON
 * sent to clients. The from_ functions read members with at(), which raises when one is missing,
 * and use core::find where a member may be absent. A pixel series can be filled from JSON or
 * straight from the registry's record, and written either as a Json tree or directly as text. Both
 * writers list the same members in the same order, so a member added to one must be added to the
 * other.
 */
#include "qorv/server/api/v1/models.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/path_text.hpp"

namespace qorv::server::api::v1 {

namespace {

// Only a missing value becomes null: a present but empty list is sent as []. The parentheses in
// Json(*v) matter, since braces would wrap the value in a one-element array.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// dump supplies the quotes and escapes. Its default error handler throws on bytes that are not
// UTF-8; with replace, one bad name cannot make the whole answer fail.
void append_text(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Shortest text that reads back as the same double; null when not finite.
void append_number(std::string& out, double v) {
  // fmt would write nan or inf here, which are not JSON.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

std::optional<std::string> text_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return core::to_text(v);
}

}  // namespace

// An absent or null mode leaves r.mode empty, but a null file_path is refused as not being a
// string. The type is checked before each get so that the caller gets a ValueError naming the
// field, not the JSON library's own exception.
LoadFileRequest LoadFileRequest::from_json(const Json& body) {
  if (!body.is_object()) throw core::ValueError("The request body must be a JSON object.");
  LoadFileRequest r;
  const Json* path = core::find(body, "file_path");
  if (!path) throw core::ValueError("Field 'file_path' is required.");
  if (!path->is_string()) throw core::ValueError("Field 'file_path' must be a string.");
  r.file_path = core::path_text(path->get<std::string>(), "Field 'file_path'");
  if (const Json* mode = core::find(body, "mode"); mode && !mode->is_null()) {
    if (!mode->is_string()) throw core::ValueError("Field 'mode' must be a string.");
    r.mode = mode->get<std::string>();
  }
  return r;
}

Json HealthResponse::to_json() const {
  return Json{{"status", status}, {"version", version}, {"loaded_files", loaded_files}};
}

// The values are placed by position, so this order must follow the field declarations: left,
// bottom, right, top. All four are doubles, so a swap would still compile.
BoundsInfo BoundsInfo::from_map(const Json& m) {
  return {core::to_float(m.at("left")), core::to_float(m.at("bottom")), core::to_float(m.at("right")),
          core::to_float(m.at("top"))};
}

Json BoundsInfo::to_json() const {
  return Json{{"left", number(left)}, {"bottom", number(bottom)}, {"right", number(right)}, {"top", number(top)}};
}

TimestampInfo TimestampInfo::from_map(const Json& m) {
  return {core::to_int(m.at("index")), core::to_text(m.at("datetime")), core::to_float(m.at("t_norm"))};
}

Json TimestampInfo::to_json() const {
  return Json{{"index", index}, {"datetime", datetime}, {"t_norm", number(t_norm)}};
}

BandInfo BandInfo::from_map(const Json& m) {
  BandInfo b;
  b.index = core::to_int(m.at("index"));
  b.name = text_or_null(m.at("name"));
  if (const Json& w = m.at("wavelength"); !w.is_null()) b.wavelength = core::to_float(w);
  return b;
}

Json BandInfo::to_json() const {
  // The wavelength goes through number() rather than optional_json, so null covers both an unset
  // and a non-finite value.
  return Json{{"index", index}, {"name", optional_json(name)}, {"wavelength", wavelength ? number(*wavelength) : Json(nullptr)}};
}

LoadFileResponse LoadFileResponse::from_metadata(const std::string& file_id, const Json& meta) {
  LoadFileResponse r;
  r.file_id = file_id;
  r.file_path = core::to_text(meta.at("file_path"));
  r.width = core::to_int(meta.at("width"));
  r.height = core::to_int(meta.at("height"));
  r.n_bands = core::to_int(meta.at("n_bands"));
  r.n_timestamps = core::to_int(meta.at("n_timestamps"));
  r.crs = meta.at("crs");
  // Null or an empty object leaves bounds unset. An object with any member must hold all four
  // edges, or from_map raises.
  if (const Json& b = meta.at("bounds"); b.is_object() && !b.empty()) r.bounds = BoundsInfo::from_map(b);
  if (const Json& res = meta.at("resolution"); !res.is_null()) {
    r.resolution = std::make_pair(core::to_float(res.at(0)), core::to_float(res.at(1)));
  }
  if (const Json& names = meta.at("band_names"); !names.is_null()) {
    // The list is created before the loop so that an empty band_names stays present and is sent as
    // [], distinct from null.
    r.band_names.emplace();
    for (const Json& n : names) r.band_names->push_back(core::to_text(n));
  }
  r.has_residuals = meta.at("has_residuals").get<bool>();
  r.has_mask = meta.at("has_mask").get<bool>();
  for (const Json& t : meta.at("timestamps")) r.timestamps.push_back(TimestampInfo::from_map(t));
  return r;
}

Json LoadFileResponse::to_json() const {
  Json ts = Json::array();
  for (const auto& t : timestamps) ts.push_back(t.to_json());
  return Json{{"file_id", file_id},
              {"file_path", file_path},
              {"width", width},
              {"height", height},
              {"n_bands", n_bands},
              {"n_timestamps", n_timestamps},
              {"crs", crs},
              {"bounds", bounds ? bounds->to_json() : Json(nullptr)},
              {"resolution", resolution ? Json::array({number(resolution->first), number(resolution->second)})
                                        : Json(nullptr)},
              {"band_names", optional_json(band_names)},
              {"has_residuals", has_residuals},
              {"has_mask", has_mask},
              {"timestamps", std::move(ts)}};
}

TimestampsResponse TimestampsResponse::from_metadata(const std::string& file_id, const Json& meta) {
  TimestampsResponse r;
  r.file_id = file_id;
  for (const Json& t : meta.at("timestamps")) r.timestamps.push_back(TimestampInfo::from_map(t));
  // Both dates may be absent from the metadata; an absent date and a null one give the same unset
  // field.
  if (const Json* s = core::find(meta, "global_start_date")) r.global_start = text_or_null(*s);
  if (const Json* e = core::find(meta, "global_end_date")) r.global_end = text_or_null(*e);
  return r;
}

Json TimestampsResponse::to_json() const {
  Json ts = Json::array();
  for (const auto& t : timestamps) ts.push_back(t.to_json());
  return Json{{"file_id", file_id},
              {"timestamps", std::move(ts)},
              {"global_start", optional_json(global_start)},
              {"global_end", optional_json(global_end)}};
}

BandsResponse BandsResponse::from_metadata(const std::string& file_id, const Json& meta) {
  BandsResponse r;
  r.file_id = file_id;
  for (const Json& b : meta.at("bands")) r.bands.push_back(BandInfo::from_map(b));
  return r;
}

Json BandsResponse::to_json() const {
  Json bs = Json::array();
  for (const auto& b : bands) bs.push_back(b.to_json());
  return Json{{"file_id", file_id}, {"bands", std::move(bs)}};
}

Json TimeSeriesPoint::to_json() const {
  Json vs = Json::array();
  // A non-finite value keeps its place as null, so values stay lined up with the bands.
  for (double v : values) vs.push_back(number(v));
  return Json{{"t", t}, {"t_index", t_index}, {"values", std::move(vs)}};
}

PixelSeriesResponse PixelSeriesResponse::from_result(const std::string& file_id, std::int64_t row, std::int64_t col,
                                                     const Json& result) {
  PixelSeriesResponse r;
  r.file_id = file_id;
  r.row = row;
  r.col = col;
  for (const Json& p : result.at("series")) {
    TimeSeriesPoint point{core::to_text(p.at("t")), core::to_int(p.at("t_index")), {}};
    for (const Json& v : p.at("values")) point.values.push_back(v.get<double>());
    r.series.push_back(std::move(point));
  }
  for (const Json& b : result.at("bands")) r.bands.push_back(BandInfo::from_map(b));
  if (const Json* m = core::find(result, "nan_mask")) {
    r.nan_mask.emplace();
    for (const Json& f : *m) r.nan_mask->push_back(f.get<bool>());
  }
  return r;
}

// Each entry of p.columns serves twice: as a position in the metadata's bands and as a column of
// the data. Bands and values are filled in that same order, so values[i] belongs to bands[i].
// p.metadata must not be null.
PixelSeriesResponse PixelSeriesResponse::from_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                                                     const services::PixelSeries& p) {
  PixelSeriesResponse r;
  r.file_id = file_id;
  r.row = row;
  r.col = col;
  const Json& meta = *p.metadata;
  // One-dimensional data counts as a single column.
  const std::int64_t n_cols = p.data.ndim() >= 2 ? p.data.shape(1) : 1;
  const Json& bands = meta.at("bands");
  for (std::int64_t c : p.columns) r.bands.push_back(BandInfo::from_map(bands.at(static_cast<std::size_t>(c))));
  const Json& timestamps = meta.at("timestamps");
  r.series.reserve(timestamps.size());
  std::int64_t k = 0;
  for (const Json& ts : timestamps) {
    TimeSeriesPoint point{core::to_text(ts.at("datetime")), core::to_int(ts.at("index")), {}};
    point.values.reserve(p.columns.size());
    // The data is read as flat rows, one per timestamp. With 4 columns and p.columns {0, 2}, the
    // timestamp at k = 3 reads elements 12 and 14. The row is the timestamp's position k in the
    // list, not its "index" member, so the data needs at least as many rows as there are
    // timestamps.
    for (std::int64_t c : p.columns) point.values.push_back(static_cast<double>(p.data[k * n_cols + c]));
    r.series.push_back(std::move(point));
    ++k;
  }
  r.nan_mask = p.nan_mask;
  return r;
}

std::string PixelSeriesResponse::body_text() const {
  std::string out;
  // An estimate to spare regrowth: 100 points of 4 values reserve 128 + 100 * (48 + 96) = 14528
  // bytes. Longer output still fits, as the string grows. The empty check must come before
  // series[0] is read.
  out.reserve(128 + series.size() * (48 + 24 * (series.empty() ? 0 : series[0].values.size())));
  out += "{\"file_id\":";
  append_text(out, file_id);
  out += fmt::format(",\"row\":{},\"col\":{},\"bands\":[", row, col);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const BandInfo& b = bands[i];
    // Doubled braces print one literal brace, and the first placeholder is the separator. The
    // second band with index 3 starts as ,{"index":3,"name":
    out += fmt::format("{}{{\"index\":{},\"name\":", i ? "," : "", b.index);
    if (b.name) {
      append_text(out, *b.name);
    } else {
      out += "null";
    }
    out += ",\"wavelength\":";
    if (b.wavelength) {
      append_number(out, *b.wavelength);
    } else {
      out += "null";
    }
    out += "}";
  }
  out += "],\"nan_mask\":";
  if (nan_mask) {
    out += "[";
    // The std::string wrapper is needed because two C string pointers cannot be added.
    for (std::size_t i = 0; i < nan_mask->size(); ++i) out += (i ? "," : "") + std::string((*nan_mask)[i] ? "true" : "false");
    out += "]";
  } else {
    out += "null";
  }
  out += ",\"series\":[";
  for (std::size_t i = 0; i < series.size(); ++i) {
    const TimeSeriesPoint& p = series[i];
    out += i ? ",{\"t\":" : "{\"t\":";
    append_text(out, p.t);
    out += fmt::format(",\"t_index\":{},\"values\":[", p.t_index);
    for (std::size_t v = 0; v < p.values.size(); ++v) {
      if (v) out += ",";
      append_number(out, p.values[v]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Json PixelSeriesResponse::to_json() const {
  Json bs = Json::array();
  for (const auto& b : bands) bs.push_back(b.to_json());
  Json ss = Json::array();
  for (const auto& p : series) ss.push_back(p.to_json());
  Json mask = nullptr;
  if (nan_mask) {
    mask = Json::array();
    // Elements of vector<bool> are proxies; naming bool here hands push_back a real boolean.
    for (bool f : *nan_mask) mask.push_back(f);
  }
  return Json{{"file_id", file_id}, {"row", row},         {"col", col},
              {"bands", std::move(bs)}, {"nan_mask", std::move(mask)}, {"series", std::move(ss)}};
}

Json ErrorResponse::to_json() const { return Json{{"detail", detail}}; }

// The dump arguments match those in append_text. Change them together, or the same text would be
// written differently by the two writers.
std::string body_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qorv::server::api::v1
