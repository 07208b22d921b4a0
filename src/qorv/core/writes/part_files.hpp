// Files written whole or not at all. A writer holds its output's lock
// (file_lock.hpp) for the whole write, so a second writer of the same
// output is refused at once. The bytes go to a temporary file of a unique
// name in the target's folder, ending in ".part" (so no folder scan takes
// it for a finished file), held locked while it is filled: the lock dies
// with a killed writer, so the next one can tell what a dead run left from
// a file still being written. The file is renamed over the target in one
// step only when every write and its final flush succeeded; on failure it
// is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/writes/replaced_sidecars.hpp"

namespace qorv::core {

// Takes the writer lock of `target`, writes `data` to a unique temporary
// file beside it and renames that over `target`; a link is followed to the
// file it names (output_target), which is locked and replaced. On failure
// the temporary file is removed and the system's reason is raised, naming
// the target: OSError "[Errno 28] No space left on device: '<target>'"; a
// second writer of `target` meanwhile is refused (OSError, see lock_output).
// A file GDAL reads (`read_by` gdal) takes with it the sidecars of the file
// it replaces (PartFileOptions::read_by).
void write_file_atomically(const std::filesystem::path& target, ByteView data, ReadBy read_by = ReadBy::system);
// The same under a lock the caller holds: the target's own (lock_output of
// the target, taken before the caller's work), or, for a file of a folder
// written as a whole, the folder's (lock_output(folder, true)), whose
// leftovers the caller removed when it took the lock: neither is done again
// per file.
void write_file_atomically(const std::filesystem::path& target, ByteView data, const WriterLock& folder_lock,
                           ReadBy read_by = ReadBy::system);

// Writes `data` to `path` (created or truncated); the system's reason,
// naming `path`, when that fails. What was written stays: callers write to a
// temporary name and remove it.
void write_file(const std::filesystem::path& path, ByteView data);

// How open_for_writing opens its file.
enum class WriteOpen {
  new_file,  // created, never over anything there (FileExistsError)
  replace,   // created, or emptied when there
  existing,  // emptied, never created (a PartFile's own file)
};

// The open descriptor of a file opened for writing, the one open of the
// kind outside PartFile: never through a link at its last part, closed on
// exec, created with `mode`. The system's reason, naming `named` (`path`
// when empty), when it fails. Callers fill what the writer home handed
// them (a PartFile's path, a file of a folder they made and hold).
int open_for_writing(const std::filesystem::path& path, WriteOpen how, const std::filesystem::path& named = {},
                     unsigned mode = 0666);
// The same for the entry `name` of the open folder `folder_fd`.
int open_for_writing_at(int folder_fd, const std::string& name, WriteOpen how, const std::filesystem::path& named);

// Folders a writer walks down by descriptor (an extraction), so no link
// planted below its output is followed: `open_output_folder` opens `folder`
// as it stands; `make_folder_at` makes the entry `name` of the open folder
// `folder_fd` when it is missing and opens it, never through a link. Both
// give the system's reason, naming `named` (`folder`), when they fail.
int open_output_folder(const std::filesystem::path& folder);
int make_folder_at(int folder_fd, const std::string& name, const std::filesystem::path& named);

// Makes `folder` with its missing parents, as std::filesystem's
// create_directories does; the system's reason, naming `folder`, when it
// fails. For writers whose folders stay (a fixture, an output a direct
// call leaves); a run's output folders go through CreatedFolders.
void make_folders(const std::filesystem::path& folder);

// A new folder of a unique name "<stem>-XXXXXX" in the system's temporary
// folder, made only for the caller (mode 0700); the system's reason when it
// cannot be made. The caller removes it.
std::filesystem::path make_temporary_folder(const std::string& stem);

// Creates the file at `path` (never through a link) with `bytes` reserved on
// disk, so a library that reports a full disk in its own words meets it here
// first; 0, or the errno of the failure (a file system that cannot reserve
// counts as 0).
int reserve_space(const std::filesystem::path& path, std::uint64_t bytes);

// Makes `link` a symbolic link to `file`, whole or not at all: the link is
// made under a unique temporary name beside it and renamed over `link`
// (which must not be a folder). The system's reason, naming `link`, on
// failure.
void make_link(const std::filesystem::path& file, const std::filesystem::path& link);

// A unique temporary name beside `target`: "<target name>.<16 hex>.part".
std::filesystem::path unique_part_name(const std::filesystem::path& target);

// The lock a writer holds on its unique temporary file while filling it.
class PartLock {
 public:
  // Locks the file the caller has just created at `path`. False when that
  // file is gone already (another writer took it for a leftover before it
  // was locked): the caller starts again under a new name. Where the file
  // system has no locks, the file is written unlocked.
  bool lock(const std::filesystem::path& path);
  void release() { lock_.release(); }

 private:
  FileLock lock_;
};

struct PartFileOptions {
  // Removes the leftovers of killed writers of the target first; off where
  // the caller did so under its own lock.
  bool remove_leftovers = true;
  // Holds the file locked while it is filled; off for a library that locks
  // the files it writes itself (HDF5 under NetCDF), which the caller then
  // guards with the target's writer lock alone.
  bool lock = true;
  // Who reads the target. For GDAL, commit() lists the sidecars of the
  // file it replaces (ReplacedSidecars) before the rename and removes them
  // once the new file is in place, as GDAL's own creation over a name
  // deletes the old dataset: GDAL reads the new file as itself, not with
  // the old one's overviews, statistics, mask or world file.
  ReadBy read_by = ReadBy::system;
};

// The temporary file of one write of `target`: created empty under a unique
// name beside its output_target (so a link named `target` is kept and what
// it names is replaced) and locked. Filled by the caller through `path()`,
// then moved over that target by `commit`; removed when the value goes
// uncommitted. OSError with the system's reason, naming the target, when
// it cannot be created; a target GDAL would take for a virtual file system
// is refused (core::check_local_output).
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& target, const PartFileOptions& options = {});
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The output_target the file is renamed onto.
  const std::filesystem::path& target() const { return target_; }
  // Flushes the file to disk and renames it over the target, then syncs
  // the folder; the system's reason naming the target when that fails. A
  // file GDAL reads then takes the old file's sidecars with it
  // (PartFileOptions::read_by); the system's reason naming the one that
  // could not be removed, the new file in place.
  void commit();
  // The same, but never over a file: when the target's name is taken
  // (meanwhile, by anyone), FileExistsError naming the target and the
  // temporary file goes.
  void commit_new();
  // Removes the temporary file now.
  void discard();

 private:
  std::filesystem::path named_;  // as given: GDAL looks for sidecars beside a link too
  std::filesystem::path target_;
  std::filesystem::path path_;
  ReadBy read_by_;
  PartLock lock_;
  UndoOnInterrupt undo_;  // until renamed into place
  bool done_ = false;

  void commit_by(int (*move)(const char* from, const char* to));
};

// Removes every "<target name>.<16 hex>.part" beside `target` that no
// writer holds locked, and returns how many went; an unlocked
// "<target name>.lock" goes too (not counted). Best effort: a leftover that
// cannot be removed stays, and nothing is raised.
std::size_t remove_stale_parts(const std::filesystem::path& target);
// The same for every target in `folder` whose name `is_ours` accepts.
std::size_t remove_stale_parts_in(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view target_name)>& is_ours);

}  // namespace qorv::core
