// Adding and removing members: the expansion of the argument into candidate
// containers, the compatibility check against the collection's common grid
// (CRS, pixel size, band names, time axis), and the removal that closes a
// member's handle and drops its pooled readers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/grid_match.hpp"

namespace qorv::dataset {

namespace fs = std::filesystem;

namespace {

std::string printed(const std::optional<std::string>& text) { return text ? core::repr_prefix(*text) : "None"; }

std::string printed(const std::optional<std::vector<double>>& values) {
  if (!values) return "None";
  std::string out = "(";
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i) out += ", ";
    out += core::float_repr((*values)[i]);
  }
  return out + (values->size() == 1 ? ",)" : ")");
}

std::string printed(const CollectionPaths& paths) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return core::repr_str(v);
        } else if constexpr (std::is_same_v<V, fs::path>) {
          return core::repr_str(v.string());
        } else {
          std::vector<std::string> texts;
          for (const auto& p : v) texts.push_back(fs::path(p).string());
          return core::repr(texts);
        }
      },
      paths);
}

std::optional<std::string> crs_text(const format::Meta& meta) {
  if (!meta.crs || meta.crs->is_null()) return std::nullopt;
  return core::to_text(*meta.crs);
}

// World coordinates compared with a margin relative to their size: the box
// stored for a member went through a JSON text and back.
bool same_coordinate(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

_Member member_record(const fs::path& candidate, const format::Meta& meta, const std::array<double, 4>& box) {
  struct ::stat st {};
  if (::stat(candidate.c_str(), &st) != 0) throw core::FileNotFoundError(candidate.string());
  return _Member{
      .id = candidate.stem().string(),
      .href = candidate.string(),
      .bbox = {box.begin(), box.end()},
      .shape = meta.shape,
      .size_bytes = static_cast<std::int64_t>(st.st_size),
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

// A candidate that is no file says what it is, led by its name, as a
// program's line about it is: a folder, nothing, a pipe, a link that leads
// nowhere.
void check_candidate(const fs::path& candidate) {
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return;
  core::check_openable(candidate);
  try {
    core::raise_os_error(fs::is_directory(candidate, ec) ? EISDIR : ENOENT, candidate);
  } catch (const core::Error& e) {
    e.raise_with(core::about_path(candidate, e.message()));
  }
}

// A folder or pattern may hold a file that only looks like a container: the
// archive's own message does not say which file it was.
format::Container open_candidate(const fs::path& candidate) {
  try {
    return format::Container::open(candidate);
  } catch (const core::Error& e) {
    e.raise_with(core::about_path(candidate, e.message()));
  }
}

}  // namespace

std::int64_t QORVCollection::add(const CollectionPaths& paths) {
  const auto candidates = _as_paths(paths);
  if (candidates.empty()) throw core::FileNotFoundError("no .qorv files matched " + printed(paths));

  // All or nothing: on any failure the members and the grid go back to what
  // they were, so the index keeps describing them.
  auto members = _members;
  const auto lookup = _member_lookup;
  const auto crs = _crs;
  const auto resolution = _resolution;
  const auto bands = _bands;
  const auto timestamps = _timestamps;
  std::vector<std::string> refreshed;
  // Ids taken so far, this call's new members included: one lookup per file
  // keeps adding to a large collection linear.
  std::unordered_set<std::string> ids;
  for (const auto& m : _members) ids.insert(m.id);
  std::int64_t count = 0;
  try {
    for (const auto& candidate : candidates) {
      check_candidate(candidate);
      _Member record;
      {
        auto container = open_candidate(candidate);
        const auto& meta = container.meta;
        const auto box = _meta_bbox(meta);
        _accept_metadata(meta, candidate);
        record = member_record(candidate, meta, box);
      }
      const auto key = _path_key(record.href);
      if (auto hit = lookup.find(key); hit != lookup.end()) {
        _members[hit->second] = std::move(record);
        refreshed.push_back(key);
      } else {
        if (!ids.insert(record.id).second) {
          throw core::ValueError(fmt::format("duplicate member id {}; rename one file or remove the old member",
                                             core::repr_prefix(record.id)));
        }
        _members.push_back(std::move(record));
      }
      ++count;
    }
  } catch (...) {
    _members = std::move(members);
    _crs = crs;
    _resolution = resolution;
    _bands = bands;
    _timestamps = timestamps;
    throw;
  }
  _rebuild_index();
  // A refreshed file may have changed: its open handle and pooled readers
  // belong to the old content.
  for (const auto& key : refreshed) {
    for (auto it = _datasets.begin(); it != _datasets.end(); ++it) {
      if (it->first != key) continue;
      auto handle = std::move(it->second);
      _datasets.erase(it);
      handle->close();
      break;
    }
    _reader_pool->invalidate_source(key);
  }
  return count;
}

void QORVCollection::_accept_metadata(const format::Meta& meta, const fs::path& path) {
  if (!meta.transform) throw core::CoordinateError("collection members must contain a geospatial transform");
  const auto& t = *meta.transform;
  if (!format::same_grid_number(t.b(), 0.0) || !format::same_grid_number(t.d(), 0.0)) {
    throw core::CoordinateError(path.string() + ": rotated transforms are not supported in collections");
  }
  const std::vector<double> resolution{std::fabs(t.a()), std::fabs(t.e())};
  std::vector<core::Json> bands;
  bands.reserve(meta.bands.size());
  for (const auto& b : meta.bands) bands.push_back(b.to_dict());
  std::vector<std::string> times;
  if (meta.time && meta.time->values) {
    for (const auto& v : *meta.time->values) times.push_back(core::to_text(v));
  }
  const auto crs = crs_text(meta);

  if (_members.empty()) {
    _crs = crs;
    _resolution = resolution;
    _bands = std::move(bands);
    _timestamps = std::move(times);
    return;
  }
  if (auto why = _grid_mismatch(meta)) throw core::ValueError(path.string() + ": " + *why);
}

std::optional<std::string> QORVCollection::_grid_mismatch(const format::Meta& meta) const {
  if (!meta.transform) return "no geospatial transform";
  const auto& t = *meta.transform;
  if (!format::same_grid_number(t.b(), 0.0) || !format::same_grid_number(t.d(), 0.0)) return "rotated transform";
  const auto crs = crs_text(meta);
  if (!_same_crs(_crs, crs)) return "CRS " + printed(crs) + " does not match collection CRS " + printed(_crs);
  const std::vector<double> resolution{std::fabs(t.a()), std::fabs(t.e())};
  if (!_resolution || _resolution->size() != 2 || !format::same_grid_number((*_resolution)[0], resolution[0]) ||
      !format::same_grid_number((*_resolution)[1], resolution[1])) {
    return "resolution " + printed(std::optional(resolution)) + " does not match " + printed(_resolution);
  }
  bool same_names = meta.bands.size() == _bands.size();
  for (std::size_t i = 0; same_names && i < meta.bands.size(); ++i) {
    const auto* own = _bands[i].is_object() ? core::find(_bands[i], "name") : nullptr;
    same_names = own != nullptr && *own == core::Json(meta.bands[i].name);
  }
  if (!same_names) return "band names do not match the collection";
  std::vector<std::string> times;
  if (meta.time && meta.time->values) {
    for (const auto& v : *meta.time->values) times.push_back(core::to_text(v));
  }
  if (times != _timestamps) return "time axis does not match the collection";
  return std::nullopt;
}

void QORVCollection::_check_member_grid(const _Member& member, const format::Meta& meta) const {
  auto why = _grid_mismatch(meta);
  if (!why) {
    // The time labels can agree while the frames do not: the shape is what
    // the member will hand back.
    const auto frames = meta.n_frames();
    if (frames != static_cast<std::int64_t>(_timestamps.size()) && !_timestamps.empty()) {
      why = fmt::format("{} frames, the collection has {}", frames, _timestamps.size());
    }
  }
  // Adding it again meets a grid check anew: what helps there is dropping it
  // or encoding it anew on the grid the other members share. A stored box
  // that is not the member's own is mended by adding the member again.
  std::string remedy = "remove it from the collection, or re-encode it on the collection's grid";
  if (!why) {
    // Queries reach a member through its stored box; one that is not the
    // member's own would route its cells to the wrong places.
    const auto own = _meta_bbox(meta);
    bool same = member.bbox.size() == own.size();
    for (std::size_t i = 0; same && i < own.size(); ++i) same = same_coordinate(member.bbox[i], own[i]);
    if (!same) {
      why = "stored extent " + printed(std::optional(member.bbox)) + " does not match the member's own " +
            printed(std::optional(std::vector<double>(own.begin(), own.end())));
      remedy = "remove it and add it again, which stores its own extent";
    }
  }
  if (why) {
    throw core::ValueError(
        fmt::format("collection member {} ({}): {}; {}", core::repr_prefix(member.id), member.href, *why, remedy));
  }
}

bool QORVCollection::remove(const fs::path& member) { return remove(member.string()); }

bool QORVCollection::remove(const std::string& member) {
  const auto key = _path_key(member);
  auto target = _members.end();
  for (auto it = _members.begin(); it != _members.end(); ++it) {
    if (it->id == member || _path_key(it->href) == key) {
      target = it;
      break;
    }
  }
  if (target == _members.end()) return false;
  const auto member_key = _path_key(target->href);
  _members.erase(target);
  std::unique_ptr<QORVDataset> handle;
  for (auto it = _datasets.begin(); it != _datasets.end(); ++it) {
    if (it->first == member_key) {
      handle = std::move(it->second);
      _datasets.erase(it);
      break;
    }
  }
  // The index is rebuilt before anything can fail, so it never describes a
  // member that has gone.
  _rebuild_index();
  if (_members.empty()) {
    _crs.reset();
    _resolution.reset();
    _bands.clear();
    _timestamps.clear();
  }
  _reader_pool->invalidate_source(member_key);
  if (handle) handle->close();
  return true;
}

}  // namespace qorv::dataset
