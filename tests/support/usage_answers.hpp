// What every program and script answers to `--help` and to an option it
// does not know, checked with the program run as a child process: from an
// empty working folder, with an empty TMPDIR, bounded in time.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

namespace qorv::test {

struct UsageCase {
  std::string name;     // as the usage and its hint name it: "qorv info", "run-bench.sh"
  std::string command;  // the shell words that start it, quoted
  // Command lines beside the plain `--help` and `--bogus` that must answer
  // the same way: help asked for after other arguments, an unknown option
  // after a positional one.
  std::vector<std::string> more_help{}, more_unknown{};
};

struct ChildRun {
  int status;  // -1 when the program did not exit by itself
  std::string out, err;
};

// Runs `command args` in `dir`/work with TMPDIR=`dir`/tmp (both created
// empty) and whatever `env` sets ("NAME=value ..."), killed after 60 s.
inline ChildRun run_child(const TempDir& dir, const std::string& command, const std::string& args,
                          const std::string& env = "") {
  namespace fs = std::filesystem;
  for (const char* sub : {"work", "tmp"}) {
    fs::remove_all(dir / sub);
    fs::create_directories(dir / sub);
  }
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string cmd =
      fmt::format("cd '{}' && env TMPDIR='{}' {} timeout -k 5 60 {} {} > '{}' 2> '{}' < /dev/null",
                  (dir / "work").string(), (dir / "tmp").string(), env, command, args, out.string(), err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

// The names of what `folder` holds.
inline std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

inline std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// `--help` (and `-h`): status 0, the usage on stdout, nothing on stderr.
// An unknown option (always `--bogus`): status 2, nothing on stdout, one
// line "error: unknown option --bogus..." and the hint where the usage is.
// Neither writes a file.
inline void expect_usage_answers(const UsageCase& c, const std::string& env = "") {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const auto nothing_written = [&](const std::string& args) {
    EXPECT_EQ(entries_of(dir / "work"), std::vector<std::string>{}) << args << ": the working folder";
    EXPECT_EQ(entries_of(dir / "tmp"), std::vector<std::string>{}) << args << ": the temporary folder";
  };
  const std::regex usage("(^|\n)[Uu]sage: \\S*" + regex_escaped(c.name) + "( |\n)");
  std::vector<std::string> helps{"--help", "-h"};
  helps.insert(helps.end(), c.more_help.begin(), c.more_help.end());
  for (const std::string& args : helps) {
    const ChildRun r = run_child(dir, c.command, args, env);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_TRUE(std::regex_search(r.out, usage)) << args << "\n" << r.out;
    EXPECT_EQ(r.err, "") << args;
    nothing_written(args);
  }
  std::vector<std::string> unknowns{"--bogus"};
  unknowns.insert(unknowns.end(), c.more_unknown.begin(), c.more_unknown.end());
  const std::regex hint("Run `\\S*" + regex_escaped(c.name) + " --help` for usage\\.\n");
  for (const std::string& args : unknowns) {
    const ChildRun r = run_child(dir, c.command, args, env);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args;
    const auto first_end = r.err.find('\n');
    EXPECT_EQ(r.err.rfind("error: unknown option --bogus", 0), 0u) << args << "\n" << r.err;
    EXPECT_TRUE(first_end != std::string::npos && std::regex_match(r.err.substr(first_end + 1), hint))
        << args << "\n" << r.err;
    nothing_written(args);
  }
}

}  // namespace qorv::test
