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

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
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

// The signal that stops a thread where it is until the process ends.
int freeze_signal() { return SIGRTMIN + 4; }

std::atomic<int> frozen_threads{0};

void freeze_here(int) {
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
// still seen.
void watch(const std::atomic<bool>& stop) {
  const sigset_t set = interrupt_signals();
  const timespec tick{0, 200'000'000};
  while (!stop.load()) {
    siginfo_t info{};
    const int sig = ::sigtimedwait(&set, &info, &tick);
    if (sig < 0) continue;  // the tick, or another signal's handler ran
    if (info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kStopValue) return;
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

InterruptCleanup::InterruptCleanup() {
  struct sigaction freeze {};
  freeze.sa_handler = freeze_here;
  sigemptyset(&freeze.sa_mask);
  ::sigaction(freeze_signal(), &freeze, nullptr);
  const sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(stop_); });
}

InterruptCleanup::~InterruptCleanup() {
  stop_.store(true);
  sigval stop{};
  stop.sival_int = kStopValue;
  ::pthread_sigqueue(watcher_.native_handle(), SIGTERM, stop);
  watcher_.join();
  const sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qorv::core
