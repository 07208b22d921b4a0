// `--help` and an unknown option on every program, every `qorv` command and
// every script users run: the usage or one error line, and nothing run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

namespace qorv::test {
namespace {

namespace fs = std::filesystem;

// Puts each program, `qorv` command and script through expect_usage_answers, with extra argument
// strings that must still give the usage and others that must be refused for an unknown option.
// The tests for commands and scripts also guard their own tables: they collect the names they
// tried and compare them with what `qorv --help` lists or what the source folders hold. A new
// command or script without a case therefore fails. The test of the other programs has no such
// check. Paths go into the command strings in single quotes, so a space does not split them.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The commands `qorv --help` lists.
std::set<std::string> listed_commands() {
  TempDir dir;
  // The exit status is not looked at here: a run that prints nothing gives an empty set, which the
  // comparison in the caller then reports.
  const ChildRun r = run_child(dir, quoted(QORV_CLI), "--help");
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    // Options are indented too, so lines count only after this exact heading; a changed heading
    // leaves the set empty.
    if (line == "Subcommands:") {
      listing = true;
    } else if (listing && line.rfind("  ", 0) == 0) {
      // The name runs from column 2 to the next space: in "  info  Show" that space is at 6, so 4
      // characters are taken. With no space the rest of the line is taken. A line indented deeper,
      // such as a wrapped description, would add an empty name and fail the comparison.
      names.insert(line.substr(2, line.find(' ', 2) - 2));
    } else if (listing && !line.empty()) {
      // An unindented line, such as another heading, ends the list; a blank line does not.
      listing = false;
    }
  }
  return names;
}

TEST(ProgramUsage, EveryQorvCommandAnswersHelpAndUnknownOptions) {
  struct Command {
    std::string name;
    std::vector<std::string> more_help, more_unknown;
  };
  // Many inputs named here do not exist, and `sizing 0` is a value refused by itself, so the usage
  // has to win over the checks of the other arguments.
  const std::vector<Command> commands{
      {"auto-encode", {"in/ --help"}, {"in/ --bogus"}},
      {"compress", {"none.yaml --help"}, {"none.yaml --bogus"}},
      {"estimate", {"in/ --block 7 --help"}, {"in/ --bogus"}},
      {"info", {"none.qorv --help"}, {"none.qorv --bogus"}},
      {"export", {"none.qorv out/ --time nope --help"}, {"none.qorv out/ --bogus"}},
      {"overview", {"none.qorv --png x.png --help"}, {"none.qorv --bogus"}},
      {"tif2npy", {"in/ out/ --help"}, {"in/ out/ --bogus"}},
      {"template", {"landsat my.yaml --help"}, {"landsat my.yaml --bogus"}},
      {"sizing", {"0 --help"}, {"64 64 8 --bogus"}},
  };
  std::set<std::string> tested;
  // The program itself stays out of `tested`, since its own help does not list it.
  expect_usage_answers({"qorv", quoted(QORV_CLI), {"--help-all", "nosuch --help"}});
  for (const Command& c : commands) {
    tested.insert(c.name);
    expect_usage_answers({"qorv " + c.name, quoted(QORV_CLI) + " " + c.name, c.more_help, c.more_unknown});
  }
  // Equality works both ways: a case left behind for a removed command fails as well.
  EXPECT_EQ(tested, listed_commands()) << "a command of `qorv --help` has no case here";
}

TEST(ProgramUsage, EveryOtherProgramAnswersHelpAndUnknownOptions) {
  // Nothing compares this table with what is built, so a new program has to be added by hand. Port
  // 99999 is past 65535: `--help` must answer before the range is checked.
  const std::vector<UsageCase> programs{
      {"qorv_demo", quoted(QORV_DEMO), {"--check none.qorv --help"}, {"--check none.qorv --bogus"}},
      {"qorv-server", quoted(QORV_SERVER), {"--config none.yaml --port 99999 --help"}, {"--dev --bogus"}},
#ifdef QORV_EXPORT_CHECK
      {"export_check", quoted(QORV_EXPORT_CHECK), {"src/ --help"}, {"src/ out/ --bogus"}},
#endif
  };
  for (const UsageCase& c : programs) expect_usage_answers(c);
}

// The scripts in scripts/, bench/ and tests/ (scripts/lib holds what they
// share, tests/data only data), started as users start them.
TEST(ProgramUsage, EveryScriptAnswersHelpAndUnknownOptions) {
  const fs::path root = QORV_SOURCE_DIR;
  const auto script = [&](const std::string& rel) {
    // Naming the interpreter lets a script run without its execute bit.
    const std::string run = rel.ends_with(".py") ? "python3 " : "bash ";
    return run + quoted((root / rel).string());
  };
  // Each key is the path from the source root, spelled as the folder walk below spells it. The
  // command is left empty and filled in by the loop.
  const std::vector<std::pair<std::string, UsageCase>> scripts{
      {"scripts/check-file-opens.sh", {"check-file-opens.sh", "", {"root --help"}, {"root --bogus"}}},
      {"scripts/check-file-writes.sh", {"check-file-writes.sh", "", {}, {". --bogus"}}},
      {"scripts/check-plugin-symbols.sh", {"check-plugin-symbols.sh", "", {}, {"plugin.so --bogus"}}},
      {"scripts/check-raw-calls.sh", {"check-raw-calls.sh", "", {"build --help"}, {"build --bogus"}}},
      {"scripts/install-deps.sh", {"install-deps.sh", "", {}, {}}},
      {"scripts/real-series-bounds.sh",
       {"real-series-bounds.sh", "", {"build data --modes native_cpu --help"}, {"build data --epochs 1 --bogus"}}},
      {"scripts/run-bench.sh", {"run-bench.sh", "", {"build --help"}, {"build --bogus"}}},
      {"scripts/run-fuzz.sh", {"run-fuzz.sh", "", {"build 1 --help"}, {"build 1 --bogus"}}},
      {"scripts/viewer-screenshot.sh", {"viewer-screenshot.sh", "", {"build --help"}, {"build --bogus"}}},
      {"bench/server_load.sh", {"server_load.sh", "", {"qorv-server c.qorv --help"}, {"qorv-server --bogus"}}},
      {"scripts/corrupt-sweep.py", {"corrupt-sweep.py", "", {"qorv c.qorv --flips 1 --help"}, {"qorv c.qorv --bogus"}}},
      {"bench/server_fairness.py", {"server_fairness.py", "", {"http://127.0.0.1:1 key --help"}, {"url --bogus"}}},
      {"bench/server_slots.py", {"server_slots.py", "", {"qorv-server 1 --help"}, {"qorv-server 1 --bogus"}}},
      {"bench/startup.py", {"startup.py", "", {"build --runs 0 --help"}, {"build --bogus"}}},
      {"tests/apps/check_file_writes_test.sh",
       {"check_file_writes_test.sh", "", {"check.sh --help"}, {"check.sh --bogus"}}},
      {"tests/apps/run_fuzz_test.sh", {"run_fuzz_test.sh", "", {"run-fuzz.sh --help"}, {"run-fuzz.sh --bogus"}}},
      {"tests/apps/check_raw_calls_test.sh",
       {"check_raw_calls_test.sh", "", {"check.sh --help"}, {"check.sh --bogus"}}},
      {"tests/core/check_file_opens_test.sh",
       {"check_file_opens_test.sh", "", {"check.sh --help"}, {"check.sh --bogus"}}},
      {"tests/server/crs_files.sh",
       {"crs_files.sh", "", {"qorv-server data/ work/ --help"}, {"qorv-server data/ work/ --bogus"}}},
      {"tests/server/listen_urls.sh",
       {"listen_urls.sh", "", {"qorv-server data/ work/ --help"}, {"qorv-server data/ work/ --bogus"}}},
      {"tests/server/plugin_variable.sh",
       {"plugin_variable.sh", "", {"qorv-server data/ work/ --help"}, {"qorv-server data/ work/ --bogus"}}},
      {"tests/server/stuck_load.sh",
       {"stuck_load.sh", "", {"qorv-server data/ work/ --help"}, {"qorv-server data/ work/ --bogus"}}},
      {"tests/server/server_smoke.sh",
       {"server_smoke.sh", "", {"qorv-server data/ work/ --help"}, {"qorv-server data/ work/ --bogus"}}},
  };
  std::set<std::string> tested, present;
  // Taken by copy because the table is const and the command is set here.
  for (auto [rel, c] : scripts) {
    tested.insert(rel);
    c.command = script(rel);
    expect_usage_answers(c);
  }
  for (const char* folder : {"scripts", "bench", "tests"}) {
    // The iterator is kept by hand because skipping a folder is a call on the iterator itself,
    // which a range-for would hide.
    for (auto it = fs::recursive_directory_iterator(root / folder); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = it->path().lexically_relative(root);
      if (it->is_directory() && (rel == "scripts/lib" || rel == "tests/data")) {
        // Has to come before the increment, which would otherwise step into the folder.
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".sh" || ext == ".py")) present.insert(rel.string());
    }
  }
  EXPECT_EQ(tested, present) << "a script has no case here";
}

}  // namespace
}  // namespace qorv::test
