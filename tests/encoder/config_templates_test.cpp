// The YAML layer and the template writer: key order, short reals, texts
// that must stay texts, presets, folders created, and bad YAML.
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/planner/config_templates.hpp"
#include "qorv/encoder/planner/config_yaml.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::encoder;
using core::Json;

// Sends settings through the YAML writer and reader and then through the template generator, which
// builds on both. The central rule is the round trip: to_yaml has to quote each text that would
// otherwise come back as another kind, and keep a real recognisable as a real, so that parse_yaml
// returns an equal document. Key order survives as well. Input that would silently lose a setting
// is refused with a message led by the file name.
TEST(ConfigYaml, WritesShortRealsAndKeepsKinds) {
  // The outer keys stand in the order b, a on purpose: a writer that sorted its keys would fail
  // the position check below.
  const Json doc = {{"b", {{"x", 0.1}, {"neg", -1.0}, {"z", 1e-05}, {"n", 30}, {"big", 12345678901234}}},
                    {"a", {{"date", "2024-01-01"}, {"num_text", "42"}, {"yes", "true"}, {"none", nullptr},
                           {"flag", false}, {"plain", "native_cpu"}, {"list", Json::array({0, 10})},
                           {"empty", ""}, {"path", "/data/x y/z.tif"}}}};
  const std::string text = to_yaml(doc);
  EXPECT_NE(text.find("x: 0.1\n"), std::string::npos) << text;
  // The trailing ".0" is what lets the value come back as a real; written as "-1" it would be read
  // as an integer.
  EXPECT_NE(text.find("neg: -1.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("date: '2024-01-01'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    - 0\n    - 10\n"), std::string::npos) << text;
  EXPECT_LT(text.find("b:"), text.find("a:"));
  // "yes" is a boolean word to some YAML readers and "true" to all, so the key and the value are
  // both quoted to remain text.
  EXPECT_NE(text.find("  'yes': 'true'\n"), std::string::npos);
  const Json back = parse_yaml(text);
  EXPECT_EQ(back, doc);
  // The kind is asked for directly, because an integer and a real of the same value can compare
  // equal.
  EXPECT_TRUE(back["b"]["neg"].is_number_float());
  EXPECT_TRUE(back["a"]["date"].is_string());

  // Hand-written YAML: plain scalars resolve by kind, quoted ones stay text.
  const Json hand = parse_yaml("a: 2024-01-01\nb: '7'\nc: 7\nd: 1.5e3\ne: ~\nf: True\ng: [1, 2]\nh: .inf\n");
  EXPECT_EQ(hand["a"], "2024-01-01");
  EXPECT_EQ(hand["b"], "7");
  EXPECT_EQ(hand["c"], 7);
  EXPECT_EQ(hand["d"], 1500.0);
  EXPECT_TRUE(hand["e"].is_null());
  EXPECT_EQ(hand["f"], true);
  EXPECT_EQ(hand["g"], Json::array({1, 2}));
  EXPECT_TRUE(std::isinf(hand["h"].get<double>()));

  // rfind with position 0 matches at the start or not at all, so 0 means the message begins with
  // this prefix; the parser's own wording after it stays free.
  EXPECT_EQ(test::error_of<core::ValueError>([] { parse_yaml("a: [1, 2\n", "cfg.yaml"); }).rfind("cfg.yaml: invalid YAML: ", 0),
            0u);
  test::TempDir dir;
  EXPECT_THROW(load_yaml_file(dir / "missing.yaml"), core::FileNotFoundError);

  // A key given twice in one mapping would lose one of its values without a
  // word: refused by its dotted name, led by the file.
  const std::pair<const char*, const char*> twice[] = {
      {"a: 1\na: 2\n", "cfg.yaml: a is given twice"},
      {"training: {epochs: 1, lr: 0.1, epochs: 2}\n", "cfg.yaml: training.epochs is given twice"},
      {"data: {x: 1}\ntraining: {x: 1}\n", "<no error>"},
      {"l: [{k: 1, k: 2}]\n", "cfg.yaml: l.k is given twice"},
      // So would every setting of a second document.
      {"a: 1\n---\na: 2\n",
       "cfg.yaml: the file holds 2 YAML documents, and one is read: what the others set would be dropped"},
      {"a: 1\n---\n", "cfg.yaml: the file holds 2 YAML documents, and one is read: what the others set would be dropped"},
      {"---\na: 1\n...\n", "<no error>"},
  };
  // error_of gives "<no error>" when nothing is thrown, so one comparison covers accepted and
  // refused texts. Duplicates count per mapping: x under both data and training is fine. A list
  // adds no index to the dotted name, giving l.k. An empty second document still counts, while a
  // lone "---" or "..." marker does not add one.
  for (const auto& [text, outcome] : twice) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { parse_yaml(text, "cfg.yaml"); }), outcome) << text;
  }
}

TEST(ConfigTemplates, PresetsAndFile) {
  struct Case {
    std::string sensor;
    int n_bands;
    std::string name;
  };
  // The preset lookup heeds letter case but the project name is upper-cased: "landsat" finds its 7
  // bands, while "Landsat" gets 10, the same as the unknown "worldview", and both spellings are
  // titled LANDSAT.
  for (const Case& c : std::vector<Case>{{"landsat", 7, "LANDSAT Compression"},
                                         {"sylvane", 1, "SYLVANE Compression"},
                                         {"Landsat", 10, "LANDSAT Compression"},
                                         {"worldview", 10, "WORLDVIEW Compression"}}) {
    const Json doc = config_template(c.sensor);
    EXPECT_EQ(doc["data"]["n_bands"], c.n_bands) << c.sensor;
    EXPECT_EQ(doc["project"]["name"], c.name);
  }
  EXPECT_EQ(config_template("landsat")["project"]["description"], "Compression configuration for LANDSAT data");
  EXPECT_EQ(SENSOR_CONFIGS().size(), 4u);
  // Sorted keys would put "landsat" ahead of "sentinel2", so this also shows that the presets keep
  // the order they were listed in.
  EXPECT_EQ(SENSOR_CONFIGS().begin().key(), "sentinel2");

  test::TempDir dir;
  // None of the three folders exists yet; the generator has to create the whole chain before it
  // writes.
  const auto path = dir / "a" / "b" / "c" / "t.yaml";
  const std::string out = test::captured_stdout([&] { generate_config_template("modis", path.string()); });
  EXPECT_EQ(out, "Config template saved to " + path.string() + "\n");
  const std::string text = test::read_text(path);
  const Json back = load_yaml_file(path);
  EXPECT_EQ(back, config_template("modis"));
  std::vector<std::string> sections;
  for (auto it = back.begin(); it != back.end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"project", "paths", "data", "training", "output"}));
  EXPECT_TRUE(back["data"]["global_start_date"].is_string());
  EXPECT_NE(text.find("xy_per_level_scale: 1.41\n"), std::string::npos);
  EXPECT_NE(text.find("ref_t_for_deformation: -1.0\n"), std::string::npos);
  EXPECT_NE(text.find("input_valid_range:\n"), std::string::npos) << text;
  // Generating again over an existing file must succeed and give the same bytes, so the output may
  // not depend on the run.
  test::captured_stdout([&] { generate_config_template("modis", path.string()); });
  EXPECT_EQ(test::read_text(path), text);
  // The finished file stands alone: no partial file may remain beside it after a successful write.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
}
