/*
 * Collects the summary rows, per-band metric records and notes that describe a container, and
 * formats metric values as text. gather_model_info draws on the reader's metadata, the file on
 * disk and the container's metrics sidecar. merge_metrics pairs each band's record with its
 * pre-residual counterpart under the key "_pre", which metric_cell later reads to show both values
 * together. Standard exceptions raised while the container or its metrics are read become a note,
 * so the other summary rows still appear.
 */
#include "qorv/viewer/interactive/info/model_info.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/container.hpp"

namespace qorv::viewer::interactive {

namespace {

// Truthiness in the Python sense: a null pointer, null, false, 0 and an empty string, array or
// object all count as not set.
bool is_set(const core::Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Returns nullptr for a missing key or a non-object, but a key that stores null gives a valid
// pointer to a null value, so callers may need both tests. The pointer refers into `obj` and lasts
// only as long as that element does.
const core::Json* member(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Strings are taken as they are because dump() would put quotes around them.
std::string text_of(const core::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Bytes per sample; a type name not in the table counts as 1.
std::int64_t itemsize_of(const std::string& dtype) {
  static const std::map<std::string, std::int64_t> sizes{
      {"uint8", 1},  {"int8", 1},  {"bool", 1},   {"uint16", 2},  {"int16", 2},  {"float16", 2},
      {"uint32", 4}, {"int32", 4}, {"float32", 4}, {"uint64", 8}, {"int64", 8}, {"float64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 1 : it->second;
}

// The structure checks that throw TypeError all come before `info` is changed, so a malformed
// document leaves no half-merged rows behind.
void merge_metrics(const core::Json& doc, ModelInfo& info) {
  if (!doc.is_object()) throw core::TypeError("metrics document is not an object");
  const core::Json* bands = member(doc, "bands");
  if (bands && !bands->is_array()) throw core::TypeError("metrics 'bands' is not a list");
  std::vector<core::Json> rows = bands ? bands->get<std::vector<core::Json>>() : std::vector<core::Json>{};
  core::Json pre = core::Json::array();
  if (const core::Json* pr = member(doc, "pre_residual"); is_set(pr)) {
    if (!pr->is_object()) throw core::TypeError("metrics 'pre_residual' is not an object");
    if (const core::Json* pb = member(*pr, "bands")) {
      if (!pb->is_array()) throw core::TypeError("pre-residual 'bands' is not a list");
      pre = *pb;
    }
  }
  std::map<std::string, core::Json> pre_by_name;
  for (const auto& rec : pre) {
    if (!rec.is_object()) throw core::TypeError("pre-residual record is not an object");
    const core::Json* b = member(rec, "band");
    // Bands are matched by their JSON text, so the number 1 and the string "1" stay distinct. A
    // record without "band" shares the key of one whose band is null, and a later duplicate
    // replaces an earlier one.
    pre_by_name[b ? b->dump() : "null"] = rec;
  }
  for (auto& rec : rows) {
    if (!rec.is_object()) throw core::TypeError("metrics record is not an object");
    const core::Json* b = member(rec, "band");
    auto it = pre_by_name.find(b ? b->dump() : "null");
    if (it != pre_by_name.end() && is_set(&it->second)) rec["_pre"] = it->second;
  }
  info.band_rows = std::move(rows);
  // Depends on pre-residual records being present, not on whether one of them matched a row.
  if (!pre.empty())
    info.notes.push_back("Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before residuals).");
  if (const core::Json* unit = member(doc, "unit"); is_set(unit)) {
    std::string note = "Metrics unit: " + text_of(*unit);
    if (const core::Json* src = member(doc, "source"); is_set(src)) note += " (source: " + text_of(*src) + ")";
    info.notes.push_back(note);
  }
}

}  // namespace

ModelInfo gather_model_info(const core::Json& meta, bool has_residuals, const std::filesystem::path& path) {
  ModelInfo info;
  const core::Json& shape = meta.at("shape");
  // Read outside the try block below, so metadata without four dimensions throws to the caller
  // instead of becoming a note.
  const std::int64_t T = shape.at(0), H = shape.at(1), W = shape.at(2), C = shape.at(3);
  info.summary_rows.emplace_back("File", path.filename().string());
  std::optional<std::uintmax_t> file_size;
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as absent instead of
  // throwing.
  const bool exists = std::filesystem::exists(path, ec);
  if (exists) {
    file_size = std::filesystem::file_size(path);
    info.summary_rows.emplace_back("File size", core::human_bytes(static_cast<double>(*file_size)));
  }
  info.summary_rows.emplace_back("Dimensions (T×H×W×C)", fmt::format("{} × {} × {} × {}", T, H, W, C));
  if (const core::Json* crs = member(meta, "crs"); is_set(crs)) info.summary_rows.emplace_back("CRS", text_of(*crs));

  std::optional<std::string> src_dtype;
  if (exists) {
    try {
      format::Container container = format::Container::open(path);
      // Taken before the sidecar is touched, so broken metrics do not cost the size estimate below
      // its data type.
      src_dtype = container.meta.dtype;
      if (container.has_sidecar("metrics.json")) {
        const core::Bytes raw = container.read_sidecar("metrics.json");
        const std::string text(raw.begin(), raw.end());
        merge_metrics(core::loads(text), info);
      } else {
        info.notes.push_back("No per-band quality metrics (metrics.json) stored in this file.");
      }
    } catch (const std::exception& e) {
      info.notes.push_back(std::string("Could not read container metadata: ") + e.what());
    }
  }
  // A zero file size would divide by zero, and a cube with an empty dimension has no meaningful
  // ratio; both rows are then left out.
  if (file_size && *file_size != 0 && T && H && W && C) {
    const bool typed = src_dtype && !src_dtype->empty();
    // A 10 x 1000 x 1000 x 4 float32 cube is 160,000,000 bytes, which against a file of 8,000,000
    // bytes is a ratio of 20. Without a stored type one byte per sample is assumed, and the
    // label's question mark says so.
    const std::int64_t raw_bytes = T * H * W * C * (typed ? itemsize_of(*src_dtype) : 1);
    const double ratio = static_cast<double>(raw_bytes) / static_cast<double>(*file_size);
    info.summary_rows.emplace_back("Raw cube size", core::human_bytes(static_cast<double>(raw_bytes)) + " (" +
                                                        (typed ? *src_dtype : std::string("uint8?")) + ")");
    info.summary_rows.emplace_back("Compression ratio", core::fixed(ratio, 1) + " : 1");
  }
  info.summary_rows.emplace_back("Weight quantization", "(per-chunk)");
  info.summary_rows.emplace_back("Residual correction", has_residuals ? "yes (dtype=?)" : "no");
  // A missing or non-numeric scale factor is shown as 1.
  const core::Json* sf = member(meta, "scale_factor");
  info.summary_rows.emplace_back("Scale factor",
                                 core::float_repr(sf && sf->is_number() ? sf->get<double>() : 1.0));
  return info;
}

std::string metric_text(const core::Json& v, int nd) {
  if (v.is_null()) return "—";
  if (v.is_number()) return fmt::format("{:.{}f}", v.get<double>(), nd);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // Only trailing blanks may follow the number: "0.98 " is formatted as 0.9800 with four
    // decimals, while "0.98 dB" is returned unchanged. `end` equal to the start means that nothing
    // was parsed.
    std::string rest(end ? end : "");
    rest.erase(0, rest.find_first_not_of(" \t\n"));
    if (end != s.c_str() && rest.empty()) return fmt::format("{:.{}f}", d, nd);
    return s;
  }
  return v.dump();
}

// A post value of 0.9512 with a pre value of 0.9034 gives "0.9512 (0.9034)". The parentheses are
// left out when there is no pre record or it lacks this key.
std::string metric_cell(const core::Json& b, const std::string& key, int nd) {
  const core::Json* v = member(b, key.c_str());
  std::string post = metric_text(v ? *v : core::Json(nullptr), nd);
  const core::Json* p = member(b, "_pre");
  if (is_set(p)) {
    const core::Json* pv = member(*p, key.c_str());
    if (pv && !pv->is_null()) post += " (" + metric_text(*pv, nd) + ")";
  }
  return post;
}

std::string n_valid_text(const core::Json& b) {
  const core::Json* v = member(b, "n_valid");
  if (!v || v->is_null()) return "—";
  // Counts may be stored as text or as floating point; "1234567.0" is parsed and truncated to
  // 1234567 before grouping.
  const double d = v->is_string() ? std::stod(v->get<std::string>()) : v->get<double>();
  return core::group_thousands(static_cast<std::int64_t>(std::trunc(d)));
}

}  // namespace qorv::viewer::interactive
