// What `qorv info` and the exports say is what one file holds: a chunk
// whose sizes the two decoders would read apart is refused alike by the
// report, the native export and the network's, naming the member; and a
// report taken while the file is replaced comes whole from one of the files.
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Three chunks side by side: a first, a middle and a last one.
test::GridSpec three_chunks() { return {.T = 3, .H = 4, .W = 9, .x_cuts = {3, 6}}; }

TEST(OneReading, ASizeThatIsNoWholeNumberIsRefusedAlikeByEveryReader) {
  test::TempDir dir;
  struct Case {
    const char* key;
    double value;
    std::size_t chunk;
  };
  // The fixture's grids have base resolutions 2 (time) and 4 (space); the
  // native engine truncates each fraction back to them.
  const std::vector<Case> cases{
      {"t_base_resolution", 2.4, 0},  {"t_base_resolution", 2.5, 0}, {"t_base_resolution", 2.9, 2},
      {"t_base_resolution", 2.0000016, 1}, {"xy_base_resolution", 4.5, 1}, {"xy_base_resolution", 4.4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} in chunk {}", c.key, c.value, c.chunk));
    test::GridSpec s = three_chunks();
    s.tweak = [&](testing_support::BlobParts& parts, std::size_t i) {
      if (i == c.chunk) parts.model_config[c.key] = c.value;
    };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const std::string chunk = fmt::format("chunks/t0000_y0000_x{:04d}.qorvc", c.chunk);
    const std::string problem =
        fmt::format("{}: chunk metadata model_config.{} {} is not a whole number, but it is a size or count the "
                    "decoders read as one",
                    chunk, c.key, core::float_repr(c.value));

    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, 1) << info.out;
    EXPECT_EQ(info.err, "error: 1 of 3 chunks could not be read\n");
    EXPECT_NE(info.out.find("  unreadable:    " + chunk + ": ValueError: chunk metadata model_config." + c.key),
              std::string::npos)
        << info.out;
    for (const char* mode : {"native_cpu", "tcnn_cuda"}) {
      SCOPED_TRACE(mode);
      const fs::path out = dir / "c" / mode;
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}' --mode {}", file.string(), out.string(), mode));
      EXPECT_EQ(exp.status, 1) << exp.out;
      EXPECT_EQ(exp.err, fmt::format("error: {}: {}\n", file.string(), problem));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// Two containers that differ in every figure the report prints (size,
// chunks, bands' scaling, sidecars) take turns at one name, each put there
// by a rename, while `qorv info` reads it: each report is one of the two
// whole, never lines of both.
TEST(OneReading, InfoWhileTheFileIsReplacedReportsOneFile) {
  test::TempDir dir;
  test::GridSpec small = three_chunks();
  test::GridSpec large{.T = 3, .H = 6, .W = 8, .x_cuts = {4}};
  large.edit_meta = [](format::Meta& m) { m.bands[0].scale_factor = 0.5; };
  large.sidecars = {{"metrics.json", core::Bytes(4096, ' ')}};
  const fs::path target = dir / "live.qorv";
  const std::vector<fs::path> sources{test::write_grid_container(dir / "small.qorv", small),
                                      test::write_grid_container(dir / "large.qorv", large)};
  std::vector<std::string> reports;
  for (const fs::path& source : sources) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", target.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    reports.push_back(r.out);
  }
  ASSERT_NE(reports[0], reports[1]);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // Bounded: the reports below end it, and so does its own count.
    for (int i = 0; i < 200000 && !stop; ++i) {
      const fs::path next = dir / fmt::format("next{}.qorv", i % 2);
      fs::copy_file(sources[static_cast<std::size_t>(i % 2)], next, fs::copy_options::overwrite_existing);
      fs::rename(next, target);
      ++swaps;
    }
  });
  int mixed = 0;
  for (int run = 0; run < 60; ++run) {
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", target.string()), 60);
    if (r.out != reports[0] && r.out != reports[1]) {
      ++mixed;
      ADD_FAILURE() << "run " << run << " (status " << r.status << "):\n" << r.out << r.err;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 60);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
