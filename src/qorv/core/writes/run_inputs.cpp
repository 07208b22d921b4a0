/*
 * Keeps a run from overwriting what it reads. The add functions record each input in entries_ and
 * index it by file identity, by resolved path and, for raster sidecars, by folder and lower-case
 * name. check() looks an output up through reached_by() and throws when it meets an entry, so
 * inputs have to be added before outputs are checked. The folder functions run that check per
 * file, then test that the file stays inside the folder and that no two names share a target.
 */
#include "qorv/core/writes/run_inputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/replaced_sidecars.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/sibling_files.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

std::string lower_case(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a
  // signed char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The device and inode `p` names, every link followed; none when it is
// not there.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> file_id(const fs::path& p) {
  struct stat st {};
  // A failure of any kind gives none, so the caller is left with the path-based lookups.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uintmax_t, std::uintmax_t>{st.st_dev, st.st_ino};
}

std::optional<fs::path> target_of(const fs::path& p) {
  try {
    return output_target(p);
  } catch (const std::exception&) {
    return std::nullopt;  // a loop of links reaches no file
  }
}

// A raster library looks a sidecar up in any case, in the folder it was
// given the raster by.
fs::path sidecar_key(const fs::path& real_folder, const std::string& name) { return real_folder / lower_case(name); }

}  // namespace

bool opened_by_raster_library(const fs::path& p) {
  // Only the last extension counts: "a.NPY" is refused as ".npy", while "a.npy.tif" and a name
  // with no extension return true.
  const std::string ext = lower_case(p.extension().string());
  return ext != ".npy" && ext != ".json" && ext != ".yaml" && ext != ".yml" && ext != ".qorv" && ext != ".qorvc";
}

void RunInputs::note(const fs::path& file, std::size_t entry) {
  // The identity catches a hard link under another path; the target also covers a file not made
  // yet. emplace keeps the first entry, so a file added twice is reported under its first role.
  if (const auto id = file_id(file)) ids_.emplace(*id, entry);
  if (const auto target = target_of(file)) targets_.emplace(*target, entry);
}

RunInputs& RunInputs::add(const fs::path& file, std::string role) {
  if (file.empty()) return *this;
  entries_.push_back({file, std::move(role)});
  // An index rather than a pointer, because entries_ may reallocate as it grows.
  note(file, entries_.size() - 1);
  return *this;
}

RunInputs& RunInputs::add_raster(const fs::path& file, std::string role) {
  if (file.empty()) return *this;
  add(file, role);
  // A bare "a.tif" has an empty parent path, so "." stands in for its folder.
  const std::optional<fs::path> folder = target_of(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  for (const std::string& name : sidecar_names(file)) {
    const fs::path sidecar = file.parent_path() / name;
    entries_.push_back({sidecar, fmt::format("the sidecar of {} {}", role, file.string())});
    const std::size_t entry = entries_.size() - 1;
    if (folder) sidecars_.emplace(sidecar_key(*folder, name), entry);
    std::error_code ec;
    // What a sidecar there names (a file, a link, even a dangling one).
    if (fs::exists(fs::symlink_status(sidecar, ec))) note(sidecar, entry);
  }
  return *this;
}

RunInputs& RunInputs::add_read_file(const fs::path& file, std::string role) {
  std::error_code ec;
  // The error code keeps is_directory from throwing; a path it cannot examine counts as no folder.
  const bool raster = opened_by_raster_library(file) && !fs::is_directory(file, ec);
  return raster ? add_raster(file, std::move(role)) : add(file, std::move(role));
}

RunInputs& RunInputs::add_rasters_read(const std::vector<fs::path>& files, const std::string& role) {
  for (const fs::path& file : files) {
    // Order matters: a sidecar is skipped only if its raster came earlier in the list or was added
    // before.
    if (reached_by(file) == nullptr) add_raster(file, role);
  }
  return *this;
}

// The pointer returned points into entries_, so a later add may invalidate it.
const RunInputs::Entry* RunInputs::reached_by(const fs::path& output) const {
  if (const auto id = file_id(output)) {
    if (const auto it = ids_.find(*id); it != ids_.end()) return &entries_[it->second];
  }
  const std::optional<fs::path> target = target_of(output);
  if (!target) return nullptr;
  if (const auto it = targets_.find(*target); it != targets_.end()) return &entries_[it->second];
  // Reached also for a sidecar that does not exist: if "a.tfw" was recorded for /d/a.tif, an
  // output /d/A.TFW matches here.
  const auto it = sidecars_.find(sidecar_key(target->parent_path(), target->filename().string()));
  return it != sidecars_.end() ? &entries_[it->second] : nullptr;
}

void RunInputs::check(const fs::path& output, std::string_view product) const {
  if (entries_.empty()) return;
  if (const Entry* input = reached_by(output)) {
    refuse_output_over_input(output, input->path, product, input->role);
  }
  const auto is_input = [&](const fs::path& sidecar) { return reached_by(sidecar) != nullptr; };
  if (const auto sidecar = replaced_sidecar_among(output, is_input)) {
    const Entry* input = reached_by(*sidecar);
    refuse_sidecar_over_input(output, *sidecar, input->path, product, input->role);
  }
}

void check_file_in_output(const fs::path& folder, const fs::path& file, const RunInputs& inputs,
                          std::string_view product) {
  check_output_place(file);
  inputs.check(file, product);
  const fs::path target = output_target(file);
  // The folder as a write reaches it: a link to it, even one whose target is
  // still to be made, is followed as the file's are.
  const fs::path rel = target.lexically_relative(output_target(folder));
  // For folder /out, target /out/a.json gives "a.json" and passes; /data/a.json gives
  // "../data/a.json" and is refused. Comparing the whole first component lets a name like "..a"
  // through.
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) {
    throw ValueError(fmt::format("{} leads out of {} (to {}): {} is written inside it only; remove the link or name "
                                 "another output",
                                 file.string(), folder.string(), target.string(), product));
  }
}

void check_files_in_output(const fs::path& folder, const std::vector<fs::path>& files, const RunInputs& inputs,
                           std::string_view product, FileLocks locks) {
  std::map<fs::path, const fs::path*> by_target;
  std::map<fs::path, bool> seen;
  for (const fs::path& file : files) {
    // Normalizing makes "out/a.tif" and "out/./a.tif" one name, so a repeat is not mistaken for a
    // collision below.
    if (!seen.emplace(file.lexically_normal(), true).second) continue;
    check_file_in_output(folder, file, inputs, product);
    if (locks == FileLocks::each_file) check_lockable(file);
    const fs::path target = output_target(file);
    const auto [it, fresh] = by_target.emplace(target, &file);
    if (fresh) continue;
    // Told as the link: the name whose target is not itself.
    std::error_code ec;
    const bool first_is_link = fs::is_symlink(*it->second, ec);
    const fs::path& link = first_is_link ? *it->second : file;
    const fs::path& other = first_is_link ? file : *it->second;
    throw ValueError(fmt::format("{} leads to {} ({}): {} writes both; remove the link or name another output",
                                 link.string(), other.string(), target.string(), product));
  }
}

}  // namespace qorv::core
