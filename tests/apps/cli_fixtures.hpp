// The `qorv` program run as users run it, for the tests of its commands: its
// exit status and what it printed on each stream.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/test_helpers.hpp"

namespace qorv::test {

struct CliRun {
  int status;  // the exit status; -1 when the program did not exit (a signal)
  std::string out, err;
};

// Runs `qorv <args>` (a shell command line: quote paths) with its output
// captured in files in `dir`. A run that outlives `seconds` is killed and
// ends with status 124 (137 when it ignored the first signal).
inline CliRun run_qorv(const TempDir& dir, const std::string& args, int seconds = 600) {
  const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string cmd = fmt::format("timeout -k 10 {} '{}' {} > '{}' 2> '{}'", seconds, QORV_CLI, args, out.string(),
                                      err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

inline int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace qorv::test
