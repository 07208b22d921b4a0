// The tools users run beside the programs (the export checker and the
// scripts that encode, sweep or load a container) take the files and
// folders they are given as the programs do: a named pipe is never opened
// and a device never read, a name that is no file or folder to read is one
// "error: ..." line led by it with status 1, and a frame the encoder takes
// as missing is missing to the checker too. Every run is bounded in time.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

using namespace qorv;
namespace fs = std::filesystem;

// The export checker is built with the benchmarks; a build without them
// (the sanitizer builds) runs the other tools' cases only.
#ifdef QORV_EXPORT_CHECK
constexpr bool kExportCheckBuilt = true;
#else
#define QORV_EXPORT_CHECK ""
constexpr bool kExportCheckBuilt = false;
#endif
#define SKIP_WITHOUT_EXPORT_CHECK() \
  if (!kExportCheckBuilt) GTEST_SKIP() << "export_check is built with the benchmarks"

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string script(const std::string& rel) {
  return (rel.ends_with(".py") ? "python3 " : "bash ") + q(fs::path(QORV_SOURCE_DIR) / rel);
}

// The build folder the programs lie in, as the scripts take it.
fs::path build_dir() { return fs::path(QORV_CLI).parent_path(); }

// An input that is no file or folder to read, made at `p`, and the end of
// the one line that refuses it where a folder and where a file is asked for
// (empty: no refusal there).
struct BadInput {
  std::string name;
  std::function<void(const fs::path&)> make;
  std::string as_folder, as_file;
};

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> cases{
      {"missing", [](const fs::path&) {}, ": [Errno 2] No such file or directory",
       ": [Errno 2] No such file or directory"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, " is not a folder",
       " is not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, " is not a folder",
       " is not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "", " is a folder; name a file"},
      {"link that leads nowhere", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       ": a link that cannot be resolved (No such file or directory)",
       ": a link that cannot be resolved (No such file or directory)"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); },
       ": a link that cannot be resolved (Too many levels of symbolic links)",
       ": a link that cannot be resolved (Too many levels of symbolic links)"},
  };
  return cases;
}

// Runs `command` on the bad input named "{}" in `args` (made in a folder of
// its own) and expects the one refusal line led by it, status 1, nothing
// on stdout and the input, when a pipe, never opened.
void expect_refused(const std::string& command, const std::string& args, bool folder) {
  for (const BadInput& c : bad_inputs()) {
    const std::string& tail = folder ? c.as_folder : c.as_file;
    if (tail.empty()) continue;
    SCOPED_TRACE(c.name);
    test::TempDir inputs, run;
    const fs::path bad = inputs / "input";
    std::error_code ec;
    c.make(bad);
    std::optional<test::PipeWatch> watch;
    if (fs::is_fifo(fs::symlink_status(bad, ec))) watch.emplace(bad);
    const test::ChildRun r = test::run_child(run, command, fmt::format(fmt::runtime(args), q(bad)));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + bad.string() + tail + "\n");
    if (watch) EXPECT_FALSE(watch->opened());
  }
}

// A file where each tool asks for a folder.
void expect_file_refused_as_folder(const std::string& command, const std::string& args) {
  test::TempDir inputs, run;
  const fs::path file = inputs / "input";
  { std::ofstream(file) << "x"; }
  const test::ChildRun r = test::run_child(run, command, fmt::format(fmt::runtime(args), q(file)));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "error: " + file.string() + " is not a folder\n");
}

TEST(ToolInputs, EveryToolRefusesWhatIsNoFileOrFolderToRead) {
  test::TempDir empty;
  fs::create_directories(empty / "folder");
  const std::string folder = q(empty / "folder");
  const std::string check = q(QORV_EXPORT_CHECK);
  for (const std::string args : {"{} " + folder + " --scale 1 --bound 1", folder + " {} --scale 1 --bound 1"}) {
    if (!kExportCheckBuilt) break;
    SCOPED_TRACE("export_check " + args);
    expect_refused(check, args, /*folder=*/true);
    expect_file_refused_as_folder(check, args);
  }
  const std::string bounds = script("scripts/real-series-bounds.sh");
  {
    SCOPED_TRACE("real-series-bounds.sh");
    expect_refused(bounds, q(build_dir()) + " {}", /*folder=*/true);
    expect_file_refused_as_folder(bounds, q(build_dir()) + " {}");
  }
  // The build folder the scripts that run the built programs are given.
  for (const auto& [rel, args] : std::vector<std::pair<std::string, std::string>>{
           {"scripts/real-series-bounds.sh", "{} " + folder},
           {"scripts/run-bench.sh", "{}"},
           {"scripts/run-fuzz.sh", "{} 1"},
           {"scripts/viewer-screenshot.sh", "{}"}}) {
    SCOPED_TRACE(rel + " " + args);
    expect_refused(script(rel), args, /*folder=*/true);
  }
  {
    SCOPED_TRACE("corrupt-sweep.py");
    expect_refused(script("scripts/corrupt-sweep.py"), q(QORV_CLI) + " {} --flips 1 --cuts 1", /*folder=*/false);
    // The program it runs is judged first, so its fault is never the
    // container's; a file one may not run is refused too.
    const std::string absent = q(empty / "absent.qorv");
    expect_refused(script("scripts/corrupt-sweep.py"), "{} " + absent + " --flips 1 --cuts 1", /*folder=*/false);
    test::TempDir run;
    const fs::path plain = empty / "plain";
    { std::ofstream(plain) << "#!/bin/sh\n"; }
    const test::ChildRun r = test::run_child(run, script("scripts/corrupt-sweep.py"), q(plain) + " " + absent);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + plain.string() + ": [Errno 13] Permission denied\n");
  }
  {
    SCOPED_TRACE("server_load.sh");
    expect_refused(script("bench/server_load.sh"), q(QORV_SERVER) + " {} 1", /*folder=*/false);
  }
  const std::string symbols = script("scripts/check-plugin-symbols.sh");
  for (const std::string args : {"{} " + q(QORV_CLI), q(QORV_CLI) + " {}", q(QORV_CLI) + " " + q(QORV_CLI) + " {}"}) {
    SCOPED_TRACE("check-plugin-symbols.sh " + args);
    expect_refused(symbols, args, /*folder=*/false);
  }
}

// A regular file that holds no symbols to list is named with the reason.
TEST(ToolInputs, ThePluginCheckNamesAFileItCannotList) {
  test::TempDir inputs, run;
  const fs::path text = inputs / "notes.txt";
  { std::ofstream(text) << "not an object file\n"; }
  const test::ChildRun r =
      test::run_child(run, script("scripts/check-plugin-symbols.sh"), q(text) + " " + q(QORV_CLI));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + text.string() + ": cannot list its dynamic symbols (file format not recognized)\n");
}

// The sweep holds the container and its edited copies in memory: a larger
// one is refused from its size before a byte is read.
TEST(ToolInputs, TheSweepRefusesAContainerBeyondItsBound) {
  test::TempDir inputs, run;
  const fs::path big = inputs / "big.qorv";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, (std::uintmax_t{256} << 20) + 1);  // sparse: no disk taken
  const test::ChildRun r = test::run_child(run, script("scripts/corrupt-sweep.py"), q(QORV_CLI) + " " + q(big));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, fmt::format("error: {} holds 268435457 bytes; the sweep takes at most 268435456\n", big.string()));
}

// A source frame of two bands and three pixels, and the export the
// container gives of it: a pixel with a missing band is missing whole.
struct MaskCase {
  std::string name;
  GDALDataType type;
  double band0;                  // pixel 1's first band; the others hold data
  std::optional<double> nodata;  // the source's declaration
  bool export_masks_pixel;       // the export holds pixel 1 missing
  int masked = 0, lost = 0;      // what the checker counts
};

void write_pair(const fs::path& dir, const MaskCase& c) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> source{1.0, c.band0, 3.0, 4.0, 5.0, 6.0};
  std::vector<double> exported{1.0, c.export_masks_pixel ? nan : c.band0, 3.0,
                               4.0, c.export_masks_pixel ? nan : 5.0,     6.0};
  test::write_tiff((dir / "src" / "s_D20240101_.tif").string(),
                   {.width = 3, .height = 1, .bands = 2, .type = c.type, .values = source, .nodata = c.nodata});
  test::write_tiff((dir / "out" / "s_D20240101_.tif").string(),
                   {.width = 3, .height = 1, .bands = 2, .type = GDT_Float32, .values = exported});
}

TEST(ToolInputs, TheCheckerTakesAMissingValueByTheEncodersRule) {
  SKIP_WITHOUT_EXPORT_CHECK();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<MaskCase> cases{
      {"NaN", GDT_Float32, std::nan(""), std::nullopt, true, 1, 0},
      {"+inf", GDT_Float32, inf, std::nullopt, true, 1, 0},
      {"-inf", GDT_Float32, -inf, std::nullopt, true, 1, 0},
      {"float64 beyond single precision", GDT_Float64, 1e300, std::nullopt, true, 1, 0},
      {"declared no-data", GDT_Float32, -9999.0, -9999.0, true, 1, 0},
      // Beside the edge: the largest magnitudes single precision holds are
      // data, and so is a value beside the declared one, so their pixel's
      // values are lost when the export drops them.
      {"float64 within single precision", GDT_Float64, 3.0e38, std::nullopt, true, 0, 2},
      {"beside the declared no-data", GDT_Float32, -9998.0, -9999.0, true, 0, 2},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir, run;
    write_pair(dir.path(), c);
    const test::ChildRun r = test::run_child(run, q(QORV_EXPORT_CHECK),
                                             q(dir / "src") + " " + q(dir / "out") + " --scale 1 --bound 1e30");
    EXPECT_EQ(r.status, c.lost == 0 ? 0 : 1) << r.out << r.err;
    EXPECT_NE(r.out.find(fmt::format("masked with their pixel: {}\n", c.masked)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fmt::format("  lost {}  ", c.lost)), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A frame the encoder cannot read is a missing frame of the series, to the
// checker as to the encoder; a pipe beside a frame is taken as absent.
// An exported frame that cannot be read is the checker's error.
TEST(ToolInputs, TheCheckerTakesAnUnreadableSourceFrameAsMissing) {
  SKIP_WITHOUT_EXPORT_CHECK();
  test::TempDir dir, run;
  const MaskCase plain{"", GDT_Float32, 2.0, std::nullopt, false};
  write_pair(dir.path(), plain);
  ASSERT_EQ(::mkfifo((dir / "src" / "s_D20240102_.tif").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "src" / "s_D20240103_.tif");
  ASSERT_EQ(::mkfifo((dir / "src" / "s_D20240101_.tif.aux.xml").c_str(), 0644), 0);
  for (const char* name : {"s_D20240102_.tif", "s_D20240103_.tif"}) {
    fs::copy_file(dir / "out" / "s_D20240101_.tif", dir / "out" / name);
  }
  test::PipeWatch frame(dir / "src" / "s_D20240102_.tif"), aux(dir / "src" / "s_D20240101_.tif.aux.xml");
  const std::string args = q(dir / "src") + " " + q(dir / "out") + " --scale 1 --bound 1";
  test::ChildRun r = test::run_child(run, q(QORV_EXPORT_CHECK), args);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"s_D20240102_.tif", "s_D20240103_.tif"}) {
    EXPECT_NE(r.out.find((dir / "src" / name).string() + " is not a regular file; a missing frame, as the encoder "
                                                          "takes it\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("frames 3  valid values 6  lost 0"), std::string::npos) << r.out;
  fs::remove(dir / "out" / "s_D20240103_.tif");
  ASSERT_EQ(::mkfifo((dir / "out" / "s_D20240103_.tif").c_str(), 0644), 0);
  test::PipeWatch exported(dir / "out" / "s_D20240103_.tif");
  r = test::run_child(run, q(QORV_EXPORT_CHECK), args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + (dir / "out" / "s_D20240103_.tif").string() + " is not a regular file\n");
  EXPECT_FALSE(frame.opened());
  EXPECT_FALSE(aux.opened());
  EXPECT_FALSE(exported.opened());
}

// The script that checks real series end to end, on a data folder holding
// a pipe beside its series and a series whose frames hold a pipe, a link
// to /dev/zero and infinite values in one band: the encoder and the checker
// agree on every missing frame and value, so nothing is lost.
TEST(ToolInputs, TheSeriesCheckAgreesWithTheEncoderOnMissingFramesAndValues) {
  SKIP_WITHOUT_EXPORT_CHECK();
  test::TempDir dir;
  const fs::path series = dir / "data" / "tiny";
  const double inf = std::numeric_limits<double>::infinity();
  for (int d = 1; d <= 4; ++d) {
    std::vector<double> v(2 * 8 * 8);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.1 * static_cast<double>((k * 7 + d) % 13);
    if (d == 2) v[5] = inf;
    if (d == 3) v[9] = -inf;
    test::write_tiff((series / fmt::format("t_D2024010{}_.tif", d)).string(),
                     {.width = 8, .height = 8, .bands = 2, .values = v});
  }
  ASSERT_EQ(::mkfifo((series / "t_D20240105_.tif").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", series / "t_D20240106_.tif");
  ASSERT_EQ(::mkfifo((dir / "data" / "pipe").c_str(), 0644), 0);
  test::PipeWatch frame(series / "t_D20240105_.tif"), beside(dir / "data" / "pipe");
  const std::string cmd = fmt::format("{} {} {} --epochs 1 --work {} > {} 2> {}", script("scripts/real-series-bounds.sh"),
                                      q(build_dir()), q(dir / "data"), q(dir / "work"), q(dir / "out.txt"),
                                      q(dir / "err.txt"));
  const int raw = std::system(test::bounded(cmd, 600).c_str());
  const std::string out = test::read_text(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << out << test::read_text(dir / "err.txt");
  // The series' row: 6 frames, 4 x 128 values of which 2 infinite, none
  // lost or over, the infinite values' 2 band neighbours masked with them.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\ntiny +native_cpu +6 +510 +0 +0 +2 )"))) << out;
  EXPECT_FALSE(frame.opened());
  EXPECT_FALSE(beside.opened());
}

// With --container the bound is the threshold the chunks record, also when
// no chunk needed corrections to keep it; only a container that records no
// threshold at all leaves the check without a bound.
TEST(ToolInputs, TheCheckerTakesTheRecordedThresholdWithoutCorrections) {
  SKIP_WITHOUT_EXPORT_CHECK();
  test::TempDir dir, run;
  fs::create_directories(dir / "src");
  for (int d = 1; d <= 2; ++d) {
    std::vector<double> v(8 * 8);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.1 * static_cast<double>((k * 7 + d) % 13);
    test::write_tiff((dir / "src" / fmt::format("t_D2024010{}_.tif", d)).string(),
                     {.width = 8, .height = 8, .bands = 1, .values = v});
  }
  const fs::path plain = dir / "plain.qorv", recorded = dir / "recorded.qorv";
  // A threshold no value passes: the network alone keeps it, and the
  // container holds its standard chunk only.
  test::ChildRun r = test::run_child(run, q(QORV_CLI),
                                     fmt::format("auto-encode {} {} --epochs 1 --residuals --residual-threshold 1000",
                                                 q(dir / "src"), q(plain)));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = test::run_child(run, q(QORV_CLI), fmt::format("export {} {}", q(plain), q(dir / "out")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  testing_support::copy_container_edited(plain, recorded, [](format::ChunkMeta& m) {
    m.has_residuals = false;
    format::ResidualInfo info;
    info.threshold = 1000.0;
    m.residual_info = info;
  });
  const auto bound_of = [&](const fs::path& container) {
    const test::ChildRun c = test::run_child(
        run, q(QORV_EXPORT_CHECK), fmt::format("{} {} --container {} --strict", q(dir / "src"), q(dir / "out"), q(container)));
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    std::smatch m;
    const std::regex bound(R"(\(bound ([^)]+)\)\n$)");
    return std::regex_search(c.out, m, bound) ? m[1].str() : "<no bound line> " + c.out;
  };
  EXPECT_EQ(bound_of(recorded), "1000");
  // No chunk records a threshold: the largest error metrics.json records is
  // the bound, and the export keeps it exactly.
  const format::Container c = format::Container::open(plain);
  const core::Bytes metrics_text = c.read_sidecar("metrics.json");
  const core::Json metrics = core::loads(std::string(metrics_text.begin(), metrics_text.end()));
  EXPECT_EQ(bound_of(plain), fmt::format("{:.6g}", metrics["bands"][0]["max"].get<double>()));
}

// The values a valid range screens out, and the other values of their
// pixels, are what the run reports: the checker counts them apart, as the
// run's line and the container's metrics count them, one chunk or tiles
// sharing a halo, and holds the container's counts to the source's.
TEST(ToolInputs, TheCheckerCountsWhatTheValidRangeScreenedOutAsTheRunDoes) {
  SKIP_WITHOUT_EXPORT_CHECK();
  test::TempDir dir, run;
  constexpr int kSide = 8, kBands = 2;
  std::vector<long long> expected(kBands, 0);
  long long pixels = 0;
  for (int d = 1; d <= 4; ++d) {
    std::vector<double> v(kBands * kSide * kSide);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<double>((k * 7919 + d * 131) % 14000) - 2000.0;
    v[3] = -9999;  // a missing value of band 0: its pixel is masked, not screened
    for (int p = 0; p < kSide * kSide; ++p) {
      bool missing = false, hit = false;
      for (int b = 0; b < kBands; ++b) {
        const double raw = v[b * kSide * kSide + p];
        const float x = static_cast<float>(raw) * static_cast<float>(1e-4);
        if (raw == -9999) {
          missing = true;
        } else if (x < 0.0f || x > 1.0f) {
          ++expected[b];
          hit = true;
        }
      }
      pixels += hit && !missing ? 1 : 0;
    }
    test::write_tiff((dir / "src" / fmt::format("t_D2024010{}_.tif", d)).string(),
                     {.width = kSide, .height = kSide, .bands = kBands, .type = GDT_Int16, .values = v, .nodata = -9999});
  }
  ASSERT_GT(pixels, 0);
  const std::string counts = fmt::format("valid range [0.0, 1.0] screened out {} pixels (values out of range: B1 {}, B2 {})",
                                         pixels, expected[0], expected[1]);
  test::ChildRun r = test::run_child(run, q(QORV_CLI), fmt::format("estimate {} --save-config {}", q(dir / "src"),
                                                                    q(dir / "plan.yaml")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const int tile : {0, 4}) {
    SCOPED_TRACE(tile > 0 ? "tiles of 4 with a halo of 2" : "one chunk");
    const fs::path container = dir / fmt::format("screened{}.qorv", tile), out = dir / fmt::format("out{}", tile);
    encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
    cfg.input_valid_range = core::Json::array({0, 1});
    cfg.params["train_mode"] = "native_cpu";
    cfg.params["epochs"] = 1;
    cfg.bake_preview = false;
    cfg.output_model = container.string();
    if (tile > 0) {
      cfg.tiled_enabled = true;
      cfg.xy_tile_size = tile;
      cfg.tile_overlap = 2;
    }
    cfg.save_yaml(dir / "screened.yaml");
    r = test::run_child(run, q(QORV_CLI), fmt::format("compress {}", q(dir / "screened.yaml")));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[encode_tiled]   " + counts + "\n"), std::string::npos) << r.out;
    const format::Container c = format::Container::open(container);
    const core::Bytes text = c.read_sidecar("metrics.json");
    const core::Json metrics = core::loads(std::string(text.begin(), text.end()));
    EXPECT_EQ(metrics["valid_range"], core::Json::array({0.0, 1.0}));
    EXPECT_EQ(metrics["n_screened_pixels"], pixels);
    for (int b = 0; b < kBands; ++b) EXPECT_EQ(metrics["bands"][b]["n_screened"], expected[b]) << b;
    r = test::run_child(run, q(QORV_CLI), fmt::format("export {} {}", q(container), q(out)));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = test::run_child(run, q(QORV_EXPORT_CHECK), fmt::format("{} {} --container {}", q(dir / "src"), q(out), q(container)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(counts + ", other values masked with their pixel: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  lost 0  over the bound 0"), std::string::npos) << r.out;
  }
  // A container that counts otherwise than its source holds is told.
  const fs::path miscounted = dir / "miscounted.qorv";
  testing_support::copy_container_edited(dir / "screened0.qorv", miscounted, [](format::ChunkMeta& m) {
    core::Json& record = m.extras["quality_metrics"];
    record["n_screened_pixels"] = core::to_int(record["n_screened_pixels"]) + 1;
  });
  r = test::run_child(run, q(QORV_EXPORT_CHECK), fmt::format("{} {} --container {}", q(dir / "src"), q(dir / "out0"), q(miscounted)));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("the container counts otherwise what its valid range screened out: {} pixels (the "
                                   "source {})\n", pixels + 1, pixels)),
            std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// The processes other than this one whose command line holds `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string cmdline = test::read_text(it->path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Starts `argv` in a session of its own with TMPDIR `tmp`, its output in
// `dir`; the pid.
pid_t start_script(const std::vector<std::string>& argv, const fs::path& tmp, const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // As a user starts it: a test run in the background ignores SIGINT.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    if (!std::freopen((dir / "script.out").c_str(), "w", stdout)) ::_exit(126);
    if (!std::freopen((dir / "script.err").c_str(), "w", stderr)) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// A script that runs the programs into a work folder of its own, ended by
// SIGTERM, SIGHUP or SIGINT while a program runs, ends that program and
// waits for it before the folder goes: the script dies of the signal, no
// program of it is left running, and nothing is left or made again in the
// temporary folder. Every wait is bounded; a program left over is killed.
TEST(ToolInputs, AnEndedScriptEndsItsProgramsBeforeItsWorkFolderGoes) {
  test::TempDir dir, run;
  fs::create_directories(dir / "data");
  fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "data" / "cbers4", fs::copy_options::recursive);
  const fs::path container = dir / "c.qorv";
  const test::ChildRun made = test::run_child(
      run, q(QORV_CLI), fmt::format("auto-encode {} {} --epochs 1", q(dir / "data" / "cbers4"), q(container)));
  ASSERT_EQ(made.status, 0) << made.err;
  struct Script {
    std::string name;
    std::vector<std::string> argv;
    std::function<bool(const fs::path& tmp)> at_work;  // a program of it is running
  };
  const auto any_under = [](const fs::path& tmp, const std::string& part) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find(part) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<Script> scripts{
      {"real-series-bounds.sh",
       {"bash", (fs::path(QORV_SOURCE_DIR) / "scripts/real-series-bounds.sh").string(), build_dir().string(),
        (dir / "data").string(), "--epochs", "200"},
       [&](const fs::path& tmp) { return any_under(tmp, ".qorv.parts"); }},
      {"corrupt-sweep.py",
       {"python3", (fs::path(QORV_SOURCE_DIR) / "scripts/corrupt-sweep.py").string(), QORV_CLI, container.string(),
        "--flips", "2000", "--cuts", "1"},
       [&](const fs::path& tmp) { return any_under(tmp, "case"); }},
  };
  // The series check builds and runs the export checker.
  if (!kExportCheckBuilt) scripts.erase(scripts.begin());
  for (const Script& s : scripts) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(fmt::format("{} ended by SIG{}", s.name, ::sigabbrev_np(sig)));
      const fs::path tmp = dir / fmt::format("tmp_{}_{}", s.name.substr(0, 4), sig);
      fs::create_directories(tmp);
      const pid_t pid = start_script(s.argv, tmp, dir.path());
      const bool working = test::eventually([&] { return s.at_work(tmp); }, std::chrono::seconds(120));
      ::kill(pid, sig);
      const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(90));
      if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ASSERT_TRUE(working) << test::read_text(dir / "script.err");
      ASSERT_TRUE(ended) << "the script did not end";
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == sig) << *ended << test::read_text(dir / "script.err");
      const std::vector<pid_t> left = processes_naming(dir.path().string());
      EXPECT_TRUE(left.empty()) << left.size() << " programs left running";
      for (const pid_t p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a program left would write meanwhile
      EXPECT_EQ(test::entries_of(tmp), std::vector<std::string>{});
    }
  }
}
