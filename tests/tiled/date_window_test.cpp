// A window's end given as a date alone (midnight) takes in its whole day,
// from a configuration file and from the library alike: the frames of that
// day lie inside the window the run checks and the one it stores; any
// other end is the instant given. In every layout that dates its own
// frames the run stores the frames its window takes, and no others.
#include <algorithm>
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
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"
#include "support/windowed_layouts.hpp"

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

// One run's input and window, the ends as texts (absent: open).
struct WindowRun {
  fs::path input;
  std::optional<std::string> dataset_mode;
  std::optional<Json> layout;
  std::optional<std::string> start, end;
};

// The run through encode_tiled, its dates as the library takes them; its log.
std::string encode_in_library(const WindowRun& r, const fs::path& out) {
  EncodeTiledOptions o;
  o.bake_preview = false;
  o.params_override = core::loads(kQuickModel);
  o.dataset_mode = r.dataset_mode;
  o.layout = r.layout;
  o.global_start_date = test::window_date(r.start);
  o.global_end_date = test::window_date(r.end);
  return test::captured_stdout([&] { encode_tiled(r.input, out, o); });
}

// The run through a configuration file, its dates as YAML texts; its log.
std::string encode_from_yaml(const WindowRun& r, const fs::path& out) {
  const fs::path yaml = out.parent_path() / "plan.yaml";
  std::string train, data;
  const Json model = core::loads(kQuickModel);
  for (const auto& [k, v] : model.items()) {
    train += fmt::format("  {}: {}\n", k == "train_mode" ? "mode" : k, core::dumps(v));
  }
  data += fmt::format("  dataset_mode: {}\n", r.dataset_mode.value_or("standard"));
  if (r.layout) data += fmt::format("  layout: {}\n", core::dumps(*r.layout));
  if (r.start) data += fmt::format("  global_start_date: '{}'\n", *r.start);
  if (r.end) data += fmt::format("  global_end_date: '{}'\n", *r.end);
  std::ofstream(yaml) << fmt::format("paths:\n  input_path: {}\n  output_model: {}\ndata:\n{}train:\n{}output:\n"
                                     "  bake_preview: false\n",
                                     r.input.string(), out.string(), data, train);
  return test::captured_stdout([&] { encoder::compress(encoder::QORVConfig::from_yaml(yaml)); });
}

using Entry = std::string (*)(const WindowRun&, const fs::path&);
const std::pair<const char*, Entry> kEntries[] = {{"library", encode_in_library}, {"yaml", encode_from_yaml}};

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
  for (const auto& [entry_name, entry] : kEntries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} to {}", entry_name, c.start, c.end));
      test::TempDir dir;
      const fs::path in = dated_folder(dir / "in"), out = dir / "out.qorv";
      const WindowRun run{.input = in, .start = c.start, .end = c.end};
      if (c.stored.empty()) {
        const std::string said = test::error_of<core::ValueError>([&] { entry(run, out); });
        const std::string want = fmt::format(fmt::runtime(c.said), entry == encode_from_yaml ? "data." : "");
        EXPECT_NE(said.find(want), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      ASSERT_NO_THROW(entry(run, out));
      EXPECT_EQ(stored_end(out), c.stored);
    }
  }
}

// In every layout that dates its own frames, a window's run stores the
// frames the window takes and no others: the container's time axis holds
// exactly their dates, the run names what it left out, and every stored
// frame keeps a time of its own, so interpolating at its instant gives the
// frame read by its index (a frame stored at a time held to the window's
// end would give another frame's values).
TEST_F(DateWindow, ARunStoresExactlyTheFramesItsWindowTakes) {
  test::TempDir dir;
  const std::vector<std::pair<test::WindowedLayout, std::vector<test::WindowCase>>> layouts{
      {test::windowed_dated_folder(dir / "a"), test::dated_folder_windows()},
      {test::windowed_array_folder(dir / "b"), test::dated_folder_windows()},
      {test::windowed_year_files(dir / "c"), test::year_file_windows()},
  };
  int run_number = 0;
  for (const auto& [entry_name, entry] : kEntries) {
    for (const auto& [l, windows] : layouts) {
      for (const test::WindowCase& w : windows) {
        SCOPED_TRACE(fmt::format("{}, {}: {} to {}", entry_name, l.name, w.start.value_or("-"), w.end.value_or("-")));
        const fs::path out = dir / fmt::format("run{}", run_number++) / "out.qorv";
        fs::create_directories(out.parent_path());
        const WindowRun run{.input = l.input, .dataset_mode = l.dataset_mode, .layout = l.layout, .start = w.start,
                      .end = w.end};
        const std::string log = entry(run, out);
        EXPECT_NE(log.find(fmt::format("takes {} of the {} frames and leaves out {}, ", w.taken.size(),
                                       l.dates.size(), l.dates.size() - w.taken.size())),
                  std::string::npos)
            << log;
        dataset::QORVDataset ds(out.string(), "native_cpu");
        std::vector<core::DateTime> taken;
        for (std::size_t i : w.taken) taken.push_back(l.dates[i]);
        ASSERT_EQ(ds.timestamps(), taken);
        for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
          const auto read = ds.read(t);
          const auto at_instant = ds.interpolate(dataset::TimeValue(taken[static_cast<std::size_t>(t)]));
          ASSERT_EQ(at_instant.shape(), read.shape());
          for (std::int64_t p = 0; p < read.size(); ++p) {
            ASSERT_NEAR(at_instant[p], read[p], 1e-4 * (1 + std::abs(read[p]))) << "frame " << t << " value " << p;
          }
        }
      }
    }
  }
}

// A frame the window leaves out is still a file of the input: an output
// named as it (or as its array) is refused before anything trains, from
// the library and from a configuration, and the frame stays as it was.
TEST_F(DateWindow, AnOutputOverAFrameTheWindowLeavesOutIsRefused) {
  test::TempDir dir;
  for (const test::WindowedLayout& l : {test::windowed_dated_folder(dir / "a"), test::windowed_array_folder(dir / "b")}) {
    std::vector<fs::path> frames;
    for (const auto& e : fs::directory_iterator(l.input)) {
      if (e.path().extension() == ".tif" || e.path().extension() == ".npy") frames.push_back(e.path());
    }
    std::sort(frames.begin(), frames.end());
    ASSERT_EQ(frames.size(), l.dates.size());
    const std::string before = test::read_text(frames.front());
    for (const auto& [entry_name, entry] : kEntries) {
      SCOPED_TRACE(fmt::format("{}, {}", entry_name, l.name));
      const WindowRun run{.input = l.input, .dataset_mode = l.dataset_mode, .start = "2015-07-31"};
      const std::string said = test::error_of<core::ValueError>([&] { entry(run, frames.front()); });
      EXPECT_NE(said.find("would replace it; name another output"), std::string::npos) << said;
      EXPECT_EQ(test::read_text(frames.front()), before);
    }
  }
}

}  // namespace
}  // namespace qorv::tiled
