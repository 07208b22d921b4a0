// Member paths and the member index: the member record's mapping form, the
// path key by which member files are compared, the index rebuild (id order,
// path lookup, box array), the expansion of files, folders and patterns into
// candidate containers, and the time key of the collection's time axis.
#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <map>

#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/case_fold.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

namespace fs = std::filesystem;

core::Json _Member::to_dict() const {
  core::Json d = core::Json::object();
  d["id"] = id;
  d["href"] = href;
  d["bbox"] = bbox;
  d["shape"] = shape;
  d["size_bytes"] = size_bytes;
  d["modified_ns"] = modified_ns;
  return d;
}

// add() and remove() compare this key with the keys of _datasets and pass it to the reader pool's
// invalidate_source, so all of them must use the same form.
std::string QORVCollection::_path_key(const fs::path& path) {
  // The same text a dataset registers its pooled readers under.
  return source_path_key(path.string());
}

// Must run after every change to _members: the lookup stores positions, which sorting, inserting
// and erasing shift. Row i of the box array belongs to _members[i], and each bbox must hold
// exactly four values because `out` advances by four per member.
void QORVCollection::_rebuild_index() {
  std::stable_sort(_members.begin(), _members.end(),
                   [](const _Member& a, const _Member& b) { return a.id < b.id; });
  _member_lookup.clear();
  for (std::size_t i = 0; i < _members.size(); ++i) _member_lookup[_path_key(_members[i].href)] = i;
  core::NdArray<double> boxes(core::Shape{static_cast<std::int64_t>(_members.size()), 4});
  double* out = boxes.data();
  for (const auto& m : _members) {
    std::copy(m.bbox.begin(), m.bbox.end(), out);
    out += 4;
  }
  _bbox_index = std::move(boxes);
}

namespace {

bool has_wildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Any nonzero result of glob, no match included, adds nothing. Sorting is left out because
// _as_paths orders the result itself, and the paths are copied before globfree releases them.
void expand_pattern(const std::string& pattern, std::vector<fs::path>& out) {
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
}

// Looks at direct entries only, without descending into subfolders, and matches the suffix
// case-sensitively.
void scan_folder(const fs::path& folder, std::vector<fs::path>& out) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (::fnmatch("*.qorv", name.c_str(), 0) == 0) out.push_back(entry.path());
  }
}

bool has_qorv_suffix(const fs::path& p) {
  auto ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".qorv";
}

// Flattens each accepted argument form to plain texts. List elements pass through fs::path, so
// lists of strings and lists of paths share one branch.
std::vector<std::string> path_texts(const CollectionPaths& paths) {
  std::vector<std::string> items;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          items.push_back(v);
        } else if constexpr (std::is_same_v<V, fs::path>) {
          items.push_back(v.string());
        } else {
          for (const auto& p : v) items.push_back(fs::path(p).string());
        }
      },
      paths);
  return items;
}

}  // namespace

// Expands each text, keeps the .qorv names, resolves them and removes duplicates. The result may
// be empty, which add() turns into its "no .qorv files matched" error.
std::vector<fs::path> _as_paths(const CollectionPaths& paths) {
  std::vector<fs::path> expanded;
  for (const auto& text : path_texts(paths)) {
    // Wildcards are tested before the file system, so a text containing one is treated as a
    // pattern even if a folder has that name.
    if (has_wildcard(text)) {
      expand_pattern(text, expanded);
    } else if (std::error_code ec; !text.empty() && fs::is_directory(text, ec)) {
      scan_folder(text, expanded);
    } else {
      // Kept without checking that it exists, so that add() can report a missing file by name.
      expanded.emplace_back(text);
    }
  }
  // Distinct by case-folded resolved text; the later entry's path wins.
  std::map<std::string, fs::path> distinct;
  // "/d/A.qorv" and "/d/a.qorv" share one key and yield one entry. The map also puts the result in
  // key order, whatever order the folder or glob delivered.
  for (const auto& p : expanded) {
    if (!has_qorv_suffix(p)) continue;
    auto resolved = core::resolve_path(p);
    distinct[case_fold(resolved.string())] = std::move(resolved);
  }
  std::vector<fs::path> out;
  out.reserve(distinct.size());
  for (auto& [key, p] : distinct) out.push_back(std::move(p));
  return out;
}

// Gives each kind of time value one text form: a string stays as it is and the integer 7 becomes
// "7". A datetime uses its ISO text with the UTC offset shortened, so "12:00:00+00:00" ends as
// "12:00:00Z".
std::string _time_key(const TimeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return core::float_repr(v);
        } else {
          std::string text = v.isoformat();
          for (auto pos = text.find("+00:00"); pos != std::string::npos; pos = text.find("+00:00", pos + 1)) {
            text.replace(pos, 6, "Z");
          }
          return text;
        }
      },
      value);
}

}  // namespace qorv::dataset
