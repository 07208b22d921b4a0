// The collection file: a JSON document of the common grid and one record
// per member, written through "<name>.part" and one rename, and read back
// with member references resolved against the file's folder. A collection
// file may come from anywhere, so its size and member count are bounded
// before it is parsed, and every member must name a ".qorv" file.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ranges>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{64} << 20;
constexpr std::size_t kMaxMembers = 100'000;

core::Json doubles(const std::vector<double>& values) {
  core::Json out = core::Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

// A list entry of the document: absent means empty, null is refused.
const core::Json* list_entry(const core::Json& doc, const char* key) {
  const auto* v = core::find(doc, key);
  if (v && !v->is_array()) {
    throw core::TypeError(fmt::format("collection file: \"{}\" must be a list, not {}", key, core::py_type_name(*v)));
  }
  return v;
}

std::vector<double> stored_resolution(const core::Json& value) {
  std::vector<double> out;
  for (const auto& v : value) {
    if (v.is_number()) {
      out.push_back(v.get<double>());
    } else if (v.is_string()) {
      const auto x = core::parse_py_float(v.get<std::string>());
      if (!x) throw core::ValueError("could not convert string to float: " + core::repr_prefix(v.get<std::string>()));
      out.push_back(*x);
    } else {
      throw core::TypeError("float() argument must be a string or a real number, not " +
                            core::repr_str(core::py_type_name(v)));
    }
  }
  return out;
}

bool qorv_suffix(const fs::path& p) {
  auto ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".qorv";
}

_Member stored_member(const core::Json& record, const fs::path& folder) {
  if (!record.is_object()) {
    throw core::TypeError("collection file: a member must be an object, not " + core::py_type_name(record));
  }
  const auto& href_value = core::require(record, "href");
  if (!href_value.is_string()) throw core::TypeError("collection file: member \"href\" must be a text");
  fs::path href(core::path_text(href_value.get<std::string>(), "collection file: member \"href\""));
  // Beside the collection file, by its own name: a member that is a link
  // (or was re-linked since) is named as the file lists it, never by what
  // the link reaches.
  if (href.is_relative()) href = core::normal_path(folder / href);
  _Member m;
  m.id = core::to_text(core::require(record, "id"));
  m.href = href.string();
  const auto& bbox = core::require(record, "bbox");
  if (!bbox.is_array() || bbox.size() != 4) {
    throw core::ValueError(m.href + ": collection member bbox must hold four numbers");
  }
  for (const auto& v : bbox) m.bbox.push_back(core::to_float(v));
  // Queries route by this box and never open a member outside it, so a box
  // that cannot be a member's extent would hide the member's cells.
  const bool finite = std::all_of(m.bbox.begin(), m.bbox.end(), [](double v) { return std::isfinite(v); });
  if (!finite || m.bbox[0] > m.bbox[2] || m.bbox[1] > m.bbox[3]) {
    throw core::ValueError(fmt::format("{}: collection member bbox [{}] must be finite with west <= east and "
                                       "south <= north",
                                       m.href, fmt::join(m.bbox | std::views::transform(core::float_repr), ", ")));
  }
  const auto& shape = core::require(record, "shape");
  if (!shape.is_array()) throw core::TypeError("collection file: member \"shape\" must be a list");
  for (const auto& v : shape) m.shape.push_back(core::to_int(v));
  if (const auto* v = core::find(record, "size_bytes")) m.size_bytes = core::to_int(*v);
  if (const auto* v = core::find(record, "modified_ns")) m.modified_ns = core::to_int(*v);
  // The file names what the collection will open later: only containers.
  // A member deleted since the collection was saved still loads, so it can
  // be removed; opening it for a query names it.
  if (!qorv_suffix(href)) throw core::ValueError(m.href + ": collection members must be .qorv files");
  return m;
}

}  // namespace

std::filesystem::path QORVCollection::save(const std::optional<fs::path>& path) {
  fs::path target;
  if (path) {
    _check_writer_output(*path, "the collection file", /*replaces_own_file=*/true);
    target = core::resolve_path(*path);
  } else if (_path) {
    target = *_path;
  } else {
    throw core::ValueError("provide a path the first time a collection is saved");
  }
  const fs::path folder = target.parent_path();
  core::CreatedFolders folders(folder, path.value_or(target));

  core::Json doc = core::Json::object();
  doc["format"] = COLLECTION_FORMAT;
  doc["version"] = COLLECTION_VERSION;
  doc["crs"] = _crs ? core::Json(*_crs) : core::Json();
  doc["resolution"] = _resolution ? doubles(*_resolution) : core::Json();
  doc["bands"] = core::Json(_bands);
  doc["timestamps"] = core::Json(_timestamps);
  const auto b = bounds();
  doc["bounds"] = b ? doubles({b->begin(), b->end()}) : core::Json();
  doc["members"] = core::Json::array();
  for (const auto& m : _members) {
    auto record = m.to_dict();
    record["href"] = _serialize_href(m.href, folder);
    doc["members"].push_back(std::move(record));
  }
  const std::string text = core::dumps(doc, {.indent = 2, .ensure_ascii = false});

  core::write_file_atomically(target, core::as_bytes(text));
  folders.keep();
  _path = target;
  return target;
}

std::string QORVCollection::_serialize_href(const fs::path& path, const fs::path& base) {
  const auto rel = core::normal_path(path).lexically_relative(core::normal_path(base));
  const auto text = rel.string();
  if (text.empty() || text == ".." || text.rfind("../", 0) == 0) return path.string();
  return text;
}

void QORVCollection::_load_into(const fs::path& path) {
  // Every refusal names the file as it was given (a link by its own name)
  // and says why: what is there but no file to read (a pipe, a device, a
  // loop of links) by the one input rule, before anything is opened.
  core::check_openable(path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) core::raise_os_error(ENOENT, path);
  if (fs::is_directory(st)) {
    throw core::IsADirectoryError(path.string() + " is a folder; name a collection file");
  }
  const fs::path resolved = core::resolve_path(path);
  const auto size = fs::file_size(path);
  if (size > kMaxFileBytes) {
    throw core::ValueError(fmt::format("{}: collection file too large ({} bytes, at most {})", path.string(), size,
                                       _format_bytes(static_cast<std::int64_t>(kMaxFileBytes))));
  }
  const auto bytes = core::read_file(path);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) throw core::ValueError(path.string() + ": collection file is not UTF-8 text");
  const core::Json doc = core::loads(text);

  const auto* format_value = doc.is_object() ? core::find(doc, "format") : nullptr;
  if (!format_value || *format_value != core::Json(COLLECTION_FORMAT)) {
    throw core::ValueError("not a QORV collection: " + path.string());
  }
  const auto* version_value = core::find(doc, "version");
  const std::string version = version_value ? core::to_text(*version_value) : "";
  if (version.rfind("1.", 0) != 0) {
    throw core::ValueError("unsupported QORV collection version: " + core::repr_prefix(version));
  }

  std::optional<std::string> crs;
  if (const auto* v = core::find(doc, "crs"); v && !v->is_null()) {
    if (!v->is_string()) throw core::TypeError("collection file: \"crs\" must be a text or null");
    crs = v->get<std::string>();
  }
  std::optional<std::vector<double>> resolution;
  if (const auto* v = core::find(doc, "resolution"); v && !v->is_null()) {
    if (!v->is_array()) throw core::TypeError("collection file: \"resolution\" must be a list or null");
    if (!v->empty()) resolution = stored_resolution(*v);
  }
  std::vector<core::Json> bands;
  if (const auto* v = list_entry(doc, "bands")) {
    for (const auto& band : *v) {
      if (!band.is_object()) throw core::TypeError("collection file: a band must be an object");
      bands.push_back(band);
    }
  }
  std::vector<std::string> timestamps;
  if (const auto* v = list_entry(doc, "timestamps")) {
    for (const auto& t : *v) {
      // A stored time names its instant to the microsecond, by the rule of
      // every stored date, or a key naming it would find another frame.
      if (t.is_string()) {
        const std::string& text = t.get_ref<const std::string&>();
        if (const auto at = core::parse_stored_date(text)) {
          if (auto problem = core::date_text_problem(text, *at)) {
            throw core::ValueError(fmt::format("{}: collection file timestamps[{}] {}{}", resolved.string(),
                                               timestamps.size(), core::dumps_prefix(t), *problem));
          }
        }
      }
      timestamps.push_back(core::to_text(t));
    }
  }
  std::vector<_Member> members;
  if (const auto* v = list_entry(doc, "members")) {
    if (v->size() > kMaxMembers) {
      throw core::ValueError(fmt::format("{}: collection file lists {} members, at most {}", path.string(),
                                         v->size(), kMaxMembers));
    }
    members.reserve(v->size());
    for (const auto& record : *v) members.push_back(stored_member(record, resolved.parent_path()));
  }

  _path = resolved;
  _crs = std::move(crs);
  _resolution = std::move(resolution);
  _bands = std::move(bands);
  _timestamps = std::move(timestamps);
  _members = std::move(members);
  _rebuild_index();
}

}  // namespace qorv::dataset
