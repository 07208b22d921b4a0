// Locks held on named files for as long as a writer runs. The lock is the
// kernel's (flock): it goes with its process, so a writer that was killed
// never leaves a stale lock behind, and a file left unlocked is known to be
// nobody's. A name can be removed or replaced while someone waits for its
// lock, so a lock counts only while the name still names the locked file.
#pragma once

#include <filesystem>

#include "qorv/core/writes/interrupts.hpp"
#include <vector>
#include <string>

namespace qorv::core {

class FileLock {
 public:
  enum class Outcome {
    locked,       // held by this value
    busy,         // another holder has it
    gone,         // no file by that name, or the name now names another file
    unsupported,  // the file system has no locks; the file is open, unlocked
  };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Tries once, without waiting, to lock the file named `path` (never
  // through a link). With `create` a missing file is made first. OSError
  // naming `path` when it cannot be opened for another reason than its
  // absence, or, with `create`, when it cannot be made (a missing folder
  // on the way included).
  Outcome try_lock(const std::filesystem::path& path, bool create);
  // Whether this value holds a file open (locked, or where locks are unsupported).
  bool held() const { return fd_ >= 0; }
  // Whether `path` still names the file held here.
  bool names_held_file(const std::filesystem::path& path) const;
  // Whether the file held here is empty, as every lock file is: no writer
  // puts a byte into one, so a file that holds data is somebody's file.
  bool holds_empty_file() const;
  void release();

 private:
  int fd_ = -1;
};

// The lock one writer of a named output holds for its whole run, so that a
// second writer of the same output is refused at once instead of racing
// the first. The lock file is created when missing (with its folder); a
// file of that name that holds data is no lock and is never taken for one
// (OSError "<output>: cannot lock: <lock file> holds data, so it is no lock
// file; move it away or name another output"). It is removed by its holder
// when it lets go, while it is still empty, with the folders made for it that
// are empty by then: a writer that failed before its file landed leaves
// no folder behind, one that wrote keeps them.
class WriterLock {
 public:
  // Takes the lock on `file`; OSError `busy_message` when another writer
  // holds it, and only then. A lock file that cannot be made or opened is
  // the system's reason, "<output>: cannot lock: [Errno ...] ..." (`output`,
  // or the lock file when empty).
  WriterLock(const std::filesystem::path& file, const std::string& busy_message,
             const std::filesystem::path& output = {});
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Removes the lock file now (the lock itself is held until the value goes).
  void remove_file() const;

 private:
  void remove_made_folders() const;

  std::filesystem::path file_;
  std::vector<std::filesystem::path> made_folders_;  // deepest first
  FileLock lock_;
  // The lock file and the folders made for it, taken away by an interrupt.
  mutable UndoOnInterrupt undo_file_;
  mutable std::vector<UndoOnInterrupt> undo_folders_;
};

// The file (or folder) a writer of the output named `path` locks, fills
// beside and renames onto: absolute, with every link followed, also one
// whose target does not exist yet (real_path). So a write through a link
// keeps the link and replaces what it points to, and every name of one
// output takes one lock. OSError for a loop of links. The lock and the
// temporary file of every whole-file writer (lock_output, PartFile) are
// placed by it.
std::filesystem::path output_target(const std::filesystem::path& path);

// `beside` (the output_target of `given`, or a name that begins with it: its
// lock or part file) spelled as `given` and the links it names spell it, so
// a line about it names no path the user did not give; `beside` itself when
// no such spelling reaches it.
std::filesystem::path spelled_beside(const std::filesystem::path& given, const std::filesystem::path& beside);

// The lock file of output `target` (an output_target): "<target>.lock"
// beside a file, and ".writer.lock" inside a folder that is written as a
// whole.
std::filesystem::path output_lock_file(const std::filesystem::path& target, bool folder = false);

// The writer lock of the output named `target`, taken on the lock file of
// its output_target; its busy message names that output and the lock.
WriterLock lock_output(const std::filesystem::path& target, bool folder = false);
// The lock lock_output(target, folder) would take, judged now without
// taking it and without making anything: OSError in lock_output's words
// when it would be refused (the lock's name a link, a folder or another
// entry that is no file, a file that holds data, a lock another run
// holds), so a writer of several files refuses before its first one
// what would stop it at a later one.
void check_lockable(const std::filesystem::path& target, bool folder = false);
// The same lock for a caller that resolved `target` once already
// (`output` is its output_target): the lock is the one of that file even if
// a link named `target` changes meanwhile, and its lines name `target`.
WriterLock lock_output_as(const std::filesystem::path& target, const std::filesystem::path& output,
                          bool folder = false);

}  // namespace qorv::core
