// Small helpers shared by the test programs: a temporary folder removed on
// scope exit, a file's text, the message of the error a call raises, and
// waiting for what another thread must do.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qorv::test {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qorv-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// what() of the E that f() raises, or "<no error>".
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// Runs `f` with standard output captured; returns what it printed.
template <typename F>
std::string captured_stdout(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// A Python that has the labelled-array library (Debian's packages live under
// the system interpreter, which another python3 on PATH may hide), or "".
inline std::string python_with_xarray() {
  for (const std::string py : {"python3", "/usr/bin/python3"}) {
    if (std::system(("timeout 60 " + py + " -c 'import xarray, netCDF4' >/dev/null 2>&1").c_str()) == 0) return py;
  }
  return "";
}

// `archive` (a container's bytes) with one byte of entry `name`'s stored data
// flipped, past its local header (30 bytes from its signature, the name,
// then the extra field whose length the header holds), so reading that entry
// fails its CRC-32 check; the other entries stay readable. Empty when the
// archive has no such entry.
inline std::string with_entry_byte_flipped(std::string archive, const std::string& name) {
  std::size_t at = archive.find(name);
  while (at != std::string::npos && (at < 30 || archive.compare(at - 30, 4, "PK\x03\x04") != 0)) {
    at = archive.find(name, at + 1);
  }
  if (at == std::string::npos) return {};
  const std::size_t extra =
      static_cast<unsigned char>(archive[at - 2]) | static_cast<unsigned char>(archive[at - 1]) << 8;
  const std::size_t data = at + name.size() + extra + 8;
  if (data >= archive.size()) return {};
  archive[data] = static_cast<char>(archive[data] ^ 0x10);
  return archive;
}

// How long a test waits for another thread: so long that on a loaded machine
// only a hang reaches it. Tests never bound how fast something happens.
inline constexpr std::chrono::seconds kHangTimeout{60};

// A shell command line run under `timeout`: a child that hangs is killed
// (exit status 124) and the test fails instead of stalling the whole run.
inline std::string bounded(const std::string& command, int seconds = 600) {
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "timeout -k 10 " + std::to_string(seconds) + " sh -c '" + quoted + "'";
}

// Polls `done()` until it holds (true) or `timeout` has passed (false).
template <typename F>
bool eventually(F&& done, std::chrono::duration<double> timeout = kHangTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits for the child `pid` to end, at most `limit`: its raw wait status,
// or nothing when it was still running then (it is killed and reaped, so no
// child outlives the test).
inline std::optional<int> wait_for_child(pid_t pid, std::chrono::duration<double> limit) {
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &raw, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return raw;
}

}  // namespace qorv::test
