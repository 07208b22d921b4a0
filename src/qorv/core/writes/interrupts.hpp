// What an interrupt takes away. Every writer registers each file and folder
// it makes, in the step that makes it, until it hands it over (a temporary
// file renamed into place, folders kept once their file landed). A program
// that installs InterruptCleanup first thing in main blocks SIGINT, SIGTERM
// and SIGHUP in every thread and leaves them to one watcher thread: on one
// of them the watcher stops every other thread where it is, removes what is
// registered at that moment (files first, then folders deepest first and
// only when empty) and the process
// dies of that signal by its default action, so its exit status still says
// it was interrupted. Nothing of this runs in a signal handler, so clean-up
// may use any call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qorv::core {

enum class MadeKind {
  file,    // removed
  folder,  // removed when empty, after every file
};

// One path this run made, taken away by an interrupt until released (or
// until the value goes). A file that existed at registration is removed
// only while its name still names that same file.
class UndoOnInterrupt {
 public:
  UndoOnInterrupt() = default;
  UndoOnInterrupt(MadeKind kind, const std::filesystem::path& path, bool same_file_only = false);
  UndoOnInterrupt(UndoOnInterrupt&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  UndoOnInterrupt& operator=(UndoOnInterrupt&& other) noexcept;
  UndoOnInterrupt(const UndoOnInterrupt&) = delete;
  UndoOnInterrupt& operator=(const UndoOnInterrupt&) = delete;
  ~UndoOnInterrupt() { release(); }

  // The path is the run's to keep now (or gone already): no interrupt
  // touches it.
  void release();
  bool registered() const { return id_ != 0; }

 private:
  std::uint64_t id_ = 0;
};

namespace detail {
std::recursive_mutex& interrupt_mutex();
}

// Runs `step` with no interrupt clean-up in between: a step that makes a
// path and registers it, or renames a file into place and releases it, is
// seen by the clean-up either done or not begun. Keep `step` short (a few
// system calls): the clean-up waits for it.
template <typename Step>
decltype(auto) without_interrupt(Step&& step) {
  std::lock_guard guard(detail::interrupt_mutex());
  return step();
}

// The watcher of one program. Constructed before any other thread starts
// (threads inherit the blocked signals); the destructor stops and joins the
// watcher and unblocks the signals, so one that came while the program was
// ending still ends it.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace qorv::core
