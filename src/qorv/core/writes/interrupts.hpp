// What an ending signal takes away. Every writer registers each file and
// folder it makes, in the step that makes it, until it hands it over (a
// temporary file renamed into place, folders kept once their file landed).
// A program that installs InterruptCleanup first thing in main leaves every
// signal that would end it by its default action to one watcher thread:
// each one sent to the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGXCPU, the timer signals SIGALRM, SIGVTALRM and SIGPROF, SIGIO,
// SIGSTKFLT, SIGPWR, SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and the real-time signals) is blocked in every thread and taken by
// the watcher; SIGPIPE and SIGXFSZ, which the system sends to the one
// thread whose write failed (a closed pipe on standard output, the file
// size limit), are caught on that thread, handed to the watcher, and the
// thread stops there. A fault a thread meets itself (SIGSEGV at a bad
// address, abort()) still ends the process where it happened, with no
// clean-up. On any of the others the watcher stops every other thread
// where it is, removes what is registered at that moment (files first,
// then folders deepest first and only when empty) and the process dies of
// that signal by its default action, so its exit status still says how it
// ended. A signal the program was started ignoring (SIGHUP under nohup)
// stays ignored, and one that already had a handler keeps it. Nothing of
// the clean-up runs in a signal handler, so it may use any call.
#pragma once

#include <signal.h>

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
// Holds interrupt_mutex and marks the calling thread as inside a step, so a
// closed pipe met inside it does not stop the thread while the clean-up
// waits for the step.
class StepGuard {
 public:
  StepGuard();
  ~StepGuard();
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
};
}  // namespace detail

// Runs `step` with no interrupt clean-up in between: a step that makes a
// path and registers it, or renames a file into place and releases it, is
// seen by the clean-up either done or not begun. Keep `step` short (a few
// system calls): the clean-up waits for it.
template <typename Step>
decltype(auto) without_interrupt(Step&& step) {
  const detail::StepGuard guard;
  return step();
}

// The watcher of one program. Constructed before any other thread starts
// (threads inherit the blocked signals); the destructor puts back the
// handling of SIGPIPE and SIGXFSZ it found, stops and joins the watcher
// (which first takes a signal that came with the stop) and unblocks the
// signals, so one that came while the program was ending still ends it.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  struct sigaction before_[2] {};  // SIGPIPE's and SIGXFSZ's handling before
};

}  // namespace qorv::core
