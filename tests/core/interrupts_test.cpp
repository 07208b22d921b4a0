// What an interrupt takes away (interrupts.hpp), and the folders a writer
// makes when a deeper level cannot be made (created_folders.hpp).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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
// sends itself `sig`; the signal the child died of (0 when it exited), the
// wait bounded by 30 s.
int die_in_child(int sig, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const InterruptCleanup interrupts;
    body();
    ::kill(::getpid(), sig);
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

// Each signal removes what the writers of the run made and hold (a folder
// made for an output, a temporary file, a lock file, a file written into a
// made folder), keeps what was handed over or replaced by someone else, and
// the run still dies of the signal.
TEST(Interrupts, TheSignalTakesAwayWhatTheRunMadeAndStillEndsIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    test::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "kept");
    const int died = die_in_child(sig, [&] {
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
    });
    EXPECT_EQ(died, sig);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(d)) left.push_back(e.path().lexically_relative(d).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/done.txt", "kept/r.txt.lock", "made_and_kept"}));
  }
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
