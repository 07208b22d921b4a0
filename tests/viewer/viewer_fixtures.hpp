// Shared pieces of the viewer tests: one QApplication on the offscreen
// platform, a UI double that answers dialogs from a script, and small
// single-chunk containers written with the tiny test network.
#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "qorv/core/json.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"
#include "support/chunk_fixtures.hpp"

namespace qorv::viewer::interactive::fixtures {

// Builds the application on the first call and returns that same object afterwards. It is never
// deleted, so it outlives the widgets of every test, and it has to be called before a test
// constructs its first widget.
inline QApplication& app() {
  // QApplication keeps references to argc and argv instead of copying them, so they must live as
  // long as it does, hence static storage.
  static int argc = 1;
  static char name[] = "test_viewer";
  static char* argv[] = {name, nullptr};
  // The platform variable is set before the constructor reads it. The final 0 means a value
  // already in the environment wins, so a run can still choose another platform.
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *a;
}

// Tiled encoding with a small grid and the shortest schedule, corrections
// at 0.015: the viewer needs a plausible field, not a well-trained one, and
// the corrections carry the rest.
inline tiled::EncodeTiledOptions quick_tiled_options(std::int64_t xy_tile_size, const std::string& train_mode) {
  tiled::EncodeTiledOptions options;
  options.xy_tile_size = xy_tile_size;
  options.overlap = 2;
  options.save_residuals = true;
  options.residual_threshold = 0.015;
  options.params_override = core::loads(R"({
    "xy_hash_size": 12, "xy_base_resolution": 4, "xy_n_levels": 4, "xy_per_level_scale": 1.6,
    "xy_features_per_level": 2, "t_hash_size": 12, "t_base_resolution": 2, "t_n_levels": 3,
    "t_per_level_scale": 1.6, "t_features_per_level": 2, "decoder_hidden": 16, "n_hidden_layers": 1,
    "epochs": 1, "batch_size": 256, "lr": 0.01, "early_stop": false})");
  (*options.params_override)["train_mode"] = train_mode;
  return options;
}

struct Message {
  std::string kind, title, text;
};

// Tests queue the answers before they trigger a command, then read back what the viewer asked and
// reported. No call blocks, and parent widgets and file filters are ignored.
class ScriptedUi final : public UiServices {
 public:
  std::deque<std::string> paths;  // answers to open/save/folder dialogs, in order
  // An empty queue and a queued nullopt give get_int the same answer.
  std::deque<std::optional<std::int64_t>> ints;
  std::vector<Message> messages;
  std::vector<std::string> offered_names;
  std::vector<std::string> prompts;
  // Runs as each message box would open (a nested event loop, say).
  std::function<void(const Message&)> on_message;

  std::string next() {
    // An exhausted script answers with an empty path, which the tests use as a cancelled dialog.
    if (paths.empty()) return {};
    std::string p = paths.front();
    paths.pop_front();
    return p;
  }
  std::string open_file(QWidget*, const std::vector<FileFilter>&) override { return next(); }
  std::string save_file(QWidget*, const std::string& initial, const std::string&, const std::vector<FileFilter>&) override {
    // Recorded before the answer is taken, so the name is kept even when the script has no path
    // left.
    offered_names.push_back(initial);
    return next();
  }
  std::string choose_directory(QWidget*, const std::string&) override { return next(); }
  // The default and the bounds are ignored: a scripted number is returned unclamped.
  std::optional<std::int64_t> get_int(QWidget*, const std::string&, const std::string& prompt, std::int64_t,
                                      std::int64_t, std::int64_t) override {
    prompts.push_back(prompt);
    if (ints.empty()) return std::nullopt;
    auto v = ints.front();
    ints.pop_front();
    return v;
  }
  void info(QWidget*, const std::string& t, const std::string& m) override { record({"info", t, m}); }
  void warning(QWidget*, const std::string& t, const std::string& m) override { record({"warning", t, m}); }
  void error(QWidget*, const std::string& t, const std::string& m) override { record({"error", t, m}); }
  void record(const Message& m) {
    // The callback runs before the message is stored, so meanwhile messages.back() is still the
    // previous box, if there was one.
    if (on_message) on_message(m);
    messages.push_back(m);
  }
};

// A one-chunk container of T frames (H x W, 3 bands) with a georeference.
inline std::filesystem::path write_fixture(const std::filesystem::path& path, std::int64_t H = 24, std::int64_t W = 32,
                                           const std::vector<std::string>& times = {"2024-01-01T00:00:00",
                                                                                     "2024-03-01T00:00:00",
                                                                                     "2024-03-01T12:00:00",
                                                                                     "2024-06-01T00:00:00"},
                                           format::NamedEntries sidecars = {},
                                           core::Json train_data_range = core::Json::array({core::Json::array({0.0, 1.0})})) {
  namespace ts = qorv::testing_support;
  ts::BlobParts parts;
  parts.model_config = ts::tiny_model_config(3);
  // The weights are built from the configuration set just above, so the two must stay in this
  // order.
  parts.weights = ts::tiny_weights(parts.model_config);
  parts.train_data_range = std::move(train_data_range);
  core::Json time_values = core::Json::array();
  for (const auto& t : times) time_values.push_back(t);
  // Without times the container still holds one frame: max(0, 1) = 1, while the four default times
  // give T = 4.
  const auto T = static_cast<std::int64_t>(std::max<std::size_t>(times.size(), 1));
  // With this transform, column 4 starts at 600000 + 4 * 30 = 600120 and row 2 at 5000000 - 2 * 30
  // = 4999940.
  core::Json meta_doc = core::loads(R"({"format": "qorv", "version": "0.9", "axes": ["time", "y", "x", "band"],
    "dtype": "uint16", "bands": [{"name": "red"}, {"name": "nir"}, {"name": "blue"}],
    "crs": "EPSG:32633",
    "transform": {"a": 30, "b": 0, "c": 600000, "d": 0, "e": -30, "f": 5000000}})");
  meta_doc["shape"] = core::Json::array({T, H, W, 3});
  // The normalised time spans the frames given (two or more), so frames
  // close together still decode apart.
  meta_doc["time"] = core::Json::object({{"global_start", times.size() >= 2 ? times.front() : "2024-01-01T00:00:00"},
                                         {"global_end", times.size() >= 2 ? times.back() : "2024-06-01T00:00:00"}});
  // With no times the key is left out altogether, though the start and end dates remain.
  if (!times.empty()) meta_doc["time"]["values"] = time_values;
  core::Json manifest_doc = core::loads(R"({"format": "qorv", "version": "0.9",
    "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}},
    "chunks": [{"id": [0, 0, 0], "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0}]})");
  // The single chunk covers the whole array, by default 0 to 4, 0 to 24 and 0 to 32, so the bounds
  // must follow the shape.
  manifest_doc["chunks"][0]["bounds"] = core::Json::object(
      {{"time", core::Json::array({0, T})}, {"y", core::Json::array({0, H})}, {"x", core::Json::array({0, W})}});
  // The blob's key must match the file name in the manifest entry.
  format::write_container(path, format::Meta::from_dict(meta_doc), format::Manifest::from_dict(manifest_doc),
                          {{"chunks/t0000_y0000_x0000.qorvc", ts::make_chunk_blob(parts)}}, {.sidecars = sidecars});
  return path;
}

}  // namespace qorv::viewer::interactive::fixtures
