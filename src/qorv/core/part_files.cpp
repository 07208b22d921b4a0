// Temporary files written on POSIX calls, so every failure carries the
// system's own reason (a full disk is ENOSPC, not a stream's bad bit).
#include "qorv/core/part_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

// 0 on success, else the errno of the first failing call.
int write_all(int fd, ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes `data` into a new file at `path` (a link there is not followed).
// 0 or the errno of the failure.
int write_new_file(const fs::path& path, ByteView data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, data);
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void write_file(const fs::path& path, ByteView data) {
  if (const int err = write_new_file(path, data, false)) raise_os_error(err, path);
}

void write_file_atomically(const fs::path& target, ByteView data, const fs::path& part) {
  fs::path temp = part;
  if (temp.empty()) temp = target.string() + ".part";
  // A leftover may be a link: it is replaced, never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, temp);
  int err = write_new_file(temp, data, true);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    raise_os_error(err, target);
  }
}

fs::path unique_part_name(const fs::path& target) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return target.parent_path() / fmt::format("{}.{:016x}.part", target.filename().string(), rng());
}

bool PartLock::lock(const fs::path& path) {
  release();
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return errno != ENOENT;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Held by another writer's clean-up, which is about to remove it.
    const bool held = errno == EWOULDBLOCK;
    release();
    return !held;
  }
  struct stat mine {}, now {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &now) != 0 || mine.st_ino != now.st_ino ||
      mine.st_dev != now.st_dev) {
    release();
    return false;
  }
  return true;
}

void PartLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t remove_stale_parts(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 21 || !name.starts_with(prefix) || !name.ends_with(".part") ||
        !is_hex16(std::string_view(name).substr(prefix.size(), 16))) {
      continue;
    }
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, now {};
    // Unlocked: its writer is gone. The name is removed only while it still
    // names the file that was checked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(it->path().c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev &&
        ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace qorv::core
