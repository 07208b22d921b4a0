// Staging folder, its record and the reuse test.
#include "qorv/tiled/staging.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/by_products.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/format/chunk_codec.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The link itself is examined, not its target, so a symbolic link is not regular here. A missing
// path or an error gives false instead of an exception.
bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}


}  // namespace

namespace {

std::string foreign_text(const fs::path& dir, const std::vector<std::string>& changed, std::string_view remedy) {
  const std::string named = changed.empty() ? std::string() : fmt::format(" (changed: {})", fmt::join(changed, ", "));
  return fmt::format("{} holds chunks staged by a run with another grid or other settings{}; {}", dir.string(), named,
                     remedy);
}

}  // namespace

// The base class is built first, so the message is made from `changed` before the list is moved
// into changed_.
ForeignStagingError::ForeignStagingError(const fs::path& dir, std::vector<std::string> changed)
    : core::ValueError(
          foreign_text(dir, changed, "remove that folder, or pass skip_existing=False to retrain every chunk")),
      dir_(dir),
      changed_(std::move(changed)) {}

// Builds the same message from the stored folder and keys, with the caller's advice in place of
// the default one.
std::string ForeignStagingError::with_remedy(std::string_view remedy) const {
  return foreign_text(dir_, changed_, remedy);
}

std::vector<std::pair<fs::path, std::string>> Staging::run_files(const fs::path& output_path) {
  const fs::path dir = dir_for(output_path);
  return {{core::output_lock_file(core::output_target(output_path)), "the container's lock"},
          {dir / FINGERPRINT_NAME, "the encoding's staging record"},
          {dir / LOCK_NAME, "the encoding's lock"}};
}

// += extends the last path component, so the folder sits beside the output; operator/ would put it
// underneath.
fs::path Staging::dir_for(const fs::path& output_path) {
  fs::path d = output_path;
  d += std::string(core::kStagingSuffix);
  return d;
}

namespace {

// Runs while dir_ is being initialised. The lock's path is built from dir_, so dir_ must be
// declared before lock_ in the class: members are initialised in declaration order, whatever the
// initialiser list says.
fs::path unlinked_staging_dir(const fs::path& output_path) {
  const fs::path dir = Staging::dir_for(output_path);
  std::error_code ec;
  // A link is refused because staged chunks would be written, and later removed, wherever it
  // points.
  if (fs::is_symlink(dir, ec)) throw core::OSError(fmt::format("staging folder {} is a symbolic link", dir.string()));
  // A file in the staging folder's place (an output of another run) is
  // said as such, never as the lock inside it that cannot be made.
  const fs::file_status st = fs::symlink_status(dir, ec);
  // A path that does not exist yet passes.
  if (fs::exists(st) && !fs::is_directory(st)) {
    throw core::OSError(fmt::format("{} is a file in the place of the staging folder of {}; move it away or name "
                                    "another output",
                                    dir.string(), output_path.string()));
  }
  return dir;
}

}  // namespace

namespace {

// The most a record may hold: its settings, a few lines per input file and
// one per chunk. A larger file is no record of this encoder's.
constexpr std::size_t kRecordLimit = std::size_t{64} << 20;

// What a file the run reads is on disk: its size and modification time in
// nanoseconds, null when it cannot be seen.
Json file_identity(const fs::path& p) {
  // Links are followed here, so a linked input is identified by its target's size and time.
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return nullptr;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return nullptr;
  const auto modified = fs::last_write_time(p, ec);
  if (ec) return nullptr;
  return Json::array({size, static_cast<std::int64_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count())});
}

// Keyed by the path's text, so a file listed twice has one entry.
Json files_identity(const std::vector<fs::path>& files) {
  Json out = Json::object();
  for (const fs::path& f : files) out[f.string()] = file_identity(f);
  return out;
}

// How a file's identity differs from the recorded one.
std::string identity_change(const Json& was, const Json& now) {
  // The caller has already found the two unequal, so at most one is null. From [100, 5] to [120,
  // 5] gives "size"; a recorded value of another shape names both parts.
  if (was.is_null() && !now.is_null()) return "readable now, not then";
  if (now.is_null()) return "not readable now";
  std::vector<std::string> parts;
  if (!was.is_array() || was.size() != 2 || was[0] != now[0]) parts.emplace_back("size");
  if (!was.is_array() || was.size() != 2 || was[1] != now[1]) parts.emplace_back("modification time");
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<ChangedInput> changed_files(const Json& recorded, const Json& now) {
  std::vector<ChangedInput> out;
  // A record without a file list gives nothing to compare, so no change is reported, rather than
  // every file as new.
  if (!recorded.is_object()) return out;
  for (const auto& [name, id] : now.items()) {
    const Json* was = core::find(recorded, name);
    if (!was) {
      out.push_back({name, "a new input"});
    } else if (*was != id) {
      out.push_back({name, identity_change(*was, id)});
    }
  }
  for (const auto& [name, id] : recorded.items()) {
    if (!now.contains(name)) out.push_back({name, "no longer read"});
  }
  return out;
}

// The keys of two settings objects whose values differ, in the order of
// `now` (then those only `was` has).
std::vector<std::string> changed_settings(const Json& was, const Json& now) {
  std::vector<std::string> out;
  if (!was.is_object()) return out;
  for (const auto& [key, value] : now.items()) {
    const Json* old = core::find(was, key);
    // Values are compared whole: a difference deep inside a nested setting is reported under its
    // top-level key.
    if (!old || *old != value) out.push_back(key);
  }
  for (const auto& [key, value] : was.items()) {
    if (!now.contains(key)) out.push_back(key);
  }
  return out;
}

// The record a staging folder holds, or null when it holds none this
// encoder can read.
Json recorded(const fs::path& p) {
  // A link, an unreadable or oversized file, broken JSON and a record without a settings object
  // all end as null, which the constructor treats as no matching record.
  if (!is_regular_no_follow(p)) return nullptr;
  const std::optional<std::string> text = core::read_small_text(p, kRecordLimit);
  if (!text) return nullptr;
  try {
    Json r = core::loads(*text);
    if (!r.is_object() || !r.contains("settings") || !r["settings"].is_object()) return nullptr;
    // The settings still count without a usable chunk table. With the table empty, `holds` finds
    // no identity for any blob, so none is reused.
    if (!r.contains("chunks") || !r["chunks"].is_object()) r["chunks"] = Json::object();
    return r;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Equal settings continue the earlier run: its chunk identities and blobs are kept, whatever
// skip_existing says. Otherwise the folder is foreign; its blobs are either refused or removed,
// and a new record starts. Changed input files do not make it foreign: they are listed in
// changed_, and `holds` decides chunk by chunk from the identities.
Staging::Staging(const fs::path& output_path, const Json& settings, const ChunkGrid& grid, bool skip_existing,
                 const core::RunInputs& inputs, const std::vector<fs::path>& read_files)
    : dir_(unlinked_staging_dir(output_path)),
      ids_(grid.ids()),
      lock_(dir_ / LOCK_NAME,
            fmt::format("{}: another run is writing it (it holds the lock {}); wait for it to end or choose "
                        "another output",
                        output_path.string(), (dir_ / LOCK_NAME).string())) {
  std::error_code ec;
  const fs::path fp_path = dir_ / FINGERPRINT_NAME;
  std::vector<fs::path> files{fp_path};
  for (const auto& cid : ids_) files.push_back(blob_path(cid));
  // This comes before the old record is read and before anything is removed or written.
  core::check_files_in_output(dir_, files, inputs, "the staging folder", core::FileLocks::each_file);
  bool any_blob = false;
  for (const auto& cid : ids_) any_blob = any_blob || has_blob(cid);
  const Json old = recorded(fp_path);
  const Json now_files = files_identity(read_files);
  const bool same = !old.is_null() && old["settings"] == settings;
  record_ = Json::object();
  record_["settings"] = settings;
  record_["files"] = now_files;
  if (same) {
    record_["chunks"] = old["chunks"];
    changed_ = changed_files(core::find(old, "files") ? old["files"] : Json(nullptr), now_files);
    // The files as they are now: what the chunks staged from here on read.
    write_record();
    return;
  }
  // Thrown before any removal or write, so the earlier run's blobs and record stay as they were.
  // With no readable record the list of changed keys is empty, and the message leaves that part
  // out.
  if (skip_existing && any_blob) {
    throw ForeignStagingError(dir_, old.is_null() ? std::vector<std::string>{}
                                                  : changed_settings(old["settings"], settings));
  }
  for (const auto& cid : ids_) fs::remove(blob_path(cid), ec);
  record_["chunks"] = Json::object();
  // Registered before the record is written, so the undo already covers it when it appears. The
  // branch that continues an earlier run registers none, since that record was there before this
  // run.
  record_undo_ = core::UndoOnInterrupt(core::MadeKind::file, fp_path);
  write_record();
}

void Staging::write_record() const { core::write_file_atomically(dir_ / FINGERPRINT_NAME, core::as_bytes(core::dumps(record_, 1))); }

bool Staging::has_blob(const ChunkId& cid) const {
  std::error_code ec;
  // Anything under the name counts, even a dangling link or half a chunk; has_complete_blob is the
  // strict test.
  return fs::exists(fs::symlink_status(blob_path(cid), ec));
}

bool Staging::holds_any_blob() const {
  return std::any_of(ids_.begin(), ids_.end(), [&](const ChunkId& cid) { return has_blob(cid); });
}

// A matching identity is not enough, because will_stage records it before the blob exists; the
// blob must also parse. It is tested last, as it reads the whole file.
bool Staging::holds(const ChunkId& cid, const std::string& identity) const {
  const Json* id = core::find(record_["chunks"], staged_blob_name(cid));
  return id && id->is_string() && id->get<std::string>() == identity && has_complete_blob(cid);
}

// To be called before the chunk's blob is written. It leaves the name free and the identity
// recorded, so a blob that lands later is matched to what it was made from.
void Staging::will_stage(const ChunkId& cid, const std::string& identity) {
  const std::string name = staged_blob_name(cid);
  const Json* id = core::find(record_["chunks"], name);
  // Already in that state, so the record is not rewritten. A blob that is present is removed even
  // when the identity matches.
  if (id && id->is_string() && id->get<std::string>() == identity && !has_blob(cid)) return;
  std::error_code ec;
  // The old blob goes before the new identity is recorded. In the other order, a run killed
  // between the two steps would leave the old blob under the new identity, and `holds` would
  // accept it.
  fs::remove(blob_path(cid), ec);
  record_["chunks"][name] = identity;
  write_record();
}

fs::path Staging::blob_path(const ChunkId& cid) const { return dir_ / staged_blob_name(cid); }

bool Staging::has_complete_blob(const ChunkId& cid) const {
  const fs::path p = blob_path(cid);
  if (!is_regular_no_follow(p)) return false;
  try {
    const core::Bytes b = core::read_file(p);
    // Parsed only to see whether it throws; the result is dropped.
    format::read_chunk_bytes(core::ByteView(b.data(), b.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

core::UndoOnInterrupt Staging::undo_until_resumable(const ChunkId& cid) const {
  // Blobs need an undo only while the new record has one. Once `landed` has released that, later
  // chunks get an empty guard, and an interrupt leaves the folder to be resumed.
  if (!record_undo_.registered()) return {};
  return core::UndoOnInterrupt(core::MadeKind::file, blob_path(cid));
}

void Staging::landed(core::UndoOnInterrupt& blob) const {
  // Both releases happen with interrupts held off; one arriving between them could undo the record
  // and leave the finished blob without it.
  core::without_interrupt([&] {
    blob.release();
    record_undo_.release();
  });
}

// Removes by name what this run's grid and record account for, ignoring errors. The record's undo
// is released first, since the file it covers is deleted here.
void Staging::remove() const {
  record_undo_.release();
  std::error_code ec;
  std::set<std::string> ours{FINGERPRINT_NAME};
  for (const auto& cid : ids_) {
    const fs::path p = blob_path(cid);
    fs::remove(p, ec);
    ours.insert(p.filename().string());
  }
  fs::remove(dir_ / FINGERPRINT_NAME, ec);
  // The names gathered above tell which leftover part files belong to this staging; others are
  // left alone.
  core::remove_stale_parts_in(dir_, [&](std::string_view name) { return ours.count(std::string(name)) != 0; });
  // The lock's file goes after the other files but before the folder, which could not be empty
  // with it inside.
  lock_.remove_file();
  // Only an empty folder goes; anything else someone put there stays.
  if (!fs::is_symlink(dir_, ec)) fs::remove(dir_, ec);
}

}  // namespace qorv::tiled
