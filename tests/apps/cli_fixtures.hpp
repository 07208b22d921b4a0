// The `qorv` program run as users run it, for the tests of its commands: its
// exit status and what it printed on each stream.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "support/test_helpers.hpp"

namespace qorv::test {

struct CliRun {
  int status;  // the exit status; -1 when the program did not exit (a signal)
  std::string out, err;
  std::string raw_err{};  // err with the progress lines of long work left in
};

// stderr without the plain progress lines a run writes there when it is no
// terminal ("label: 40% (2/5) after 3 s, ..."): how many there are depends
// on the machine's speed, not on what the tests here check.
inline std::string without_progress(const std::string& err) {
  static const std::regex line(R"(^.*: (\d+% \(\d+/\d+\)|\d+ \S+) after \d+ s, .*$)");
  std::string kept, one;
  std::istringstream in(err);
  while (std::getline(in, one)) {
    if (!std::regex_match(one, line)) kept += one + "\n";
  }
  if (!err.empty() && err.back() != '\n' && !kept.empty()) kept.pop_back();
  return kept;
}

// Runs `qorv <args>` (a shell command line: quote paths) with its output
// captured in files in `dir`. A run that outlives `seconds` is killed and
// ends with status 124 (137 when it ignored the first signal).
inline CliRun run_qorv(const TempDir& dir, const std::string& args, int seconds = 600) {
  const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string cmd = fmt::format("timeout -k 10 {} '{}' {} > '{}' 2> '{}'", seconds, QORV_CLI, args, out.string(),
                                      err.string());
  const int raw = std::system(cmd.c_str());
  const std::string err_text = read_text(err);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), without_progress(err_text), err_text};
}

inline int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace qorv::test
