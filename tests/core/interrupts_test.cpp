// What an interrupt takes away (interrupts.hpp), and the folders a writer
// makes when a deeper level cannot be made (created_folders.hpp).
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "support/test_helpers.hpp"

namespace qorv::core {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process that installed the clean-up and then
// meets its ending signal by `end`; the signal the child died of (0 when it
// exited), the wait bounded by 30 s. No core file is written for the
// signals whose default action dumps one.
int die_in_child(const std::function<void()>& body, const std::function<void()>& end) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const InterruptCleanup interrupts;
    body();
    end();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(3);
  }
  const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(30));
  if (!ended) {
    ADD_FAILURE() << "the child did not end";
    return -1;
  }
  const int raw = *ended;
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

// A write to a pipe whose reading end is closed, as standard output is
// under "| head -1".
void write_to_a_closed_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(4);
  ::close(fds[0]);
  (void)!::write(fds[1], "line\n", 5);
}

// How a run meets its ending signal: sent to the process by someone, or
// met by a write of one of its threads (then the kernel sends it to that
// thread alone). After the write the thread must stop where it is: "after"
// is made if it went on.
struct Ending {
  std::string name;
  int sig;
  std::function<void(const fs::path&)> meet;
};

// Every signal whose default action ends a process (bar SIGKILL and
// SIGSTOP, which no process can take).
std::vector<int> every_ending_signal() {
  std::vector<int> out{SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
                       SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,   SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
                       SIGSTKFLT, SIGPWR, SIGPIPE, SIGXFSZ};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  return std::string("SIG") + ::sigabbrev_np(sig);
}

std::vector<Ending> every_ending() {
  std::vector<Ending> out;
  for (const int sig : every_ending_signal()) {
    out.push_back({"sent " + signal_name(sig), sig, [sig](const fs::path&) { ::kill(::getpid(), sig); }});
  }
  // Sent by the timers a run may meet: the wall clock's and the processor
  // time's.
  out.push_back({"alarm()", SIGALRM, [](const fs::path&) { ::alarm(1); }});
  out.push_back({"a processor-time timer", SIGPROF, [](const fs::path&) {
                   const itimerval every_ms{{0, 1000}, {0, 1000}};
                   ::setitimer(ITIMER_PROF, &every_ms, nullptr);
                   for (volatile std::uint64_t spin = 0;; spin = spin + 1) {
                   }
                 }});
  const auto then_after = [](const fs::path& d) { std::ofstream(d / "kept" / "after") << "went on"; };
  out.push_back({"a closed pipe on the main thread", SIGPIPE, [then_after](const fs::path& d) {
                   write_to_a_closed_pipe();
                   then_after(d);
                 }});
  out.push_back({"a closed pipe on a worker thread", SIGPIPE, [then_after](const fs::path& d) {
                   std::thread([&] {
                     write_to_a_closed_pipe();
                     then_after(d);
                   }).join();
                 }});
  out.push_back({"the file size limit on a worker thread", SIGXFSZ, [then_after](const fs::path& d) {
                   const rlimit limit{4096, 4096};
                   ::setrlimit(RLIMIT_FSIZE, &limit);
                   auto* part = new PartFile(d / "kept" / "big.bin");
                   std::thread([&] {
                     std::ofstream(part->path(), std::ios::binary) << std::string(100'000, 'x') << std::flush;
                     then_after(d);
                   }).join();
                 }});
  return out;
}

// Each ending removes what the writers of the run made and hold (a folder
// made for an output, a temporary file, a lock file, a file written into a
// made folder), keeps what was handed over or replaced by someone else, and
// the run still dies of the signal.
TEST(Interrupts, EveryEndingSignalTakesAwayWhatTheRunMadeAndStillEndsIt) {
  for (const Ending& ending : every_ending()) {
    SCOPED_TRACE(ending.name);
    test::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "kept");
    const int died = die_in_child(
        [&] {
          auto* folders = new CreatedFolders(d / "new" / "deeper");
          folders->wrote(d / "new" / "deeper" / "frame.tif");
          std::ofstream(d / "new" / "deeper" / "frame.tif") << "whole";
          new PartFile(d / "kept" / "o.qorv");
          new WriterLock(lock_output(d / "locked" / "o.nc"));
          // Handed over: a file renamed into place, a made folder kept.
          PartFile done(d / "kept" / "done.txt");
          done.commit();
          CreatedFolders(d / "made_and_kept").keep();
          // A lock file someone else replaced meanwhile is not ours to remove.
          auto* replaced = new WriterLock(lock_output(d / "kept" / "r.txt"));
          fs::remove(replaced->file());
          std::ofstream(replaced->file()) << "another's";
        },
        [&] { ending.meet(d); });
    EXPECT_EQ(died, ending.sig);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(d)) left.push_back(e.path().lexically_relative(d).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/done.txt", "kept/r.txt.lock", "made_and_kept"}));
  }
}

// A fault a thread meets itself (a write to no memory, abort()) ends the
// program there by its default action, as it did without the clean-up: no
// hang, and nothing of the clean-up runs in a process in an unknown state.
TEST(Interrupts, AFaultOfTheRunItselfStillEndsItWhereItHappened) {
  const std::vector<std::pair<int, std::function<void()>>> faults = {
      {SIGSEGV, [] {
         std::thread([] {
           static volatile std::uintptr_t no_memory = 8;
           *reinterpret_cast<volatile int*>(no_memory) = 1;
         }).join();
       }},
      {SIGABRT, [] { std::thread([] { std::abort(); }).join(); }},
  };
  for (const auto& [sig, fault] : faults) {
    SCOPED_TRACE(signal_name(sig));
    test::TempDir dir;
    const int died = die_in_child([&] { new PartFile(dir / "o.qorv"); }, fault);
    EXPECT_EQ(died, sig);
  }
}

// Once the clean-up is gone, a closed pipe ends the program as it did
// before the clean-up was installed.
TEST(Interrupts, AClosedPipeAfterTheCleanUpEndsTheProgramAsBefore) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    { const InterruptCleanup interrupts; }
    write_to_a_closed_pipe();
    ::_exit(3);
  }
  const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGPIPE) << *ended;
}

// A signal the program was started ignoring ends no run: SIGHUP under
// nohup, SIGPIPE from a parent that ignores it, where a write to a closed
// pipe fails with EPIPE as it did, and a real-time one; and a signal that
// had a handler before the clean-up was installed still reaches it.
TEST(Interrupts, ASignalIgnoredFromTheStartStaysIgnored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGRTMIN, SIG_IGN);
    // A handler set up before keeps its signal, too.
    static std::atomic<int> alarms{0};
    ::signal(SIGALRM, [](int) { alarms.fetch_add(1); });
    const InterruptCleanup interrupts;
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGPIPE);
    ::kill(::getpid(), SIGRTMIN);
    ::kill(::getpid(), SIGALRM);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(4);
    ::close(fds[0]);
    const bool epipe = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watcher's tick passed
    ::_exit(!epipe ? 5 : alarms.load() != 1 ? 6 : 0);
  }
  const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
}

// A writer that makes two levels of folders and cannot make the second (a
// name longer than the file system takes) leaves neither, through every
// writer that makes folders: the folder helper, the writer lock and the
// whole-file write.
TEST(Interrupts, AFailedSecondLevelFolderLeavesNothing) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const std::string long_name(300, 'n');
  const std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"CreatedFolders", [&] { CreatedFolders f(d / "new" / long_name); }},
      {"CreatedFolders for a file", [&] { CreatedFolders f(d / "new" / long_name, d / "new" / long_name / "o.nc"); }},
      {"lock_output", [&] { const WriterLock l = lock_output(d / "new" / long_name / "o.nc"); }},
      {"folder lock", [&] { const WriterLock l = lock_output(d / "new" / "mid" / long_name, true); }},
      {"write_file_atomically", [&] { write_file_atomically(d / "new" / long_name / "o.txt", as_bytes("x")); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    EXPECT_THROW(write(), OSError);
    EXPECT_TRUE(fs::is_empty(d)) << fs::directory_iterator(d)->path();
    fs::remove_all(d / "new");
  }
}

}  // namespace
}  // namespace qorv::core
