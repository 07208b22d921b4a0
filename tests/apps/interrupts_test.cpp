// SIGINT, SIGTERM, SIGQUIT and a closed standard output (SIGPIPE) at seeded
// points of every writer the program runs: what the interrupted run leaves
// is either nothing or the whole output (the staging folder of an encoding
// holds only finished chunks), no lock or temporary file anywhere, the
// program dies of the signal, and the rerun writes what a run never
// interrupted writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "qorv/format/zip_archive.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace qorv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::CliRun;
using test::run_qorv;

// How a started program ended: the signal it died of, or its exit status.
struct Ending {
  int signal = 0;
  int status = -1;
};

// Starts `qorv <args>` with its output in `dir`; once `trigger` appears in
// its standard output (at once when empty), waits `delay` and sends `sig`
// (none when 0). SIGPIPE is not sent but met as "| head" makes a program
// meet it: standard output is a pipe, drained into run.out, whose reading
// end is closed then. No core file is written for SIGQUIT. Every wait is
// bounded: a program that does not end within 60 s is killed and the test
// fails.
Ending run_and_interrupt(const fs::path& dir, const std::vector<std::string>& args, int sig,
                         std::chrono::microseconds delay, const std::string& trigger = {}) {
  const fs::path out = dir / "run.out", err = dir / "run.err";
  int pipe_fds[2] = {-1, -1};
  if (sig == SIGPIPE && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (pipe_fds[1] >= 0 ? ::dup2(pipe_fds[1], STDOUT_FILENO) < 0 : !std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
    if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(QORV_CLI)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QORV_CLI, argv.data());
    ::_exit(127);
  }
  int& reading = pipe_fds[0];
  if (reading >= 0) {
    ::close(pipe_fds[1]);
    ::fcntl(reading, F_SETFL, O_NONBLOCK);
    std::ofstream(out, std::ios::trunc).flush();
  }
  const auto drain = [&] {
    if (reading < 0) return;
    std::ofstream to(out, std::ios::app | std::ios::binary);
    char buf[4096];
    for (ssize_t n; (n = ::read(reading, buf, sizeof buf)) > 0;) to.write(buf, n);
  };
  const auto close_reading = [&] {
    if (reading >= 0) ::close(reading);
    reading = -1;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int raw = 0;
  bool done = false;
  auto poll = [&](auto pause) {
    drain();
    done = ::waitpid(pid, &raw, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(pause);
  };
  using std::chrono::microseconds;
  if (sig != 0 && !trigger.empty()) {
    while (!done && Clock::now() < deadline && test::read_text(out).find(trigger) == std::string::npos) {
      poll(microseconds(200));
    }
  }
  const auto fire = Clock::now() + delay;
  while (sig != 0 && !done && Clock::now() < fire) poll(microseconds(50));
  if (sig == SIGPIPE) {
    close_reading();
  } else if (sig != 0 && !done) {
    ::kill(pid, sig);
  }
  while (!done && Clock::now() < deadline) poll(microseconds(500));
  close_reading();
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    ADD_FAILURE() << "qorv did not end within 60 s";
    return {};
  }
  if (WIFSIGNALED(raw)) return {WTERMSIG(raw), -1};
  return {0, WEXITSTATUS(raw)};
}

// What a file holds, short enough to print: a container by its entries
// (name, size and checksum; the entries' time stamps say when, not what),
// any other file by its size and hash.
std::string digest(const fs::path& file) {
  const std::string bytes = test::read_text(file);
  if (bytes.starts_with("PK")) {
    try {
      std::string out;
      // The reader outlives the loop: entries() is its own list.
      const format::ZipReader reader = format::ZipReader::open(file);
      for (const auto& e : reader.entries()) {
        out += fmt::format("{}:{}:{:08x} ", e.name, e.size, e.crc32);
      }
      return out;
    } catch (const std::exception& e) {
      return std::string("not a whole archive: ") + e.what();
    }
  }
  return fmt::format("{} bytes, hash {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
}

// Every path under `root` (relative) with the digest of each file.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  if (!fs::is_directory(root)) return {{".", digest(root)}};
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    out[rel] = e.is_regular_file() ? digest(e.path()) : std::string("<folder>");
  }
  return out;
}

bool is_leftover(const std::string& name) {
  return name.ends_with(".part") || name.ends_with(".lock") || name.find(".part.") != std::string::npos;
}

// A writer, the output it makes, and how it is made ready again.
struct Writer {
  std::string name;
  std::vector<std::string> args;
  std::string output;                            // relative to the work folder
  std::function<void(const fs::path&)> reset;    // before each run
  std::string trigger{};                         // stdout line the points count from
  bool keeps_staging = false;                    // an encoding: "<output>.parts" may stay
};

bool under(const fs::path& rel, const fs::path& folder) {
  const fs::path inside = rel.lexically_relative(folder);
  return !inside.empty() && !inside.string().starts_with("..");
}

// Runs `w` uninterrupted once (the reference), then interrupted at seeded
// points by each signal, each time checking what is left and the rerun.
// SIGINT, SIGTERM, SIGQUIT and SIGPIPE as a closed standard output.
const std::vector<int> kCommonSignals = {SIGINT, SIGTERM, SIGQUIT, SIGPIPE};

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  return std::string("SIG") + ::sigabbrev_np(sig);
}

void interrupt_at_seeded_points(const fs::path& dir, const Writer& w, unsigned seed, int points,
                                const std::vector<int>& signals = kCommonSignals) {
  SCOPED_TRACE(w.name);
  const fs::path output = dir / w.output;
  const fs::path staging = fs::path(output) += ".parts";
  w.reset(dir);
  const auto t0 = Clock::now();
  const Ending first = run_and_interrupt(dir, w.args, 0, {});
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  ASSERT_EQ(first.status, 0) << test::read_text(dir / "run.err");
  const auto reference = files_under(output);
  ASSERT_FALSE(reference.empty());
  std::mt19937 rng(seed);
  // Points over the whole run, or over the 10 ms after the trigger line (an
  // assembly of this size takes a few).
  std::uniform_int_distribution<std::int64_t> point(0, w.trigger.empty() ? whole_run.count() : 10'000);
  const int runs = std::max(2 * points, static_cast<int>(signals.size()));
  for (int i = 0; i < runs; ++i) {
    const int sig = signals[static_cast<std::size_t>(i) % signals.size()];
    const std::chrono::microseconds delay(point(rng));
    SCOPED_TRACE(fmt::format("{} {} us after {}", signal_name(sig), delay.count(),
                             w.trigger.empty() ? "the start" : w.trigger));
    w.reset(dir);
    const auto before = files_under(dir);
    const bool output_was_there = fs::exists(output);
    const Ending e = run_and_interrupt(dir, w.args, sig, delay, w.trigger);
    if (e.signal == 0) {
      EXPECT_EQ(e.status, 0) << test::read_text(dir / "run.err");  // done before the signal came
    } else {
      EXPECT_EQ(e.signal, sig);
    }
    const bool output_is_there = fs::exists(output);
    for (const auto& [rel, bytes] : files_under(dir)) {
      EXPECT_FALSE(is_leftover(fs::path(rel).filename().string())) << rel;
      if (rel == "run.out" || rel == "run.err") continue;
      if (w.keeps_staging && (rel == w.output + ".parts" || under(rel, w.output + ".parts"))) continue;
      const auto was = before.find(rel);
      if (rel == w.output && bytes == "<folder>") continue;  // whole or not at all: below
      if (rel == w.output || under(rel, w.output)) {
        // Under the output's name: the old bytes or the whole new ones.
        const std::string inside = rel == w.output ? "." : fs::path(rel).lexically_relative(w.output).string();
        const bool old = was != before.end() && was->second == bytes;
        EXPECT_TRUE(old || (reference.count(inside) && reference.at(inside) == bytes))
            << rel << " is under its final name but not whole";
      } else if (under(w.output, rel)) {
        EXPECT_TRUE(was != before.end() || output_is_there) << rel << ": a folder the run made is left";
      } else {
        EXPECT_TRUE(was != before.end() && was->second == bytes) << rel << " is neither the output nor its staging";
      }
    }
    // A folder output is there whole or not at all.
    if (output_is_there && !output_was_there) EXPECT_EQ(files_under(output).size(), reference.size());
    for (const auto& [rel, bytes] : files_under(staging)) {
      EXPECT_TRUE(rel == "run.json" || rel.ends_with(".qorvc")) << rel << " is left in the staging folder";
    }
    if (fs::exists(staging)) EXPECT_TRUE(fs::exists(staging / "run.json"));
    // The rerun equals the run never interrupted, and leaves no staging.
    const Ending again = run_and_interrupt(dir, w.args, 0, {});
    EXPECT_EQ(again.status, 0) << test::read_text(dir / "run.err");
    EXPECT_EQ(files_under(output), reference);
    EXPECT_FALSE(fs::exists(staging));
  }
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The sample series, small: eight frames of 20 x 20 pixels.
void copy_series(const fs::path& dir) {
  if (!fs::exists(dir / "in")) fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "in", fs::copy_options::recursive);
}

// A container of two chunks with its overview, encoded once per test run.
void encode_once(const fs::path& dir) {
  copy_series(dir);
  if (fs::exists(dir / "c.qorv")) return;
  const Ending e = run_and_interrupt(dir, {"auto-encode", (dir / "in").string(), (dir / "c.qorv").string(), "--mode",
                                           "native_cpu", "--epochs", "1", "--t-tile", "4"},
                                     0, {});
  ASSERT_EQ(e.status, 0) << test::read_text(dir / "run.err");
}

}  // namespace

// The encoding, at any point and in the window after "assembling" (the
// container must reach its name with its overview, the staging go only
// after).
TEST(Interrupts, EncodingLeavesTheWholeContainerOrItsStagedChunks) {
  test::TempDir dir;
  copy_series(dir.path());
  const fs::path d = dir.path();
  // Two time segments, so the container carries an overview.
  const std::vector<std::string> args{"auto-encode", (d / "in").string(), (d / "o.qorv").string(), "--mode",
                                      "native_cpu",  "--epochs", "1", "--t-tile", "4"};
  const auto fresh = [](const fs::path& d) { remove_tree(d / "o.qorv"); };
  interrupt_at_seeded_points(d, {"auto-encode", args, "o.qorv", fresh, "", true}, 7, 1);
  interrupt_at_seeded_points(d, {"auto-encode assembly", args, "o.qorv", fresh, "[encode_tiled] assembling", true}, 11,
                             1);
  const std::vector<std::string> one{"auto-encode", (d / "in").string(), (d / "o.qorv").string(), "--mode",
                                     "native_cpu",  "--epochs", "1"};
  interrupt_at_seeded_points(d, {"auto-encode one chunk", one, "o.qorv", fresh, "", true}, 13, 1);
}

// The exports, the overview rewrites and tif2npy, each making its output
// anew (an export folder, a NetCDF file in a folder of its own) or
// rewriting it in place.
TEST(Interrupts, EveryOtherWriterLeavesItsOutputWholeOrNothing) {
  test::TempDir dir;
  const fs::path d = dir.path();
  encode_once(d);
  const std::string c = (d / "c.qorv").string();
  const std::string original = test::read_text(d / "c.qorv");
  const auto restore = [original](const fs::path& d) { std::ofstream(d / "b.qorv", std::ios::binary) << original; };
  const std::vector<Writer> writers = {
      {"export GeoTIFF folder", {"export", c, (d / "ex").string()}, "ex", [](const fs::path& d) { remove_tree(d / "ex"); }},
      {"export NetCDF", {"export", c, (d / "nc/o.nc").string(), "--format", "netcdf"}, "nc/o.nc",
       [](const fs::path& d) { remove_tree(d / "nc"); }},
      {"tif2npy", {"tif2npy", (d / "in").string(), (d / "arr").string()}, "arr",
       [](const fs::path& d) { remove_tree(d / "arr"); }},
      {"overview strip", {"overview", (d / "b.qorv").string(), "--strip"}, "b.qorv", restore},
      {"overview bake", {"overview", (d / "b.qorv").string(), "--bake", "--max-dim", "8"}, "b.qorv", restore},
      {"overview PNG", {"overview", c, "--png", (d / "png/o.png").string()}, "png/o.png",
       [](const fs::path& d) { remove_tree(d / "png"); }},
  };
  unsigned seed = 21;
  for (const Writer& w : writers) interrupt_at_seeded_points(d, w, seed++, 2);
}

// The signals that end a run by their default action beyond the common
// ones (the timers', SIGIO, SIGSTKFLT, SIGPWR, SIGSYS, a fault signal sent
// from outside, the real-time ones, the one the clean-up stops threads
// with among them), each once during an export and an encoding: nothing
// partial, no lock left, and the rerun writes what a run never interrupted
// writes.
TEST(Interrupts, EveryEndingSignalLeavesAnExportAndAnEncodingWholeOrNothing) {
  test::TempDir dir;
  const fs::path d = dir.path();
  encode_once(d);
  const std::vector<int> signals = {SIGVTALRM, SIGPROF,  SIGALRM,      SIGIO,        SIGSTKFLT, SIGPWR, SIGSYS,
                                    SIGUSR1,   SIGSEGV,  SIGRTMIN,     SIGRTMIN + 4, SIGRTMAX};
  const std::vector<std::string> encode{"auto-encode", (d / "in").string(), (d / "o.qorv").string(), "--mode",
                                        "native_cpu",  "--epochs", "1", "--t-tile", "4"};
  interrupt_at_seeded_points(d, {"auto-encode", encode, "o.qorv", [](const fs::path& d) { remove_tree(d / "o.qorv"); },
                                 "", true},
                             31, 1, signals);
  interrupt_at_seeded_points(d, {"export GeoTIFF folder", {"export", (d / "c.qorv").string(), (d / "ex").string()}, "ex",
                                 [](const fs::path& d) { remove_tree(d / "ex"); }},
                             37, 1, signals);
}

// A writer that makes two folder levels and cannot make the second (a name
// longer than the file system takes) fails with one line and leaves no
// folder: the NetCDF export, the GeoTIFF folder export, tif2npy, an encoding.
TEST(Interrupts, AFailedSecondLevelFolderLeavesNothing) {
  test::TempDir dir;
  const fs::path d = dir.path();
  encode_once(d);
  const std::string c = (d / "c.qorv").string();
  const fs::path deep = d / "new" / std::string(300, 'n');
  const std::vector<std::vector<std::string>> runs = {
      {"export", c, (deep / "o.nc").string(), "--format", "netcdf"},
      {"export", c, (deep / "frames").string()},
      {"tif2npy", (d / "in").string(), (deep / "arr").string()},
      {"auto-encode", (d / "in").string(), (deep / "o.qorv").string(), "--mode", "native_cpu", "--epochs", "1"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    const Ending e = run_and_interrupt(d, args, 0, {});
    EXPECT_EQ(e.status, 1);
    const std::string err = test::read_text(d / "run.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("File name too long"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(d / "new"));
    remove_tree(d / "new");
  }
}
