// Temporary files written on POSIX calls, so every failure carries the
// system's own reason (a full disk is ENOSPC, not a stream's bad bit).
#include "qorv/core/writes/part_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/by_products.hpp"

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

// Writes `data` into the file at `path` (a link there is not followed).
// 0 or the errno of the failure.
int write_named_file(const fs::path& path, ByteView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, data);
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// 0 or the errno of flushing the file at `path` to disk.
int sync_file(const fs::path& path) {
  InputOpen opened = try_open_input(path, O_NOFOLLOW);
  if (!opened.fd) return opened.not_regular ? EINVAL : opened.err;
  const int fd = opened.fd.release();
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace {

int write_open_flags(WriteOpen how) {
  const int base = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  switch (how) {
    case WriteOpen::new_file: return base | O_CREAT | O_EXCL;
    case WriteOpen::replace: return base | O_CREAT | O_TRUNC;
    case WriteOpen::existing: return base | O_TRUNC;
  }
  return base;
}

}  // namespace

int open_for_writing(const fs::path& path, WriteOpen how, const fs::path& named, unsigned mode) {
  const int fd = ::open(path.c_str(), write_open_flags(how), static_cast<mode_t>(mode));
  if (fd < 0) raise_os_error(errno, named.empty() ? path : named);
  return fd;
}

int open_for_writing_at(int folder_fd, const std::string& name, WriteOpen how, const fs::path& named) {
  const int fd = ::openat(folder_fd, name.c_str(), write_open_flags(how), 0666);
  if (fd < 0) raise_os_error(errno, named);
  return fd;
}

int open_output_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, folder);
  return fd;
}

int make_folder_at(int folder_fd, const std::string& name, const fs::path& named) {
  if (::mkdirat(folder_fd, name.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, named);
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, named);
  return fd;
}

void make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) raise_os_error(ec.value(), folder);
}

fs::path make_temporary_folder(const std::string& stem) {
  std::string name = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) raise_os_error(errno, name);
  return name;
}

int reserve_space(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  return err == EOPNOTSUPP || err == EINVAL ? 0 : err;
}

void write_file(const fs::path& path, ByteView data) {
  if (const int err = write_named_file(path, data)) raise_os_error(err, path);
}

namespace {

// `path` as named: the part is made beside its output_target.
void write_through_part(const fs::path& path, ByteView data, bool remove_leftovers, ReadBy read_by) {
  PartFile part(path, {.remove_leftovers = remove_leftovers, .read_by = read_by});
  const fs::path& target = part.target();
  // commit() flushes the file to disk and reports a failed flush.
  if (const int err = write_named_file(part.path(), data)) {
    part.discard();
    raise_os_error(err, target);
  }
  part.commit();
}

}  // namespace

void write_file_atomically(const fs::path& path, ByteView data, ReadBy read_by) {
  check_file_name(path);
  const fs::path target = output_target(path);
  const WriterLock lock = lock_output_as(path, target);  // its refusals name the output as given
  write_through_part(path, data, true, read_by);
}

void write_file_atomically(const fs::path& path, ByteView data, const WriterLock& held, ReadBy read_by) {
  check_file_name(path);
  const fs::path target = output_target(path);
  write_through_part(path, data, held.file() == output_lock_file(target), read_by);
}

void make_link(const fs::path& file, const fs::path& link) {
  check_file_name(link);
  for (int attempt = 0;; ++attempt) {
    const fs::path part = unique_part_name(link);
    if (::symlink(file.c_str(), part.c_str()) != 0) {
      if (errno == EEXIST && attempt < 16) continue;
      raise_os_error(errno, link);
    }
    if (::rename(part.c_str(), link.c_str()) != 0) {
      const int err = errno;
      ::unlink(part.c_str());
      raise_os_error(err, link);
    }
    return;
  }
}

fs::path unique_part_name(const fs::path& target) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return target.parent_path() / fmt::format("{}.{:016x}.part", target.filename().string(), rng());
}

bool PartLock::lock(const fs::path& path) {
  switch (lock_.try_lock(path, false)) {
    case FileLock::Outcome::locked:
    case FileLock::Outcome::unsupported:
      return true;
    case FileLock::Outcome::busy:  // another writer's clean-up, about to remove it
    case FileLock::Outcome::gone:
      break;
  }
  lock_.release();
  return false;
}

PartFile::PartFile(const fs::path& target, const PartFileOptions& options)
    : named_(target), target_((check_file_name(target), output_target(target))), read_by_(options.read_by) {
  // The temporary file's name is handed to libraries that write by name,
  // which would take a "/vsi..." name for a virtual file system.
  check_local_output(target);
  check_local_output(target_);
  check_replaceable(target_, target_);
  // What a killed writer of this target left goes first; a writer still
  // running holds its file locked and keeps it.
  if (options.remove_leftovers) remove_stale_parts(target_);
  for (int attempt = 0;; ++attempt) {
    path_ = unique_part_name(target_);
    const int fd = without_interrupt([&] {
      const int made = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (made >= 0) undo_ = UndoOnInterrupt(MadeKind::file, path_);
      return made;
    });
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      raise_os_error(errno, target_);
    }
    ::close(fd);
    if (!options.lock || lock_.lock(path_)) return;
    ::unlink(path_.c_str());
    undo_.release();
    if (attempt >= 16) throw OSError("cannot keep a temporary file beside " + target_.string());
  }
}

PartFile::~PartFile() { discard(); }

namespace {

int rename_over(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

// Where the file system cannot rename without replacing, the name is
// tested first: only a writer outside the lock scheme can take it between.
int rename_new(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::lstat(to, &st) == 0) return EEXIST;
  return rename_over(from, to);
}

}  // namespace

void PartFile::commit() {
  // Listed while the old file is there to be read; removed only once the
  // new one has taken its place, so a failed commit leaves both as they were.
  const ReplacedSidecars sidecars(named_, read_by_);
  commit_by(rename_over);
  sidecars.remove();
}

void PartFile::commit_new() { commit_by(rename_new); }

void PartFile::commit_by(int (*move)(const char* from, const char* to)) {
  int err = sync_file(path_);
  if (err == 0) {
    err = without_interrupt([&] {
      const int moved = move(path_.c_str(), target_.c_str());
      if (moved == 0) undo_.release();
      return moved;
    });
  }
  if (err == EEXIST) {
    discard();
    throw FileExistsError(target_.string());
  }
  if (err != 0) {
    discard();
    raise_os_error(err, target_);
  }
  done_ = true;
  lock_.release();
  sync_folder(target_.parent_path());
}

void PartFile::discard() {
  if (done_) return;
  done_ = true;
  ::unlink(path_.c_str());
  undo_.release();
  lock_.release();
}

namespace {

// Unlocked: its writer is gone. The name is removed only while it still
// names the file that was checked; a lock file only while it is empty, as
// every lock is (one that holds data is somebody's file).
bool remove_if_unlocked(const fs::path& path, bool lock_file) {
  FileLock lock;
  try {
    return lock.try_lock(path, false) == FileLock::Outcome::locked && lock.names_held_file(path) &&
           (!lock_file || lock.holds_empty_file()) && ::unlink(path.c_str()) == 0;
  } catch (const OSError&) {
    return false;  // not a file, or not ours to open: left alone
  }
}

}  // namespace

std::size_t remove_stale_parts_in(const fs::path& folder,
                                  const std::function<bool(std::string_view target_name)>& is_ours) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A writer killed between renaming its file into place and letting go
    // leaves "<target>.lock": unlocked, it is nobody's.
    if (const auto owner = lock_file_owner(name)) {
      if (is_ours(*owner)) remove_if_unlocked(it->path(), true);
      continue;
    }
    const auto owner = part_file_owner(name);
    if (owner && is_ours(*owner) && remove_if_unlocked(it->path(), false)) ++removed;
  }
  return removed;
}

std::size_t remove_stale_parts(const fs::path& target) {
  const std::string name = target.filename().string();
  return remove_stale_parts_in(target.parent_path(), [&](std::string_view n) { return n == name; });
}

}  // namespace qorv::core
