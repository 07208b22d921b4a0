#include "qorv/core/writes/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/writes/by_products.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::Outcome FileLock::try_lock(const fs::path& path, bool create) {
  release();
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && !create) return Outcome::gone;
    // O_NOFOLLOW answers a link by that name with ELOOP, whatever the link
    // leads to: the reason is that the name is a link, not a loop.
    std::error_code ec;
    if (err == ELOOP && fs::is_symlink(fs::symlink_status(path, ec))) {
      throw OSError(fmt::format("the lock file {} is a link, and a lock must be a file of its own; remove the link",
                                path.string()));
    }
    raise_os_error(err, path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OSError(fmt::format("{} is not a regular file", path.string()));
  }
  Outcome outcome = Outcome::locked;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return Outcome::busy;
    }
    outcome = Outcome::unsupported;
  }
  fd_ = fd;
  // Its holder may have removed the file before letting go: a lock on a
  // file no longer named guards nothing.
  if (!names_held_file(path)) {
    release();
    return Outcome::gone;
  }
  return outcome;
}

bool FileLock::names_held_file(const fs::path& path) const {
  struct stat held {}, named {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool FileLock::holds_empty_file() const {
  struct stat held {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0;
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// `given` spelled through the links it names, as their own texts spell
// them, so that the file a write through a link replaces is named in words
// the user or the link gave: "link.nc" -> "real.nc" for a link in the same
// folder. The absolute target when a link in a folder on the way, or one
// that leads too far, makes that spelling name another place.
fs::path spelled_target(const fs::path& given, const fs::path& target) {
  constexpr int kMaxLinks = 40;
  fs::path p = given;
  std::error_code ec;
  for (int hop = 0; hop < kMaxLinks && fs::is_symlink(fs::symlink_status(p, ec)); ++hop) {
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return target;
    p = to.is_absolute() || p.parent_path().empty() ? to : p.parent_path() / to;
  }
  return normal_path(p) == target ? p : target;
}

}  // namespace

fs::path spelled_beside(const fs::path& given, const fs::path& beside) {
  fs::path target;
  try {
    target = output_target(given);
  } catch (const std::exception&) {
    return beside;  // a loop of links: no spelling reaches it
  }
  const std::string t = target.string(), b = beside.string();
  if (!b.starts_with(t)) return beside;
  return fs::path(spelled_target(given, target).string() + b.substr(t.size()));
}

namespace {

// The lock file is named by the output; the system's reason is said
// without it, so the line names the output once, and a reason that names
// the lock names it as the output is spelled.
[[noreturn]] void raise_cannot_lock(const OSError& e, const fs::path& file, const fs::path& output) {
  std::string reason = os_reason_without(e.message(), file);
  const std::string shown = spelled_beside(output, file).string();
  for (std::size_t at = reason.find(file.string()); at != std::string::npos;
       at = reason.find(file.string(), at + shown.size())) {
    reason.replace(at, file.string().size(), shown);
  }
  e.raise_with(about_path(output, "cannot lock: " + reason));
  throw;  // not reached: raise_with throws, but through a virtual call
}

// Opens and locks `file`, making it when missing. A system error (a folder
// that takes no new file, a lock name taken by a folder) is no other
// writer's doing: it is raised as what it is, naming the output.
// What it makes is registered in the same step (interrupts.hpp).
FileLock::Outcome lock_or_explain(FileLock& lock, const fs::path& file, const fs::path& output,
                                  std::vector<fs::path>& made, UndoOnInterrupt& undo_file,
                                  std::vector<UndoOnInterrupt>& undo_folders) {
  try {
    if (file.has_parent_path()) {
      std::error_code ec;
      without_interrupt([&] {
        const std::size_t before = made.size();
        for (fs::path p = file.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
             p = p.parent_path()) {
          made.push_back(p);
          if (p == p.parent_path()) break;
        }
        fs::create_directories(file.parent_path(), ec);
        for (std::size_t i = before; i < made.size(); ++i) undo_folders.emplace_back(MadeKind::folder, made[i]);
      });
      if (ec) raise_os_error(ec.value(), file.parent_path());
    }
    return without_interrupt([&] {
      const FileLock::Outcome outcome = lock.try_lock(file, true);
      // A file that holds data is no lock (refused by the caller): an
      // interrupt never takes it away.
      if (outcome == FileLock::Outcome::locked && lock.holds_empty_file()) {
        undo_file = UndoOnInterrupt(MadeKind::file, file, true);
      }
      return outcome;
    });
  } catch (const OSError& e) {
    raise_cannot_lock(e, file, output);
  }
}

std::string holds_data_line(const fs::path& named, const fs::path& file) {
  return fmt::format("{}: cannot lock: {} holds data, so it is no lock file; move it away or name another output",
                     named.string(), file.string());
}

std::string busy_line(const fs::path& target, const fs::path& file) {
  return fmt::format("{}: another run is writing it (it holds the lock {}); wait for it to end or choose another "
                     "output",
                     target.string(), spelled_beside(target, file).string());
}

}  // namespace

WriterLock::WriterLock(const fs::path& file, const std::string& busy_message, const fs::path& output) : file_(file) {
  const fs::path& named = output.empty() ? file_ : output;
  // A writer that finishes removes the file while it still holds the lock,
  // so the file is opened afresh until the lock sits on the one named.
  constexpr int kAttempts = 8;
  try {
    for (int attempt = 1;; ++attempt) {
      switch (lock_or_explain(lock_, file_, named, made_folders_, undo_file_, undo_folders_)) {
        case FileLock::Outcome::locked:
          if (!lock_.holds_empty_file()) {
            undo_file_.release();
            lock_.release();
            throw OSError(holds_data_line(named, file_));
          }
          return;
        case FileLock::Outcome::busy:
          throw OSError(busy_message);
        case FileLock::Outcome::unsupported:
          throw OSError(about_path(named, "cannot lock: the file system has no file locks"));
        case FileLock::Outcome::gone:
          if (attempt >= kAttempts) throw OSError(busy_message);
          break;
      }
    }
  } catch (...) {
    remove_made_folders();
    throw;
  }
}

WriterLock::~WriterLock() {
  remove_file();
  remove_made_folders();
}

void WriterLock::remove_made_folders() const {
  // Only empty folders go: one that holds the written file (or another
  // writer's lock) stays, so this undoes exactly a write that never came.
  // A folder on the way that was never made (its parent could not take
  // it) is passed over: the ones above it were made all the same.
  std::error_code ec;
  for (const fs::path& d : made_folders_) {
    fs::remove(d, ec);
    if (fs::exists(fs::symlink_status(d, ec))) break;
  }
  for (UndoOnInterrupt& u : undo_folders_) u.release();
}

void WriterLock::remove_file() const {
  // Only while the name is still ours: once removed, another writer may
  // have made a new lock file of that name.
  if (lock_.names_held_file(file_) && lock_.holds_empty_file()) ::unlink(file_.c_str());
  undo_file_.release();
}

fs::path output_target(const fs::path& path) { return real_path(path); }

fs::path output_lock_file(const fs::path& target, bool folder) {
  if (folder) return target / kFolderLockName;
  fs::path file = target;
  file += ".lock";
  return file;
}

WriterLock lock_output(const fs::path& target, bool folder) {
  if (!folder) check_file_name(target);
  return lock_output_as(target, output_target(target), folder);
}

WriterLock lock_output_as(const fs::path& target, const fs::path& output, bool folder) {
  const fs::path file = output_lock_file(output, folder);
  // Led by the output as given; the lock is named beside the file a link
  // leads to, in the link's own words.
  return WriterLock(file, busy_line(target, file), target);
}

void check_lockable(const fs::path& target, bool folder) {
  if (!folder) check_file_name(target);
  const fs::path file = output_lock_file(output_target(target), folder);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (!fs::exists(st)) return;  // made when it is taken
  FileLock probe;
  FileLock::Outcome outcome = FileLock::Outcome::gone;
  try {
    // Taken without creating it, so a check leaves nothing; a folder is
    // what the creating open would meet.
    if (fs::is_directory(st)) raise_os_error(EISDIR, file);
    outcome = probe.try_lock(file, false);
  } catch (const OSError& e) {
    raise_cannot_lock(e, file, target);
  }
  switch (outcome) {
    case FileLock::Outcome::busy:
      throw OSError(busy_line(target, file));
    case FileLock::Outcome::unsupported:
      throw OSError(about_path(target, "cannot lock: the file system has no file locks"));
    case FileLock::Outcome::locked:
      if (!probe.holds_empty_file()) throw OSError(holds_data_line(target, file));
      break;
    case FileLock::Outcome::gone:
      break;
  }
}

}  // namespace qorv::core
