// What a run prints of a text read from a file, a configuration's path, a
// layout's folder, an array folder's frame and band names, a container's
// fields: the control characters escaped ("\x1b"), as a command-line path
// is, and long texts and numbers cut, so no line acts on the terminal or
// runs to thousands of characters.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

const std::string kEsc = "\x1b[31mred\x1b[0m";     // as read
const std::string kShown = "\\x1b[31mred\\x1b[0m";  // as printed

// Every line of `text` holds no control character and is at most `longest`
// long.
void expect_plain_short_lines(const std::string& text, std::size_t longest = 400) {
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string line = text.substr(from, end - from);
    EXPECT_LE(line.size(), longest) << line.substr(0, 200);
    for (const char ch : line) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << "a control character in: " << line;
    }
    from = end + 1;
  }
}

// The texts of an input: a configuration's input path, a layout's folder,
// an array folder's frame file and band name, each holding ESC sequences.
TEST(PrintedTexts, TextsOfAnInputAreEscapedInEveryLine) {
  test::TempDir dir;
  struct Case {
    std::string what, args, shown;  // shown: in the error line, or the output
  };
  std::vector<Case> cases;

  const std::string config = dir.str("c.yaml");
  std::ofstream(config) << "paths:\n  input_path: \"" << dir.str("in") << "\\e[31mred\\e[0m\"\n  output_model: \""
                        << dir.str("o.qorv") << "\"\n";
  cases.push_back({"a configuration's input_path", "compress '" + config + "'", dir.str("in") + kShown});

  fs::create_directories(dir / "in" / "A");
  const std::string layout = dir.str("layout.json");
  std::ofstream(layout) << R"({"variables": [{"subdir": "B\u001b[31mred\u001b[0m"}, {"subdir": "A"}]})";
  for (const std::string command : {"estimate", "auto-encode"}) {
    cases.push_back({command + " of a layout's subdir",
                     fmt::format("{} '{}' --dataset-mode dual_var_multiband --layout '{}'", command,
                                 (dir / "in").string(), layout),
                     "B" + kShown});
  }

  const CliRun made = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", (fs::path(QORV_TEST_DATA) / "cbers4_crop").string(),
                                                (dir / "arr").string()));
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path meta = dir / "arr" / "metadata.json";
  const std::string text = test::read_text(meta);
  std::string frame = text;
  const auto at = frame.find(".npy\"");
  ASSERT_NE(at, std::string::npos);
  frame.insert(at, "\\u001b[31mred\\u001b[0m");
  std::ofstream(dir / "frame.json", std::ios::binary) << frame;
  for (const std::string command : {"estimate", "auto-encode"}) {
    cases.push_back({command + " of a frame of an array folder", command + " '" + (dir / "arr").string() + "'",
                     kShown + ".npy"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what.ends_with("array folder")) fs::copy_file(dir / "frame.json", meta, fs::copy_options::overwrite_existing);
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(test::line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    expect_plain_short_lines(r.out + r.err);
  }

  // A band named by the array folder: the run's lines, and the report on the
  // container it wrote.
  const auto names = text.find("\"band_names\"");
  ASSERT_NE(names, std::string::npos);
  std::string named = text;
  const auto first = named.find('"', named.find('[', names)) + 1;
  named.insert(first, "\\u001b[31mred\\u001b[0m");
  std::ofstream(meta, std::ios::binary | std::ios::trunc) << named;
  const std::string out = dir.str("named.qorv");
  const CliRun run =
      run_qorv(dir, fmt::format("auto-encode '{}' '{}' --epochs 1 --mode native_cpu", (dir / "arr").string(), out));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("quality " + kShown), std::string::npos) << run.out;
  expect_plain_short_lines(run.out + run.err);
  const CliRun info = run_qorv(dir, "info '" + out + "'");
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("    [" + kShown), std::string::npos) << info.out;
  expect_plain_short_lines(info.out + info.err);
}

// A container's fields: the report and both exports show them escaped and
// cut, numbers included, and each says what it refuses in one such line.
TEST(PrintedTexts, AContainersFieldsAreEscapedAndCutInEveryLine) {
  test::TempDir dir;
  const std::string big(5000, 'x');
  struct Case {
    std::string what;
    std::function<void(format::Meta&)> edit;
    bool refused;
  };
  const std::vector<Case> cases{
      {"a crs of ESC sequences", [&](format::Meta& m) { m.crs = core::Json(kEsc + big); }, true},
      // GDAL reads the code and leaves the rest.
      {"a code followed by ESC sequences", [&](format::Meta& m) { m.crs = core::Json("EPSG:4326" + kEsc + big); },
       false},
      {"a band description of ESC sequences",
       [&](format::Meta& m) { m.bands[0].description = core::Json(kEsc + big); }, false},
      {"a band unit of a line break", [&](format::Meta& m) { m.bands[0].unit = core::Json("m\nfake line"); }, false},
      {"a long time value", [&](format::Meta& m) { (*m.time->values)[0] = core::Json(big); }, true},
      {"a time value of ESC sequences", [&](format::Meta& m) { (*m.time->values)[0] = core::Json(kEsc); }, true},
      {"a transform offset of 1e308", [&](format::Meta& m) { m.transform = format::Affine(10, 0, 1e308, 0, -10, -1e308); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::GridSpec s{.T = 3, .H = 4, .W = 6, .x_cuts = {3}};
    s.edit_meta = c.edit;
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, c.refused ? 1 : 0) << info.err;
    expect_plain_short_lines(info.out + info.err);
    for (const char* out : {"frames", "frames.nc"}) {
      const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / out).string()));
      EXPECT_EQ(exp.status, c.refused ? 1 : 0) << exp.err;
      expect_plain_short_lines(exp.out + exp.err);
    }
  }
}

}  // namespace
