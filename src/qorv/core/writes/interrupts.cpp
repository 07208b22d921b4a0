// The registry of what the run made and the watcher that empties it on an
// interrupt.
#include "qorv/core/writes/interrupts.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

struct Made {
  MadeKind kind;
  std::string path;
  bool same_file_only = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::map<std::uint64_t, Made>& registry() {
  static std::map<std::uint64_t, Made> r;
  return r;
}

std::uint64_t next_id = 1;

// Sent by the destructor to the watcher alone, so it knows the signal for
// its own stop rather than an interrupt.
constexpr int kStopValue = 0x51c0;

// A signal the program was started ignoring (SIGHUP under nohup, SIGPIPE
// from a parent that ignores it) stays ignored: it ends no run. One that
// already has a handler (a sanitizer's, a library's loaded first) is that
// handler's.
bool takes_default(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

// The signal that stops a thread where it is until the process ends.
int freeze_signal() { return SIGRTMIN + 4; }

// Every signal whose default action ends the process, sent to it (by a
// user, a supervisor, a timer, the system) rather than met by one thread's
// write: the watcher takes each. SIGKILL and SIGSTOP cannot be taken. A
// fault a thread meets itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL) finds its
// signal blocked, so the kernel ends the process there by the default
// action, as before; abort() unblocks its own SIGABRT, likewise. The
// freeze signal is caught instead (freeze_here), so it can stop threads.
std::vector<int> ending_signals() {
  std::vector<int> out{SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
                       SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO, SIGSYS};
#ifdef SIGSTKFLT
  out.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  out.push_back(SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (sig != freeze_signal()) out.push_back(sig);
  }
  return out;
}

// Filled by the constructor, before the watcher starts.
sigset_t watched_interrupts;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals()) {
    if (takes_default(sig)) sigaddset(&set, sig);
  }
  return set;
}

// The signals the kernel sends to the thread whose write failed (a closed
// pipe, the file size limit): a blocked one would stay pending on that
// thread, never reaching the watcher, so these are caught where they land
// and handed on to the watcher.
constexpr int kHandedOn[] = {SIGPIPE, SIGXFSZ};

// The interrupts and the handed-on signals the watcher takes, the freeze
// signal among them (one sent from outside is handed on). SIGTERM is
// always among them: the destructor's stop comes by it.
sigset_t every_watched_signal() {
  sigset_t set = watched_interrupts;
  for (const int sig : kHandedOn) sigaddset(&set, sig);
  sigaddset(&set, freeze_signal());
  sigaddset(&set, SIGTERM);
  return set;
}

// The watcher's thread id while it watches, 0 before and after.
std::atomic<pid_t> watcher_tid{0};

// This thread is inside a without_interrupt step: the depth, and the owner.
std::atomic<pid_t> step_owner{0};
int step_depth = 0;

void die_by_default(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // blocked while this handler runs: it ends the process on return
}

// Runs on the thread that met the signal: hands it to the watcher and stops
// there, so the thread writes nothing more (no error line about the closed
// pipe) while the clean-up runs. A thread inside a step goes on, for the
// clean-up waits for the step to end. Uses only async-signal-safe calls.
void hand_on_to_watcher(int sig) {
  const int saved_errno = errno;
  const pid_t watcher = watcher_tid.load();
  if (watcher == 0 || ::tgkill(::getpid(), watcher, sig) != 0) {
    die_by_default(sig);  // no watcher (the program is ending): as before it was installed
  } else if (step_owner.load() != ::gettid()) {
    for (;;) ::pause();
  }
  errno = saved_errno;
}

bool still_the_same_file(const Made& m) {
  struct stat st {};
  return ::lstat(m.path.c_str(), &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino;
}

// Files first, so the folders they sit in are empty when their turn comes;
// deeper folders before the ones holding them.
void remove_what_was_made() {
  std::vector<const Made*> folders;
  for (const auto& [id, m] : registry()) {
    if (m.kind == MadeKind::folder) {
      folders.push_back(&m);
    } else if (!m.same_file_only || still_the_same_file(m)) {
      ::unlink(m.path.c_str());
    }
  }
  std::sort(folders.begin(), folders.end(), [](const Made* a, const Made* b) { return a->path.size() > b->path.size(); });
  for (const Made* f : folders) ::rmdir(f->path.c_str());
}

std::atomic<int> frozen_threads{0};

// The watcher's own stop of this thread, or the same signal sent from
// outside, which ends the run as any other: handed on.
void freeze_here(int sig, siginfo_t* info, void*) {
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) {
    hand_on_to_watcher(sig);
    return;
  }
  frozen_threads.fetch_add(1);
  for (;;) ::pause();
}

// Stops every other thread of the process, so none makes or reopens a file
// (a library writing the temporary file by name) after the clean-up looked.
// Threads that block the signal are waited for at most 200 ms.
void freeze_other_threads() {
  std::vector<pid_t> sent;
  const pid_t self = ::gettid();
  for (int round = 0; round < 4; ++round) {  // threads started meanwhile too
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
      if (tid <= 0 || tid == self || std::find(sent.begin(), sent.end(), tid) != sent.end()) continue;
      if (::tgkill(::getpid(), tid, freeze_signal()) == 0) sent.push_back(tid);
      found = true;
    }
    if (!found) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (frozen_threads.load() < static_cast<int>(sent.size()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

[[noreturn]] void clean_up_and_die(int sig) {
  // Held until the process ends: no writer makes or renames anything after
  // the clean-up has looked, and none is half-way through a step now.
  detail::interrupt_mutex().lock();
  freeze_other_threads();
  remove_what_was_made();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // pending on this thread until unblocked below
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

// Each wait is bounded, so a stop whose signal could not be queued is
// still seen; a signal that came with the stop still ends the run.
void watch(const std::atomic<bool>& stop) {
  watcher_tid.store(::gettid());
  const sigset_t set = every_watched_signal();
  const timespec tick{0, 200'000'000};
  const timespec now{0, 0};
  bool stopping = false;
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigtimedwait(&set, &info, stopping ? &now : &tick);
    if (sig < 0) {
      if (stopping || stop.load()) {
        if (stopping) return;
        stopping = true;
      }
      continue;  // the tick, or another signal's handler ran
    }
    if (info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kStopValue) {
      stopping = true;
      continue;
    }
    if (sig == SIGTERM && !sigismember(&watched_interrupts, SIGTERM)) continue;  // ignored since the start
    clean_up_and_die(sig);
  }
}

}  // namespace

namespace detail {

std::recursive_mutex& interrupt_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace detail

UndoOnInterrupt::UndoOnInterrupt(MadeKind kind, const fs::path& path, bool same_file_only) {
  Made m{kind, fs::absolute(path).string(), same_file_only};
  if (same_file_only) {
    struct stat st {};
    if (::lstat(m.path.c_str(), &st) != 0) return;  // nothing there to take away
    m.dev = st.st_dev;
    m.ino = st.st_ino;
  }
  std::lock_guard guard(detail::interrupt_mutex());
  id_ = next_id++;
  registry().emplace(id_, std::move(m));
}

UndoOnInterrupt& UndoOnInterrupt::operator=(UndoOnInterrupt&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void UndoOnInterrupt::release() {
  if (id_ == 0) return;
  std::lock_guard guard(detail::interrupt_mutex());
  registry().erase(id_);
  id_ = 0;
}

namespace detail {

StepGuard::StepGuard() {
  interrupt_mutex().lock();
  if (step_depth++ == 0) step_owner.store(::gettid());
}

StepGuard::~StepGuard() {
  if (--step_depth == 0) step_owner.store(0);
  interrupt_mutex().unlock();
}

}  // namespace detail

InterruptCleanup::InterruptCleanup() {
  struct sigaction freeze {};
  freeze.sa_sigaction = freeze_here;
  // Taken again inside itself: a thread that handed on one from outside
  // still stops when the watcher's comes.
  freeze.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&freeze.sa_mask);
  ::sigaction(freeze_signal(), &freeze, nullptr);
  // The watcher starts with every watched signal blocked; then this thread
  // (and every thread it starts) takes the handed-on ones back.
  watched_interrupts = interrupt_signals();
  bool handed_on_default[std::size(kHandedOn)];
  for (std::size_t i = 0; i < std::size(kHandedOn); ++i) handed_on_default[i] = takes_default(kHandedOn[i]);
  const sigset_t all = every_watched_signal();
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  watcher_ = std::thread([this] { watch(stop_); });
  while (watcher_tid.load() == 0) std::this_thread::yield();
  struct sigaction hand_on {};
  hand_on.sa_handler = hand_on_to_watcher;
  sigemptyset(&hand_on.sa_mask);
  sigset_t handed_on;
  sigemptyset(&handed_on);
  for (std::size_t i = 0; i < std::size(kHandedOn); ++i) {
    ::sigaction(kHandedOn[i], handed_on_default[i] ? &hand_on : nullptr, &before_[i]);
    sigaddset(&handed_on, kHandedOn[i]);
  }
  sigaddset(&handed_on, freeze_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &handed_on, nullptr);
}

InterruptCleanup::~InterruptCleanup() {
  for (std::size_t i = 0; i < std::size(kHandedOn); ++i) ::sigaction(kHandedOn[i], &before_[i], nullptr);
  stop_.store(true);
  sigval stop{};
  stop.sival_int = kStopValue;
  ::pthread_sigqueue(watcher_.native_handle(), SIGTERM, stop);
  watcher_.join();
  watcher_tid.store(0);
  sigset_t set = watched_interrupts;
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qorv::core
