// QORVConfig reading both shapes, refusing bad entries, and writing back;
// the argument mapping of compress; block sizes and compound layouts.
#include <fstream>
#include <limits>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/planner/config_templates.hpp"
#include "qorv/encoder/planner/param_planner.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::encoder;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Runs the real planner on a probe result filled in by hand, giving the tests below a dictionary
// that is valid in every section. No raster is read, so /data/stack need not exist.
Json exported_plan() {
  ProbeResult p;
  p.input_folder = "/data/stack";
  p.H = 100;
  p.W = 120;
  p.T = 10;
  p.n_bands = 2;
  p.dtype = "int16";
  // One date for each of the T = 10 steps, 2024-01-01 to 2024-01-10; the first becomes the
  // expected global_start_date.
  for (int i = 0; i < 10; ++i) p.dates.push_back(core::DateTime::from_ymd(2024, 1, 1 + i));
  return plan_to_config_dict(estimate_params(p), "/data/stack", "/data/stack/stack.qorv");
}

}  // namespace

TEST(QORVConfig, ReadsTheExportedPlanAndWritesItBack) {
  const Json d = exported_plan();
  const QORVConfig c = QORVConfig::from_dict(d);
  EXPECT_EQ(c.input_folder, "/data/stack");
  EXPECT_EQ(c.output_model, "/data/stack/stack.qorv");
  EXPECT_EQ(c.dataset_mode, "standard");
  EXPECT_EQ(c.global_start_date, "2024-01-01");
  EXPECT_EQ(c.data_scale, 0.0001);
  // The dictionary spells this setting train.mode; in params it is held as train_mode.
  EXPECT_EQ(c.params["train_mode"], "native_wgpu");
  EXPECT_EQ(c.params["epochs"], 30);
  EXPECT_EQ(c.params["disable_temporal"], false);
  EXPECT_EQ(c.block_size, (std::pair<std::int64_t, std::int64_t>{1, 1}));
  // The plan carries one threshold per band, hence two equal entries for n_bands = 2.
  EXPECT_EQ(c.residual_threshold, Json::array({0.005, 0.005}));
  EXPECT_FALSE(c.tiled_enabled);
  // Compares configurations, not dictionaries: to_dict may write another shape than the plan's as
  // long as reading it back loses nothing.
  EXPECT_EQ(QORVConfig::from_dict(c.to_dict()), c);

  test::TempDir dir;
  // The file route adds number formatting and YAML parsing, so values such as 0.0001 and the list
  // of thresholds must also survive being turned into text.
  c.save_yaml(dir / "c.yaml");
  EXPECT_EQ(QORVConfig::from_yaml(dir / "c.yaml"), c);
}

// A template goes through the same from_dict as an exported plan, and its settings are spread over
// typed fields, params and extras.
TEST(QORVConfig, ReadsTheTemplateShape) {
  Json t = config_template("landsat");
  const QORVConfig c = QORVConfig::from_dict(t);
  EXPECT_EQ(c.input_folder, "./data/tiffs");
  EXPECT_EQ(c.params["train_dtype"], "float16");
  EXPECT_EQ(c.params["xy_per_level_scale"], 1.41);
  EXPECT_EQ(c.quantization_bit, 16);
  // Kept in extras rather than refused as an unknown key, the fate of the misspelt train.epohcs in
  // the next test.
  EXPECT_EQ(c.extras["ref_t_for_deformation"], -1.0);
  EXPECT_EQ(c.n_bands, 7);
}

// Puts one bad entry at a time into an otherwise valid plan, so the error can come from that entry
// alone.
TEST(QORVConfig, RefusesBadEntries) {
  const Json good = exported_plan();
  struct Case {
    std::string section, key;
    Json value;
    // The whole text is compared, including how the value is shown. That is the value as read, not
    // as typed: lr -1 appears as -1.0, and the single block_size 100000 as the pair (100000,
    // 100000).
    std::string message;
  };
  // The two block_size lists fail at different stages: [1, 2, 3] has the wrong length and is
  // quoted as the list given, while [0, 2] has a valid form, becomes a pair and then fails the
  // range, so it is quoted as (0, 2). Bands in messages count from 1, so the infinite second scale
  // is band 2. The out_dtype of 1 << 20 characters is quoted up to 80 characters with its length,
  // 1048576 bytes, which keeps the message short.
  for (const Case& c : std::vector<Case>{
           {"train", "epochs", "abc", "train.epochs must be an integer, got 'abc'"},
           {"train", "epohcs", 3, "unknown configuration key 'train.epohcs'"},
           {"train", "lr", true, "train.lr must be a number, got True"},
           {"train", "block_size", Json::array({0, 2}), "train.block_size must be at least 1, got (0, 2)"},
           {"train", "block_size", Json::array({1, 2, 3}),
            "train.block_size must be an integer or a list of one or two integers, got [1, 2, 3]"},
           {"data", "global_start_date", "soon", "data.global_start_date must be an ISO date such as 2024-01-01, got 'soon'"},
           {"output", "save_residuals", "yes", "output.save_residuals must be true or false, got 'yes'"},
           // The log flag changes every decoded value: a boolean only (null
           // is its default, false).
           {"train", "use_log", "false", "train.use_log must be true or false, got 'false'"},
           {"train", "use_log", "yes", "train.use_log must be true or false, got 'yes'"},
           {"train", "use_log", 1, "train.use_log must be true or false, got 1"},
           {"tiled", "overlap", -1, "tiled.overlap must be >= 0"},
           {"tiled", "t_overlap", -2, "tiled.t_overlap must be >= 0"},
           {"train", "lr", -1, "train.lr must be a finite number of at least 0, not -1.0"},
           {"train", "lr", std::numeric_limits<double>::quiet_NaN(),
            "train.lr must be a finite number of at least 0, not nan"},
           {"train", "lr", std::numeric_limits<double>::infinity(),
            "train.lr must be a finite number of at least 0, not inf"},
           {"paths", "input_path", "", "paths.input_path is missing"},
           // Settings of the right kind that would ruin the data or fail late.
           {"data", "data_scale", 0, "data.data_scale must be a finite number above 0, not 0"},
           {"data", "data_scale", -0.0001, "data.data_scale must be a finite number above 0, not -0.0001"},
           {"data", "data_scale", std::numeric_limits<double>::quiet_NaN(),
            "data.data_scale must be a finite number above 0, not nan"},
           {"data", "data_scale", Json::array({0.1, std::numeric_limits<double>::infinity()}),
            "data.data_scale must be finite numbers above 0, not inf (band 2)"},
           {"data", "input_valid_range", Json::array({std::numeric_limits<double>::quiet_NaN(), 1}),
            "data.input_valid_range must be two numbers [low, high] with low not above high (a bound may be infinite), "
            "not [nan, 1.0]"},
           {"data", "input_valid_range", Json::array({1, 0}),
            "data.input_valid_range must be two numbers [low, high] with low not above high (a bound may be infinite), "
            "not [1.0, 0.0]"},
           {"data", "n_bands", 0, "data.n_bands must be at least 1, got 0"},
           {"data", "global_end_date", "2016-01-01",
            "data.global_end_date 2016-01-01T23:59:59 is before data.global_start_date 2017-06-01T00:00:00: the date "
            "window runs backwards"},
           {"train", "block_size", 100000,
            "train.block_size must be at most 64 in train mode native_wgpu, whose containers the native engine reads, "
            "got (100000, 100000)"},
           {"train", "epochs", 0, "train.epochs must be at least 1, got 0"},
           {"train", "epochs", -3, "train.epochs must be at least 1, got -3"},
           {"train", "imp_refresh_epochs", 0, "train.imp_refresh_epochs must be at least 1, got 0"},
           {"train", "mode", "bogus", "train.mode: train_mode must be one of: native_cpu, native_wgpu, native_cuda, "
                                      "tcnn_cuda"},
           {"tiled", "only_tiles", Json::array(), "tiled.only_tiles selects no tile: nothing to encode"},
           // The plan leaves tiling off.
           {"tiled", "only_tiles", Json::array({Json::array({0, 0})}),
            "tiled.only_tiles selects tiles, but tiled.enabled is false, so the input is one tile; enable tiling or "
            "remove tiled.only_tiles"},
           {"output", "out_dtype", "bogus", "output.out_dtype 'bogus' is not a data type (float32, float64, int16, uint8, ...)"},
           {"output", "out_dtype", std::string(1 << 20, 'x'),
            "output.out_dtype '" + std::string(80, 'x') + "'... (1048576 bytes) is not a data type (float32, float64, "
            "int16, uint8, ...)"}}) {
    // A fresh copy for each case; changing good itself would let one bad entry leak into the next
    // case.
    Json d = good;
    // The index operator adds a key the plan does not have, which is how the misspelt epohcs gets
    // in.
    d[c.section][c.key] = c.value;
    // The message quotes both ends of the window, so the start is pinned as well. A bare end date
    // is taken to the last second of its day (23:59:59) and a start date to midnight, so a window
    // with equal dates still spans that day.
    if (c.key == "global_end_date") d["data"]["global_start_date"] = "2017-06-01";
    EXPECT_EQ(test::error_of<core::ValueError>([&] { QORVConfig::from_dict(d); }), c.message) << c.key;
  }
  Json d = good;
  // An unknown section is refused by its name, even when it holds no setting.
  d["extra"] = Json::object();
  EXPECT_EQ(test::error_of<core::ValueError>([&] { QORVConfig::from_dict(d); }), "unknown configuration section 'extra'");
  d = good;
  // A section that is not a mapping is reported as a whole, before any key is looked up in it.
  d["train"] = 5;
  EXPECT_EQ(test::error_of<core::ValueError>([&] { QORVConfig::from_dict(d); }), "train must be a mapping, got 5");
  // A null setting is unset, not an error.
  d = good;
  d["train"]["epochs"] = nullptr;
  // The key is left out, not stored as null, so later code can test for its presence;
  // compress_arguments then passes no epochs at all.
  EXPECT_FALSE(QORVConfig::from_dict(d).params.contains("epochs"));
}

// The settings no trainer or reader gives a meaning to, as a configuration
// file writes them, refused with the file named and what is wrong with them.
TEST(QORVConfig, RefusesRatesAndHalosAsWrittenInAFile) {
  // Unlike the cases above, these travel through YAML text, where .nan and 1e400 must be parsed
  // into doubles before the same range checks can refuse them.
  test::TempDir dir;
  struct Case {
    std::string section, line, message;
  };
  for (const Case& c : std::vector<Case>{{"train", "lr: -1", "train.lr must be a finite number of at least 0, not -1.0"},
                                         {"train", "lr: .nan", "train.lr must be a finite number of at least 0, not nan"},
                                         {"tiled", "t_overlap: -1", "tiled.t_overlap must be >= 0"},
                                         // Past a double's range a number reads as infinite.
                                         {"train", "lr: 1e400", "train.lr must be a finite number of at least 0, not inf"},
                                         {"data", "data_scale: -1e400",
                                          "data.data_scale must be a finite number above 0, not -inf"}}) {
    const fs::path yaml = dir / "c.yaml";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // from_yaml opens it. Opening truncates, so each case replaces the last. Only the paths and
    // one setting are written: the other sections may be absent.
    std::ofstream(yaml) << "paths: {input_path: /data/stack, output_model: /data/out.qorv}\n"
                        << c.section << ":\n  " << c.line << "\n";
    // from_yaml puts the file's path and a colon in front of the message that from_dict gives for
    // the same value.
    EXPECT_EQ(test::error_of<core::ValueError>([&] { QORVConfig::from_yaml(yaml); }), yaml.string() + ": " + c.message)
        << c.line;
  }
}

// Settings the chunk readers and writers give a meaning to are kept as
// given: any mask word, a valid range with an open side or of one value, a
// block past the native engine's side in the mode whose reader takes it.
TEST(QORVConfig, KeepsSettingsThatHaveAMeaning) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string section, key;
    Json value;
  };
  // Accepted edges of rules tested above: a range may be open on one side, and [5, 5] passes
  // because low equals high, whereas [1, 0] is refused. The mask words come back exactly as spelt,
  // capital included.
  for (const Case& c : std::vector<Case>{{"output", "mask_mode", "Dynamic"},
                                         {"output", "mask_mode", "per-frame"},
                                         {"data", "input_valid_range", Json::array({0, inf})},
                                         {"data", "input_valid_range", Json::array({-inf, 1})},
                                         {"data", "input_valid_range", Json::array({5, 5})}}) {
    Json d = exported_plan();
    d[c.section][c.key] = c.value;
    const QORVConfig cfg = QORVConfig::from_dict(d);
    // mask_mode is wrapped in Json to give both branches of the conditional one type, so one
    // comparison serves both keys.
    EXPECT_EQ(c.key == "mask_mode" ? Json(cfg.mask_mode) : cfg.input_valid_range, c.value) << c.value;
  }
  Json d = exported_plan();
  for (const char* dtype : {"int16", "f4", "uint8", "int8"}) {
    d["output"]["out_dtype"] = dtype;
    // The spelling is kept: "f4" stays "f4" and is not rewritten to a longer name.
    EXPECT_EQ(QORVConfig::from_dict(d).out_dtype, dtype);
  }
  // A selection of tiles is refused while tiling is off, so the switch has to be set along with
  // it.
  d["tiled"]["enabled"] = true;
  d["tiled"]["only_tiles"] = Json::array({Json::array({0, 1})});
  EXPECT_TRUE(QORVConfig::from_dict(d).only_tiles);
  // A rate of 0 trains nothing but keeps the initial weights: a container.
  d = exported_plan();
  d["train"]["lr"] = 0.0;
  d["train"]["lr_hash"] = 0.0;
  EXPECT_EQ(QORVConfig::from_dict(d).params["lr"], 0.0);
  // lr_hash is the network trainer's to judge: the native one ignores it.
  d["train"]["lr_hash"] = -0.005;
  EXPECT_EQ(QORVConfig::from_dict(d).lr_hash, -0.005);
  d = exported_plan();
  // 65 is one above the native limit of 64, so the training mode alone decides between acceptance
  // here and refusal below.
  d["train"]["block_size"] = 65;
  d["train"]["mode"] = "tcnn_cuda";
  EXPECT_EQ(QORVConfig::from_dict(d).block_size, (std::pair<std::int64_t, std::int64_t>{65, 65}));
  // The block size of 65 is still in d; changing the mode is enough to turn the accepted
  // dictionary into a refused one.
  d["train"]["mode"] = "native_cpu";
  EXPECT_EQ(test::error_of<core::ValueError>([&] { QORVConfig::from_dict(d); }),
            "train.block_size must be at most 64 in train mode native_cpu, whose containers the native engine reads, "
            "got (65, 65)");
}

// compress_arguments turns a configuration into an EncodeTiledCall, which is inspected field by
// field. The test keeps changing one configuration, so later checks depend on the settings made
// before them.
TEST(CompressArguments, MapsTheConfiguration) {
  QORVConfig c = QORVConfig::from_dict(exported_plan());
  // Learning rate of the hash grids by training mode.
  struct LrCase {
    // Json rather than a string, so that null can stand for a configuration with no train_mode.
    Json mode;
    double lr;
    // Empty means the configuration sets no rate for the hash grids and one has to be chosen for
    // it.
    std::optional<double> lr_hash;
    double want;
  };
  // A given lr_hash wins: 0.002 is passed on although lr is 0.01. Without one, native_wgpu uses lr
  // itself, 0.01, while tcnn_cuda gets 0.005. A configuration without a mode is treated like
  // tcnn_cuda, not like the native modes.
  for (const LrCase& k : std::vector<LrCase>{{"native_wgpu", 0.01, {}, 0.01},
                                             {"native_cpu", 0.01, 0.002, 0.002},
                                             {"tcnn_cuda", 0.01, {}, 0.005},
                                             {nullptr, 0.01, {}, 0.005}}) {
    // Works on a copy, because erasing train_mode from c would break the checks further down.
    QORVConfig x = c;
    if (k.mode.is_null()) {
      x.params.erase("train_mode");
    } else {
      x.params["train_mode"] = k.mode;
    }
    x.params["lr"] = k.lr;
    x.lr_hash = k.lr_hash;
    EXPECT_EQ(compress_arguments(x).params_override["lr_hash"], k.want) << k.mode;
  }
  // The size that is passed on as long as the configuration's batch_size has not been set; a value
  // set there replaces it.
  EXPECT_EQ(compress_arguments(c).params_override["batch_size"], 524288);
  c.batch_size = 65536;
  EXPECT_EQ(compress_arguments(c).params_override["batch_size"], 65536);

  // Filled in while tiling is still off, to show which of the four are held back.
  c.xy_tile_size = 2000;
  c.t_tile_size = 150;
  c.tile_overlap = 32;
  c.t_tile_overlap = 4;
  EncodeTiledCall a = compress_arguments(c);
  // With tiling off, both tile sizes become -1 and the overlap in time 0, but the spatial overlap
  // of 32 is passed on regardless.
  EXPECT_EQ(std::tuple(a.xy_tile_size, a.t_tile_size, a.overlap, a.t_overlap), std::tuple(-1, -1, 32, 0));
  c.tiled_enabled = true;
  a = compress_arguments(c);
  EXPECT_EQ(std::tuple(a.xy_tile_size, a.t_tile_size, a.overlap, a.t_overlap), std::tuple(2000, 150, 32, 4));

  // Separates false from unset: the false flag must reach the overrides, while the erased epochs
  // and the temporal_mode that was never set must not appear, not even as null.
  c.params["enable_deformation"] = false;
  c.params.erase("epochs");
  c.block_size = {2, 2};
  a = compress_arguments(c);
  EXPECT_EQ(a.params_override["enable_deformation"], false);
  EXPECT_FALSE(a.params_override.contains("epochs"));
  EXPECT_FALSE(a.params_override.contains("temporal_mode"));
  // The bit depth travels twice, in the overrides and in a field of the call, and the two must
  // agree.
  EXPECT_EQ(a.params_override["quantization_bit"], 8);
  EXPECT_EQ(a.params_override["train_mode"], "native_wgpu");
  EXPECT_EQ(a.quantization_bit, 8);
  EXPECT_EQ(a.block_size, (std::pair<std::int64_t, std::int64_t>{2, 2}));
  // The override keys follow the fixed order, then lr_hash and batch_size.
  std::vector<std::string> keys;
  // Relies on Json iterating in insertion order; sorted keys would put batch_size ahead of lr_hash
  // and xy_hash_size.
  for (auto it = a.params_override.begin(); it != a.params_override.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "xy_hash_size");
  EXPECT_EQ(keys[keys.size() - 2], "lr_hash");
  EXPECT_EQ(keys.back(), "batch_size");

  // The built-in year-file layout takes data_scale as its variables' scales;
  // the encoder is then given none to apply a second time. A layout of
  // one's own leaves data_scale to the encoder.
  c.dataset_mode = "sylvane";
  c.tile_name = "n042e117";
  c.data_scale = Json::array({0.1, 0.01});
  a = compress_arguments(c);
  // Variable 1 takes the second scale, 0.01.
  EXPECT_EQ(a.layout["variables"][1]["scale"], 0.01);
  EXPECT_TRUE(a.data_scale.is_null());
  // Giving back the very layout that was just derived makes it the caller's own, so data_scale now
  // passes through as [0.1, 0.01] instead of becoming null.
  c.layout = a.layout;
  EXPECT_EQ(compress_arguments(c).data_scale, c.data_scale);
}

TEST(Normalisation, BlockSizes) {
  using P = std::pair<std::int64_t, std::int64_t>;
  // Null means no block size was given, which is an empty result and not an error.
  EXPECT_FALSE(_normalize_block_size(nullptr));
  // One number, bare or alone in a list, sets both sides; two numbers keep their order.
  EXPECT_EQ(_normalize_block_size(4), P(4, 4));
  EXPECT_EQ(_normalize_block_size(Json::array({4})), P(4, 4));
  EXPECT_EQ(_normalize_block_size(Json::array({4, 8})), P(4, 8));
  // Fractions inside a list are cut to whole numbers, 2.9 to 2, whereas a bare 2.5 is refused
  // below with a TypeError.
  EXPECT_EQ(_normalize_block_size(Json::array({2.9, 3})), P(2, 3));
  for (const Json& bad : {Json::array(), Json::array({1, 2, 3})}) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { _normalize_block_size(bad); }),
              "block_size must be an int or a 1-2 element sequence");
  }
  EXPECT_THROW(_normalize_block_size(2.5), core::TypeError);
  // Sides below 1 would divide the grid by zero or less.
  for (const Json& bad : {Json(0), Json(-3), Json::array({-2.5, 1})}) {
    EXPECT_THROW(_normalize_block_size(bad), core::ValueError) << bad;
  }
}

TEST(Normalisation, CompoundLayouts) {
  QORVConfig c = QORVConfig::from_dict(exported_plan());
  // The plan's standard mode needs no layout, which is reported as null.
  EXPECT_TRUE(_resolve_compound_layout(c).is_null());
  // Case is ignored in recognising the mode, but the message repeats the caller's spelling.
  c.dataset_mode = "Sylvane";
  EXPECT_EQ(test::error_of<core::ValueError>([&] { _resolve_compound_layout(c); }),
            "dataset_mode='Sylvane' requires data.tile_name or data.layout");
  c.tile_name = "n042e117";
  // The scales are taken by position, 0.1 for LAI and 0.004 for FPAR; the third, 9, goes unused.
  c.data_scale = Json::array({0.1, 0.004, 9});
  const Json layout = _resolve_compound_layout(c);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(layout.dump(),
            R"({"variables":[{"name":"LAI","subdir":"LAI/n042e117","scale":0.1},{"name":"FPAR","subdir":"FPAR/n042e117","scale":0.004}],"bands_per_file":73,"step_days":5})");
  c.data_scale = nullptr;
  // With no data_scale the variables get a neutral scale of 1.0, but a list that is too short is
  // an error, as the next check shows.
  EXPECT_EQ(_resolve_compound_layout(c)["variables"][1]["scale"], 1.0);
  c.data_scale = Json::array({0.1});
  EXPECT_EQ(test::error_of<core::ValueError>([&] { _resolve_compound_layout(c); }),
            "Sylvane data_scale requires [LAI scale, FPAR scale]");
  // Case is folded but spaces are not trimmed, so this is no compound mode. The result is null
  // even though data_scale still holds the one-element list that was refused a moment ago.
  c.dataset_mode = " sylvane";
  EXPECT_TRUE(_resolve_compound_layout(c).is_null());
  // An empty object still counts as a given layout. It is returned before data_scale is examined;
  // otherwise the one-element list would raise the error above.
  c.layout = Json::object();
  c.dataset_mode = "sylvane";
  EXPECT_EQ(_resolve_compound_layout(c), Json::object());
}
