// The programs open LibTorch only when a network path needs it: `qorv
// --help`, `qorv info` and `qorv export` of a native container run without
// it in the process, an export of a container only the network decodes
// loads it, and a plugin that cannot be opened is one `error:` line naming
// what is missing while native work goes on.
#include <gtest/gtest.h>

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

TEST(NetworkPlugin, AMissingPluginIsOneLineAndNativeWorkGoesOn) {
  test::TempDir dir;
  const fs::path native = container(dir, "native.qorv", 3);
  const fs::path network = container(dir, "network.qorv", 2);
  core::ScopedEnv missing("PYQORV_TORCH_PLUGIN", (dir / "absent_plugin.so").string());

  // Asked for the network, and left to pick a mode that reads the model.
  for (const std::string mode : {" --mode tcnn_cuda", ""}) {
    SCOPED_TRACE(mode);
    const test::CliRun refused = test::run_qorv(
        dir, fmt::format("export '{}' '{}' --time 0{}", network.string(), (dir / "a").string(), mode), 120);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(test::line_count(refused.err), 1) << refused.err;
    EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("absent_plugin.so: cannot open shared object file"), std::string::npos)
        << refused.err;
  }

  const test::CliRun info = test::run_qorv(dir, fmt::format("info '{}'", native.string()), 120);
  EXPECT_EQ(info.status, 0) << info.err;
  const test::CliRun exported = test::run_qorv(
      dir, fmt::format("export '{}' '{}' --time 0", native.string(), (dir / "b").string()), 120);
  EXPECT_EQ(exported.status, 0) << exported.err;
}

}  // namespace
