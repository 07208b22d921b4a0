// One encoding run per output at a time: a run holds an exclusive lock on a
// file in its staging folder for its whole life, so a second run on the same
// output is refused at once instead of reusing, and then losing, the first
// run's staged chunks. The lock is the kernel's (flock): it goes with the
// process, so a run that was killed never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <string>

namespace qorv::tiled {

class RunLock {
 public:
  // Takes the lock on `file` (created, with its folder, when missing);
  // OSError `busy_message` when another run holds it.
  RunLock(const std::filesystem::path& file, const std::string& busy_message);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qorv::tiled
