// A path read from text that holds a NUL, in every setting of a
// configuration, a layout and an array folder's metadata.json: one line
// naming the setting, the file before the NUL untouched, nothing created or
// removed.
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

// Every path under `root` with what each file holds, the run's own
// captured streams left out.
std::map<std::string, std::string> entries_and_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (rel == "stdout.txt" || rel == "stderr.txt") continue;
    out[rel] = e.is_regular_file() ? test::read_text(e.path()) : "<folder>";
  }
  return out;
}

std::size_t lines_in(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

struct NulCase {
  std::string name;     // what is tried
  std::string args;     // the command line
  std::string message;  // the one line on stderr
};

void expect_refused_untouched(const test::TempDir& dir, const std::vector<NulCase>& cases) {
  for (const NulCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = entries_and_bytes(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(entries_and_bytes(dir.path()), before) << "the run created or removed a file";
  }
}

// A frame of the series named before the NUL: the reported case (the lock
// "<output>.lock" cut at the NUL was that frame, made and removed), and a
// NUL in each other path setting of a configuration, spelled by the JSON
// escape and by the YAML one.
TEST(PathTexts, ANulInAConfigurationPathNamesTheSetting) {
  test::TempDir dir;
  fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "in", fs::copy_options::recursive);
  const std::string in = (dir / "in").string();
  const std::string frame = (dir / "in" / fs::directory_iterator(dir / "in")->path().filename()).string();
  const std::string out = (dir / "o.qorv").string();
  struct Setting {
    std::string key, yaml, shown;  // the setting, its YAML text, its repr
  };
  const std::vector<Setting> settings{
      {"paths.output_model", "\"" + frame + "\\u0000.qorv\"", "'" + frame + "\\x00.qorv'"},
      {"paths.output_path", "\"" + frame + "\\0.qorv\"", "'" + frame + "\\x00.qorv'"},
      {"paths.input_path", "\"" + in + "\\u0000/x\"", "'" + in + "\\x00/x'"},
      {"paths.input_folder", "\"" + frame + "\\0\"", "'" + frame + "\\x00'"},
      {"data.tile_name", "\"h01v02\\0x\"", "'h01v02\\x00x'"},
  };
  std::vector<NulCase> cases;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const Setting& s = settings[i];
    const auto dot = s.key.find('.');
    const std::string section = s.key.substr(0, dot), key = s.key.substr(dot + 1);
    std::map<std::string, std::map<std::string, std::string>> doc{
        {"paths", {{"input_path", "\"" + in + "\""}, {"output_model", "\"" + out + "\""}}}};
    if (section == "paths" && key.starts_with("input")) doc["paths"].erase("input_path");
    if (section == "paths" && key.starts_with("output")) doc["paths"].erase("output_model");
    doc[section][key] = s.yaml;
    std::string text;
    for (const auto& [sec, items] : doc) {
      text += sec + ":\n";
      for (const auto& [k, v] : items) text += "  " + k + ": " + v + "\n";
    }
    const std::string config = dir.str(fmt::format("c{}.yaml", i));
    std::ofstream(config) << text;
    cases.push_back({s.key, "compress '" + config + "'",
                     fmt::format("error: {}: {} must be a path without a NUL character, got {}\n", config, s.key,
                                 s.shown)});
  }
  expect_refused_untouched(dir, cases);
}

// A layout's folder, for both commands that take a layout, and a frame
// named by an array folder's metadata.json.
TEST(PathTexts, ANulInALayoutOrAFolderMetadataNamesTheSetting) {
  test::TempDir dir;
  fs::create_directories(dir / "in" / "A");
  const std::string layout = dir.str("layout.json");
  std::ofstream(layout) << R"({"variables": [{"subdir": "A"}, {"subdir": "A\u0000/../x"}]})";
  std::vector<NulCase> cases;
  for (const std::string command : {"estimate", "auto-encode"}) {
    cases.push_back({command + " --layout",
                     fmt::format("{} '{}' --dataset-mode dual_var_multiband --layout '{}'", command,
                                 (dir / "in").string(), layout),
                     fmt::format("error: {}: layout['variables'][1]['subdir'] must be a path without a NUL character, "
                                 "got 'A\\x00/../x'\n",
                                 layout)});
  }
  expect_refused_untouched(dir, cases);

  const CliRun made = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", (fs::path(QORV_TEST_DATA) / "cbers4_crop").string(),
                                                (dir / "arr").string()));
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path meta = dir / "arr" / "metadata.json";
  std::string text = test::read_text(meta);
  const auto at = text.find(".npy\"");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 4, "\\u0000.x");
  std::ofstream(meta, std::ios::binary | std::ios::trunc) << text;
  for (const std::string command : {"estimate", "auto-encode"}) {
    SCOPED_TRACE(command);
    const auto before = entries_and_bytes(dir.path());
    const std::string extra = command == "auto-encode" ? " '" + (dir / "o.qorv").string() + "' --dry-run" : "";
    const CliRun r = run_qorv(dir, fmt::format("{} '{}'{}", command, (dir / "arr").string(), extra));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_in(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(meta.string() + ": frames[0]['file'] must be a path without a NUL character, got '"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(entries_and_bytes(dir.path()), before);
  }
}

}  // namespace
