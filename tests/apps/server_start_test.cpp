// What qorv-server says when its settings cannot work: each refused at
// start with one line naming the setting as it was given (file key,
// variable or option) and its value, before anything listens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

namespace qorv::test {
namespace {

namespace fs = std::filesystem;

// The caller's own QORV_SERVER_* variables, taken out of the child's
// environment (the server refuses one it does not know).
std::string unset_server_variables() {
  std::string unset;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("QORV_SERVER_", 0) == 0) unset += " -u '" + entry.substr(0, entry.find('=')) + "'";
  }
  return unset;
}

TEST(ServerStart, EverySettingThatCannotWorkIsOneLineNamingIt) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const fs::path settings = dir / "s.yaml";
  struct Case {
    std::string file;  // the settings file's text ("" for none)
    std::string args, env;
    int status;
    std::string line;  // the error line's start, after "error: "
  };
  const std::string roots = fmt::format("data_roots: ['{}']\n", data.string());
  const Case cases[] = {
      // The options go through the settings' own table: a usage error.
      {roots, "--dev --port 70000", "", 2, "--port must be between 0 and 65535, got 70000"},
      {roots, "--dev --port http", "", 2, "--port must be an integer, got 'http'"},
      {roots, "--dev --port ''", "", 2, "--port is empty"},
      {roots, "--dev --host ' '", "", 2, "--host is empty"},
      // --port 08080 is port 8080, as the file and the variable read it:
      // the start goes on to the next setting that cannot work.
      {"", "--port 08080", "", 1, "no API keys configured"},
      {"port: 08080\n", "", "", 1, "no API keys configured"},
      {"", "", "QORV_SERVER_PORT=08080", 1, "no API keys configured"},
      // A host that resolves to nothing, by the name it was given.
      // A value the file gave is led by the file at every check, also those
      // made once every source is read; an override is not.
      {roots + "host: a..b\n", "--dev", "", 1, "{file}: host 'a..b' cannot be resolved: "},
      {roots + "host: a..b\n", "--dev", "QORV_SERVER_HOST=c..d", 1, "QORV_SERVER_HOST 'c..d' cannot be resolved: "},
      {"data_roots: [/dev/null]\n", "--dev", "", 1, "{file}: data_roots holds '/dev/null', which is not a folder"},
      {roots, "--dev", "QORV_SERVER_DATA_ROOTS=/dev/null", 1,
       "QORV_SERVER_DATA_ROOTS holds '/dev/null', which is not a folder"},
      {roots, "--dev", "QORV_SERVER_HOST=a..b", 1, "QORV_SERVER_HOST 'a..b' cannot be resolved: "},
      {roots, "--dev --host a..b", "", 1, "--host 'a..b' cannot be resolved: "},
      // Keys and proxies a client could never match.
      {roots, "", "QORV_SERVER_API_KEYS=null", 1, "QORV_SERVER_API_KEYS is empty"},
      {roots, "", "QORV_SERVER_API_KEYS='~'", 1, "QORV_SERVER_API_KEYS is empty"},
      {roots + "api_keys: [\"k\\r\"]\n", "", "", 1,
       "{file}: api_keys holds a key that no client can send (it holds the control byte 0x0d)"},
      {roots + "trusted_proxies: [lb.local]\n", "--dev", "", 1,
       "{file}: trusted_proxies holds 'lb.local', which is neither an address nor a network"},
      {roots + "port: 1\nport: 2\n", "--dev", "", 1, "{file}: port is given twice"},
      // What an env file that keeps its quotes writes for an empty value.
      {roots, "", "QORV_SERVER_API_KEYS='\"\"'", 1, "QORV_SERVER_API_KEYS is empty"},
      {roots, "", "QORV_SERVER_API_KEYS=\"k1,''\"", 1, "QORV_SERVER_API_KEYS holds an empty key"},
      // One setting by two spellings, and a document the reader would drop.
      {roots + "rate_limit: {limit: 100}\nrate_limit.limit: 2\n", "--dev", "", 1,
       "{file}: rate_limit.limit is given twice"},
      {roots + "---\nport: 1\n", "--dev", "", 1, "{file}: settings file holds 2 documents, not one (the second gives 'port')"},
      // A key no request head can carry.
      {roots + "api_keys: [" + std::string(100 * 1024, 'k') + "]\n", "", "", 1,
       "{file}: api_keys holds a key that no client can send (it is 102400 bytes long; with max_header_bytes 16384 "
       "a key may be at most 15859 bytes)"},
      {roots + "api_keys: [" + std::string(2000, 'k') + "]\n", "", "QORV_SERVER_MAX_HEADER_BYTES=2048", 1,
       "{file}: api_keys holds a key that no client can send (it is 2000 bytes long; with "
       "QORV_SERVER_MAX_HEADER_BYTES 2048 a key may be at most 1523 bytes)"},
      {roots, "", "QORV_SERVER_API_KEYS=" + std::string(16000, 'k'), 1,
       "QORV_SERVER_API_KEYS holds a key that no client can send (it is 16000 bytes long; with max_header_bytes "
       "16384 a key may be at most 15859 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " | " + c.args + " | " + c.env);
    std::string args = c.args;
    if (!c.file.empty()) {
      std::ofstream(settings) << c.file;
      args += fmt::format(" --config '{}'", settings.string());
    }
    const ChildRun r = run_child(dir, fmt::format("env{} {} '{}'", unset_server_variables(), c.env, QORV_SERVER), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string line = c.line;
    if (const auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, settings.string());
    EXPECT_EQ(r.err.rfind("error: " + line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
  }
}

// A settings file that cannot be read, whether its open or a read fails,
// stops the start with one line naming it as given and the system's reason.
TEST(ServerStart, ASettingsFileThatFailsToReadIsOneLineWithTheReason) {
  TempDir dir;
  // Another user must reach the mode-000 file, to be refused by its mode.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path locked = dir / "locked.yaml";
  std::ofstream(locked) << "port: 1\n";
  fs::permissions(locked, fs::perms::none);
  // Root reads any mode: the locked file is read as another user then.
  const std::string as_other = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const struct {
    std::string path, runner, reason;
  } cases[] = {
      {"/proc/self/mem", "", "Input/output error"},  // a regular file whose read fails
      {locked.string(), as_other, "Permission denied"},
      {dir.str(), "", "Is a directory"},
      {(dir / "missing.yaml").string(), "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ChildRun r = run_child(dir, fmt::format("{}env{} QORV_SERVER_API_KEYS=k QORV_SERVER_DATA_ROOTS=/ '{}'",
                                                  c.runner, unset_server_variables(), QORV_SERVER),
                                 fmt::format("--config '{}'", c.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("error: cannot read settings file '{}': {}\n", c.path, c.reason));
  }
}

}  // namespace
}  // namespace qorv::test
