// Files written whole or not at all. The bytes go to a temporary file in the
// target's folder whose name ends in ".part" (so no folder scan takes it for
// a finished file), which is then renamed over the target in one step; on
// failure it is removed. A writer that may run beside another on the same
// target takes a unique temporary name and holds that file locked while it
// fills it: the lock dies with a killed writer, so the next writer can tell
// what a dead run left behind from a file still being written.
#pragma once

#include <cstddef>
#include <filesystem>

#include "qorv/core/bytes.hpp"

namespace qorv::core {

// Writes `data` to `part` (default "<target>.part"), replacing whatever a
// killed run left there, and renames it over `target`. On failure the
// temporary file is removed and the system's reason is raised, naming the
// target: OSError "[Errno 28] No space left on device: '<target>'".
void write_file_atomically(const std::filesystem::path& target, ByteView data,
                           const std::filesystem::path& part = {});

// Writes `data` to `path` (created or truncated); the system's reason,
// naming `path`, when that fails. What was written stays: callers write to a
// temporary name and remove it.
void write_file(const std::filesystem::path& path, ByteView data);

// A unique temporary name beside `target`: "<target name>.<16 hex>.part".
std::filesystem::path unique_part_name(const std::filesystem::path& target);

// The lock a writer holds on its unique temporary file while filling it.
class PartLock {
 public:
  PartLock() = default;
  PartLock(const PartLock&) = delete;
  PartLock& operator=(const PartLock&) = delete;
  ~PartLock() { release(); }

  // Locks the file the caller has just created at `path`. False when that
  // file is gone already (another writer took it for a leftover before it
  // was locked): the caller starts again under a new name. Where the file
  // system has no locks, the file is written unlocked.
  bool lock(const std::filesystem::path& path);
  void release();

 private:
  int fd_ = -1;
};

// Removes every "<target name>.<16 hex>.part" beside `target` that no
// writer holds locked, and returns how many went. Best effort: a leftover
// that cannot be removed stays, and nothing is raised.
std::size_t remove_stale_parts(const std::filesystem::path& target);

}  // namespace qorv::core
