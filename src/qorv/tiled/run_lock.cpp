#include "qorv/tiled/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;

namespace {

bool same_file(int fd, const fs::path& file) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

RunLock::RunLock(const fs::path& file, const std::string& busy_message) {
  // A run that finishes removes the file and its folder while it still holds
  // the lock; a lock taken on that removed file would guard nothing, so the
  // file is opened afresh until the lock sits on the one the folder names.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == ENOENT && attempt < kAttempts) continue;
      throw core::OSError(fmt::format("cannot open the run lock {}: {}", file.string(), std::strerror(errno)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw core::OSError(busy_message);
      throw core::OSError(fmt::format("cannot lock {}: {}", file.string(), std::strerror(err)));
    }
    if (same_file(fd, file)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    if (attempt >= kAttempts) throw core::OSError(busy_message);
  }
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qorv::tiled
