// The `qorv` program as users run it: help, exit statuses with one error
// line, planning, configuration files and templates.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs `qorv <args>` with output captured in `dir`.
CliRun run_qorv(const test::TempDir& dir, const std::string& args) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string cmd = fmt::format("'{}' {} > '{}' 2> '{}'", QORV_CLI, args, out.string(), err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(QorvCli, HelpAndUsageErrors) {
  test::TempDir dir;
  CliRun r = run_qorv(dir, "--help");
  EXPECT_EQ(r.status, 0);
  for (const char* cmd : {"auto-encode", "compress", "estimate", "info", "template", "sizing"}) {
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
  r = run_qorv(dir, "auto-encode --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--dry-run"), std::string::npos);
  for (const char* bad : {"", "bogus", "estimate", "estimate a --block 0", "auto-encode a --tile x", "sizing 10"}) {
    r = run_qorv(dir, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << bad << ": " << r.err;
  }
}

TEST(QorvCli, UserErrorsGiveOneLine) {
  test::TempDir dir;
  std::ofstream(dir / "bad.yaml") << "train: [1, 2\n";
  std::ofstream(dir / "typo.yaml") << "paths: {input_path: x, output_model: y.qorv}\ntrain: {epohcs: 3}\n";
  std::ofstream(dir / "not_a.qorv") << "plain text";
  struct Case {
    std::string args, message_start;
  };
  for (const Case& c : std::vector<Case>{
           {"estimate " + (dir / "missing").string(), "error: " + (dir / "missing").string() + " not found"},
           {"auto-encode " + (dir / "missing").string() + " --dry-run", "error: "},
           {"compress " + (dir / "none.yaml").string(), "error: [Errno 2] No such file or directory"},
           {"compress " + (dir / "bad.yaml").string(), "error: " + (dir / "bad.yaml").string() + ": invalid YAML: "},
           {"compress " + (dir / "typo.yaml").string(),
            "error: " + (dir / "typo.yaml").string() + ": unknown configuration key 'train.epohcs'"},
           {"info " + (dir / "not_a.qorv").string(), "error: "}}) {
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(line_count(r.err), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << c.args << ": " << r.err;
  }
}

TEST(QorvCli, EstimateSaveConfigAndTemplate) {
  test::TempDir dir;
  for (int d = 1; d <= 3; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  CliRun r = run_qorv(dir, fmt::format("estimate '{}' --block 2 --save-config '{}'", (dir / "in").string(),
                                (dir / "plan.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("--- Auto-estimated params", 0), 0u);
  EXPECT_NE(r.out.find("Configuration saved to "), std::string::npos);
  const auto cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
  EXPECT_EQ(cfg.block_size, (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(cfg.global_start_date, "2024-01-01");

  // A dry run writes nothing but the configuration it was asked for.
  r = run_qorv(dir, fmt::format("auto-encode '{}' --dry-run --residuals --mode native_cpu --save-config '{}'",
                            (dir / "in").string(), (dir / "dry.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n(dry-run: not training)\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 3);
  const auto dry = encoder::QORVConfig::from_yaml(dir / "dry.yaml");
  EXPECT_TRUE(dry.save_residuals);
  EXPECT_EQ(dry.params["train_mode"], "native_cpu");

  r = run_qorv(dir, fmt::format("template landsat '{}'", (dir / "t" / "landsat.yaml").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(encoder::QORVConfig::from_yaml(dir / "t" / "landsat.yaml").n_bands, 7);

  r = run_qorv(dir, "sizing 2048 1024 10");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Suggested xy_hash_size: 20"), std::string::npos);
}
