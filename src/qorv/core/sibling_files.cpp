/*
 * Works out which files beside a raster a library may open, first as spellings derived from the
 * raster's path and then against the folder itself. The names built from the whole file name are
 * the start of a wider list that adds those built from the stem. The folder walk falls back on
 * that wider list when the folder is too large, and the last function keeps the siblings that
 * match it. Nothing is remembered between calls, so each look at the folder is a fresh one.
 */
#include "qorv/core/sibling_files.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListedEntries = 1000;

// Bytes pass through unsigned char because std::tolower is undefined for negative values, which a
// plain char of a non-ASCII name can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::vector<std::string> own_sidecar_names(const fs::path& p) {
  const std::string file = p.filename().string();
  std::vector<std::string> names{file + ".aux.xml", file + ".aux"};
  // An overview or mask file is a raster with an auxiliary file of its own.
  for (const std::string& s : {std::string(".ovr"), std::string(".msk")}) {
    // For "x.tif" this adds "x.tif.ovr", "x.tif.OVR", the same pair for the mask, and an
    // ".aux.xml" after each: ten names with the two above.
    for (const std::string& spelled : {s, upper(s)}) {
      names.push_back(file + spelled);
      names.push_back(file + spelled + ".aux.xml");
    }
  }
  return names;
}

bool is_own_sidecar_name(const fs::path& p, const std::string& name) {
  // Both sides are lowered, so a mixed spelling such as "x.tif.Ovr" matches although the list
  // holds no such entry.
  const std::string wanted = lower(name);
  for (const std::string& own : own_sidecar_names(p)) {
    if (lower(own) == wanted) return true;
  }
  return false;
}

// GDAL's raster open, band and georeference reads look these up without a
// listing.
std::vector<std::string> sidecar_names(const fs::path& p) {
  const std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::vector<std::string> suffixed = own_sidecar_names(p);
  suffixed.push_back(stem + ".aux");
  std::vector<std::string> world{"wld", "tab"};
  // front() and back() need a non-empty extension; without one only "wld" and "tab" remain. "tif"
  // gives "tfw" and "tifw".
  if (!ext.empty()) {
    world.push_back(std::string{ext.front(), ext.back(), 'w'});
    world.push_back(ext + "w");
  }
  for (const std::string& w : world) {
    suffixed.push_back(stem + "." + lower(w));
    suffixed.push_back(stem + "." + upper(w));
  }
  return suffixed;
}

std::vector<std::string> openable_siblings(const fs::path& p) {
  const std::string own = p.filename().string();
  const std::string stem = lower(p.stem().string());
  // A bare file name has an empty parent, which cannot be listed, so the current folder stands in.
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::vector<std::string> out{own};
  std::vector<std::string> regular;
  std::set<std::string> unopenable;  // in lower case
  std::size_t entries = 0;
  std::error_code ec;
  // The listing's own entry types cost nothing more; only links are
  // followed, each with one status.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Entry 1,001 abandons the walk. `out` still holds just the raster's own name, so nothing
    // gathered so far mixes with the names probed here.
    if (++entries > kListedEntries) {
      for (const std::string& name : sidecar_names(p)) {
        if (entry_kind(folder / name) == EntryKind::file) out.push_back(name);
      }
      return out;
    }
    const std::string name = it->path().filename().string();
    if (name == own || !lower(name).starts_with(stem)) continue;
    std::error_code tec;
    const fs::file_type type = it->symlink_status(tec).type();
    const bool file = !tec && (type == fs::file_type::regular ||
                               (type == fs::file_type::symlink && entry_kind(it->path()) == EntryKind::file));
    if (file) {
      regular.push_back(name);
    } else if (tec || type != fs::file_type::directory) {
      // A link that does not lead to a file lands here too, even one to a folder, since its own
      // type is symlink.
      unopenable.insert(lower(name));
    }
  }
  // Filtered after the walk because entries come in no fixed order: a pipe "X.OVR" may be listed
  // after the file "x.ovr" it rules out.
  for (auto& name : regular) {
    if (!unopenable.contains(lower(name))) out.push_back(std::move(name));
  }
  return out;
}

std::vector<fs::path> present_sidecars(const fs::path& p) {
  std::set<std::string> names;
  for (const std::string& name : sidecar_names(p)) names.insert(lower(name));
  const std::vector<std::string> siblings = openable_siblings(p);
  std::vector<fs::path> out;
  // The first sibling is `p` itself.
  for (auto it = siblings.begin() + 1; it != siblings.end(); ++it) {
    if (names.contains(lower(*it))) out.push_back(p.parent_path() / *it);
  }
  return out;
}

}  // namespace qorv::core
