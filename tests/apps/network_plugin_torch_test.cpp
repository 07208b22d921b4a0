// The programs open LibTorch only when a network path needs it: `qorv
// --help`, `qorv info` and `qorv export` of a native container run without
// it in the process, an export of a container only the network decodes
// loads it, and a plugin that cannot be opened is one `error:` line naming
// what is missing while native work goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/core/env.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

// Two frames of 4 x 6 pixels; `norm_mode` 3 (pixel coordinates) is the
// native engine's, 2 (planar degrees) only the network reads.
fs::path container(const test::TempDir& dir, const std::string& name, int norm_mode) {
  test::GridSpec s{.T = 2, .H = 4, .W = 6};
  s.tweak = [norm_mode](testing_support::BlobParts& p, std::size_t) {
    p.extras["norm_mode"] = norm_mode;
    p.extras["local_planar_params"] = {{"lon_min", 100.0}, {"lon_span", 60.0}, {"lat_min", 460.0}, {"lat_span", 40.0}};
  };
  return test::write_grid_container(dir / name, s);
}

// The program run with the loader reporting every library it opens.
struct TracedRun {
  test::CliRun run;
  bool loaded_libtorch;
  std::string program_err;  // stderr without the loader's lines
};

TracedRun traced(const test::TempDir& dir, const std::string& args) {
  core::ScopedEnv trace("LD_DEBUG", "libs");
  test::CliRun run = test::run_qorv(dir, args, 120);
  static const std::regex opened(R"(calling init: \S*libtorch)");
  static const std::regex loader_line(R"((^|\n) *[0-9]+:[^\n]*)");
  const bool loaded = std::regex_search(run.err, opened);
  std::string program_err = std::regex_replace(run.err, loader_line, "");
  return {std::move(run), loaded, std::move(program_err)};
}

TEST(NetworkPlugin, OpenedOnlyByANetworkPath) {
  test::TempDir dir;
  const fs::path native = container(dir, "native.qorv", 3);
  const fs::path network = container(dir, "network.qorv", 2);
  struct Case {
    std::string args;
    bool needs_network;
  };
  const std::vector<Case> cases = {
      {"--help", false},
      {fmt::format("info '{}'", native.string()), false},
      {fmt::format("export '{}' '{}' --time 0", native.string(), (dir / "native_tifs").string()), false},
      {fmt::format("export '{}' '{}' --time 0", network.string(), (dir / "network_tifs").string()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const TracedRun r = traced(dir, c.args);
    ASSERT_EQ(r.run.status, 0) << r.program_err;
    // The loader's trace shows the program's own libraries: one is opened.
    ASSERT_NE(r.run.err.find("calling init:"), std::string::npos);
    EXPECT_EQ(r.loaded_libtorch, c.needs_network);
  }
  EXPECT_TRUE(fs::exists(dir / "network_tifs"));
}

// PYQORV_TORCH_PLUGIN names any path: what is no loadable file is refused
// before the loader opens it (a named pipe would hold the open, /dev/zero
// would be read), one `error:` line naming it, through both commands that
// open the plugin; native work goes on.
TEST(NetworkPlugin, APluginThatIsNoFileIsOneLineAndNativeWorkGoesOn) {
  test::TempDir dir;
  const fs::path native = container(dir, "native.qorv", 3);
  const fs::path network = container(dir, "network.qorv", 2);
  fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "in", fs::copy_options::recursive);
  const fs::path plugins = dir / "plugins";
  fs::create_directories(plugins / "folder.so");
  ASSERT_EQ(::mkfifo((plugins / "pipe.so").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", plugins / "zero.so");
  fs::create_symlink("loop_b.so", plugins / "loop_a.so");
  fs::create_symlink("loop_a.so", plugins / "loop_b.so");
  struct Case {
    std::string file;
    std::string reason;  // after "the LibTorch network plugin cannot be loaded: <plugin>"
  };
  const Case cases[] = {
      {"pipe.so", " is not a regular file"},
      {"zero.so", " is not a regular file"},
      {"folder.so", ": [Errno 21] Is a directory"},
      {"loop_a.so", ": a link that cannot be resolved (Too many levels of symbolic links)"},
      {"absent.so", ": [Errno 2] No such file or directory"},
  };
  for (const Case& c : cases) {
    const fs::path plugin = plugins / c.file;
    core::ScopedEnv variable("PYQORV_TORCH_PLUGIN", plugin.string());
    const std::string reason = "the LibTorch network plugin cannot be loaded: " + plugin.string() + c.reason;
    // Asked for the network, and left to pick a mode that reads the model;
    // and an encoding in the network's mode.
    for (const std::string args :
         {fmt::format("export '{}' '{}' --time 0 --mode tcnn_cuda", network.string(), (dir / "a").string()),
          fmt::format("export '{}' '{}' --time 0", network.string(), (dir / "a").string()),
          fmt::format("auto-encode '{}' '{}' --mode tcnn_cuda --epochs 1", (dir / "in").string(),
                      (dir / "in.qorv").string())}) {
      SCOPED_TRACE(c.file + ": " + args);
      const test::CliRun refused = test::run_qorv(dir, args, 30);
      EXPECT_EQ(refused.status, 1) << refused.out;
      const std::string err = test::without_progress(refused.err);
      EXPECT_EQ(test::line_count(err), 1) << err;
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
      EXPECT_NE(err.find(reason), std::string::npos) << err;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "in.qorv"));

  const test::CliRun info = test::run_qorv(dir, fmt::format("info '{}'", native.string()), 120);
  EXPECT_EQ(info.status, 0) << info.err;
  const test::CliRun exported = test::run_qorv(
      dir, fmt::format("export '{}' '{}' --time 0", native.string(), (dir / "b").string()), 120);
  EXPECT_EQ(exported.status, 0) << exported.err;
}

}  // namespace
