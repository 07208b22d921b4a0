// A window's end given as a date alone (midnight) takes in its whole day,
// from a configuration file and from the library alike: the frames of that
// day lie inside the window the run checks and the one it stores; any
// other end is the instant given.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Two 8 x 8 float32 frames dated as Sentinel-2 names date them, the
// second at 10:07:28 on 2015-08-20.
fs::path dated_folder(const fs::path& folder) {
  int f = 0;
  for (const char* name : {"s2_D20150731T100009_.tif", "s2_D20150820T100728_.tif"}) {
    std::vector<double> v(64);
    for (int p = 0; p < 64; ++p) v[static_cast<std::size_t>(p)] = 0.5 + 0.25 * std::sin(0.4 * p + f);
    test::write_tiff((folder / name).string(), {.width = 8, .height = 8, .type = GDT_Float32, .values = v});
    ++f;
  }
  return folder;
}

constexpr const char* kQuickModel = R"({"decoder_hidden": 8, "n_hidden_layers": 1, "xy_hash_size": 8,
  "t_hash_size": 8, "epochs": 1, "train_mode": "native_cpu", "batch_size": 64, "early_stop": false})";

std::string stored_end(const fs::path& container) {
  const format::Container c = format::Container::open(container);
  return core::to_text(*c.meta.time->global_end);
}

// The run through encode_tiled, its dates as the library takes them.
void encode_in_library(const fs::path& in, const fs::path& out, const std::string& start, const std::string& end) {
  EncodeTiledOptions o;
  o.bake_preview = false;
  o.params_override = core::loads(kQuickModel);
  o.global_start_date = core::from_isoformat(start);
  o.global_end_date = core::from_isoformat(end);
  test::captured_stdout([&] { encode_tiled(in, out, o); });
}

// The run through a configuration file, its dates as YAML texts.
void encode_from_yaml(const fs::path& in, const fs::path& out, const std::string& start, const std::string& end) {
  const fs::path yaml = out.parent_path() / "plan.yaml";
  std::string train;
  const Json model = core::loads(kQuickModel);
  for (const auto& [k, v] : model.items()) {
    train += fmt::format("  {}: {}\n", k == "train_mode" ? "mode" : k, core::dumps(v));
  }
  std::ofstream(yaml) << fmt::format(
      "paths:\n  input_path: {}\n  output_model: {}\ndata:\n  dataset_mode: standard\n  global_start_date: '{}'\n"
      "  global_end_date: '{}'\ntrain:\n{}output:\n  bake_preview: false\n",
      in.string(), out.string(), start, end, train);
  test::captured_stdout([&] { encoder::compress(encoder::QORVConfig::from_yaml(yaml)); });
}

class DateWindow : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
};

TEST_F(DateWindow, AnEndGivenAsADateAloneTakesInItsWholeDay) {
  struct Case {
    std::string start, end;
    std::string stored;  // the window's end in meta.json; empty: refused
    std::string said;    // part of the refusal, "{0}" where a configuration's names read "data."
  };
  const std::vector<Case> cases{
      {"2015-08-01", "2015-08-20", "2015-08-20T23:59:59Z", ""},
      // A start later on the end's day runs no window backwards.
      {"2015-08-20T10:00:00", "2015-08-20", "2015-08-20T23:59:59Z", ""},
      // Midnight at an offset takes in that day at that offset.
      {"2015-08-01", "2015-08-20T00:00:00+02:00", "2015-08-20T23:59:59+02:00", ""},
      {"2015-08-01", "2015-08-20T10:07:28", "2015-08-20T10:07:28Z", ""},
      {"2015-08-01", "2015-08-20T10:07:27", "",
       "global_start_date 2015-08-01T00:00:00 to global_end_date 2015-08-20T10:07:27 holds none of the frames, dated "
       "2015-07-31T10:00:09 to 2015-08-20T10:07:28"},
      {"2015-08-01", "2015-08-19", "",
       "global_start_date 2015-08-01T00:00:00 to global_end_date 2015-08-19T23:59:59 holds none of the frames, dated "
       "2015-07-31T10:00:09 to 2015-08-20T10:07:28"},
      {"2015-08-21", "2015-08-20", "",
       "{0}global_end_date 2015-08-20T23:59:59 is before {0}global_start_date 2015-08-21T00:00:00: the date window "
       "runs backwards"},
  };
  using Entry = void (*)(const fs::path&, const fs::path&, const std::string&, const std::string&);
  for (const auto& [entry_name, entry] : {std::pair<const char*, Entry>{"library", encode_in_library},
                                          std::pair<const char*, Entry>{"yaml", encode_from_yaml}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} to {}", entry_name, c.start, c.end));
      test::TempDir dir;
      const fs::path in = dated_folder(dir / "in"), out = dir / "out.qorv";
      if (c.stored.empty()) {
        const std::string said = test::error_of<core::ValueError>([&] { entry(in, out, c.start, c.end); });
        const std::string want = fmt::format(fmt::runtime(c.said), entry == encode_from_yaml ? "data." : "");
        EXPECT_NE(said.find(want), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      ASSERT_NO_THROW(entry(in, out, c.start, c.end));
      EXPECT_EQ(stored_end(out), c.stored);
    }
  }
}

}  // namespace
}  // namespace qorv::tiled
