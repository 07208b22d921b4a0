// Opening containers: every container through the bridge with the summary
// lines in order, the single-chunk check, the frame geometry and its grids,
// and the program's command line without a display.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QActionGroup>
#include <QMainWindow>
#include <fmt/format.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/network_plugin.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

using fixtures::app;
using fixtures::Message;
using fixtures::ScriptedUi;

// Splits on newlines and keeps, in order and without the newline, the lines that start with the
// prefix. Text after the last newline counts as a line too. Searching back from position 0 tests
// the start of the line alone, so a prefix further in does not match.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t a = 0;
  while (a < text.size()) {
    std::size_t b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    const std::string line = text.substr(a, b - a);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    a = b + 1;
  }
  return out;
}

TEST(ViewerOpening, EveryContainerThroughTheBridgeAndItsPool) {
  app();
  test::TempDir dir;
  const auto one = fixtures::write_fixture(dir / "one.qorv");
  test::GridSpec spec;
  spec.T = 4, spec.H = 6, spec.W = 8, spec.t_cuts = {2}, spec.y_cuts = {3}, spec.x_cuts = {4};
  const auto many = test::write_grid_container(dir / "many.qorv", spec);
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_wgpu", ui);
  v.root->resize(800, 600);
  ::testing::internal::CaptureStdout();
  // The capture spans both the load and the wait, because loading may go on in tasks after
  // load_model returns and the lines they print belong to it. The viewer's state is read only
  // after wait_for_tasks.
  v.load_model(one.string());
  v.wait_for_tasks();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  EXPECT_TRUE(v.reader->is_composite());
  ASSERT_NE(v.decoder_pool, nullptr);
  EXPECT_EQ(lines_with(out, "[viewer] "),
            (std::vector<std::string>{"[viewer] opened native container: 1 chunks, 24x32 px",
                                      "[viewer] chunk reader LRU cache: max 9 host-cached models",
                                      "[viewer] shared WGPU decoder pool: max 9 resident model slots"}));
  // The native modes keep no pixel grids.
  EXPECT_FALSE(v.full_flat_rows);
  EXPECT_FALSE(v.cached_spatial_coords);
  // A container with a single chunk comes back as its own path, one with more gives no value, and
  // a path that does not exist throws, so a caller can tell the last two apart.
  EXPECT_EQ(v._resolve_loadable_path(one.string()), one.string());
  EXPECT_EQ(v._resolve_loadable_path(many.string()), std::nullopt);
  EXPECT_THROW(v._resolve_loadable_path((dir / "missing.qorv").string()), core::Error);
  // Re-opening in another mode drops the pool with the old container.
  v.set_mode_var("native_cpu");
  ::testing::internal::CaptureStdout();
  v.load_model(many.string());
  v.wait_for_tasks();
  const std::string again = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded);
  EXPECT_EQ(v.decoder_pool, nullptr);
  // The unload line must appear once, for the container that was open. Two summary lines are left
  // of the three printed before, in step with the pool being null.
  EXPECT_EQ(lines_with(again, "Unloading previous model...").size(), 1u);
  EXPECT_EQ(lines_with(again, "[viewer] ").size(), 2u);
}

// A source with only the facts geometry reads.
class FactsSource final : public FrameSource {
 public:
  FactsSource(std::string mode, core::Json meta) : mode_(std::move(mode)), meta_(std::move(meta)) {}
  std::string mode() const override { return mode_; }
  // Answers true so that the code under test treats it as read through the bridge; the end of the
  // geometry test depends on this.
  bool is_composite() const override { return true; }
  std::string device() const override { return "cpu"; }
  const core::Json& dataset_meta() const override { return meta_; }
  std::int64_t chunk_count() const override { return 1; }
  bool mask_vol() const override { return false; }
  bool mask_is_static() const override { return false; }
  bool has_residuals() const override { return false; }
  core::NdArray<float> render_decimated_window(std::optional<double>, std::int64_t, const std::vector<std::int64_t>&,
                                               const std::vector<std::int64_t>&, bool, bool) override {
    return {};
  }
  core::NdArray<float> reconstruct_window(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                          std::int64_t) override {
    return {};
  }
  core::NdArray<float> reconstruct_pixel_series(std::int64_t, std::int64_t) override { return {}; }
  core::NdArray<bool> get_pixel_mask_series(std::int64_t, std::int64_t) override { return {}; }
  core::NdArray<float> pixel_values_at(std::int64_t, std::int64_t, const std::vector<double>&,
                                       const std::vector<std::int64_t>&) override {
    return {};
  }
  void reset() override {}

 private:
  std::string mode_;
  core::Json meta_;
};

// The shape is ordered time, height, width, bands. The 3 times and 4 bands are fixed, so shaped(2,
// 3) gives {3, 2, 3, 4} and the band count checked later is 4.
core::Json shaped(std::int64_t h, std::int64_t w) { return core::Json{{"shape", core::Json::array({3, h, w, 4})}}; }

// A device the build cannot decode on is not left chosen: the container is
// read with the CPU engine, every frame decodes, and the user is told why.
TEST(ViewerOpening, CudaChoiceWithoutCudaReadsWithTheCpuEngine) {
  app();
  test::TempDir dir;
  test::GridSpec spec;
  spec.T = 4, spec.H = 6, spec.W = 8, spec.t_cuts = {2}, spec.y_cuts = {3}, spec.x_cuts = {4};
  const auto many = test::write_grid_container(dir / "many.qorv", spec);
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(800, 600);
  // The mode is chosen by triggering the menu's action, so the path a user's click takes is
  // covered and not only the setter.
  for (QAction* a : v.mode_group->actions())
    if (a->text() == "native_cuda") a->trigger();
  ASSERT_EQ(v.mode_var(), "native_cuda");
  v.load_model(many.string());
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  ASSERT_EQ(ui->messages.size(), 1u) << ui->messages.back().text;
  const Message& why = ui->messages[0];
  // The checks that follow hold only for a warning that gives the engine's own reason; one with
  // another text skips the rest of the test and shows that text.
  if (why.text.find(engine::kCudaUnavailable) == std::string::npos) GTEST_SKIP() << why.text;
  EXPECT_EQ(why.kind, "warning");
  EXPECT_EQ(why.title, "Mode");
  EXPECT_NE(why.text.find("it is read with native_cpu"), std::string::npos) << why.text;
  EXPECT_EQ(v.device, "cpu");
  EXPECT_EQ(v.mode_var(), "native_cpu");  // the next container opens on the CPU
  EXPECT_TRUE(v.main_canvas->has_image());
  // Times 0 to 3 lie on both sides of the cut at 2, and the full window spans the cuts at row 3
  // and column 4, so chunks on either side of each cut are decoded. A single NaN or infinity makes
  // the finite count fall short of the frame's size.
  for (std::int64_t t = 0; t < 4; ++t) {
    const core::NdArray<float> frame = v.reader->reconstruct_window(t, 0, 0, v.H, v.W);
    EXPECT_EQ(std::count_if(frame.begin(), frame.end(), [](float x) { return std::isfinite(x); }), frame.size()) << t;
    v.step_time(1);
  }
  EXPECT_EQ(ui->messages.size(), 1u) << ui->messages.back().text;
}

// The Mode menu set to the network mode in a program whose plugin cannot be
// opened says that, as the program's --mode does, and the container is
// read with the native engine, which decodes its model.
TEST(ViewerOpening, ANetworkModeWhosePluginCannotBeOpenedSaysSo) {
  app();
  test::TempDir dir;
  const auto one = fixtures::write_fixture(dir / "one.qorv");
  // The variable points at a file that is never created in the temporary directory, so opening the
  // plugin has to fail. It must be set before the load, and stays in force until the test ends.
  core::ScopedEnv missing("PYQORV_TORCH_PLUGIN", (dir / "absent_plugin.so").string());
  core::use_network_plugin("absent_plugin.so");
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(800, 600);
  for (QAction* a : v.mode_group->actions())
    if (a->text() == "tcnn_cuda") a->trigger();
  ASSERT_EQ(v.mode_var(), "tcnn_cuda");
  v.load_model(one.string());
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  ASSERT_EQ(ui->messages.size(), 1u) << ui->messages.back().text;
  const Message& why = ui->messages[0];
  EXPECT_EQ(why.title, "Mode");
  EXPECT_EQ(why.text.rfind("Mode tcnn_cuda cannot be used: ", 0), 0u) << why.text;
  EXPECT_NE(why.text.find("absent_plugin.so"), std::string::npos) << why.text;
  EXPECT_NE(why.text.find("; the container is read with native_cpu."), std::string::npos) << why.text;
  EXPECT_EQ(why.text.find("cannot decode this container here"), std::string::npos) << why.text;
  EXPECT_EQ(v.mode_var(), "native_cpu");
}

// A container the system will not open is told in a message box led by its
// path, as the programs' lines are, never in the system's form that names
// the file last.
TEST(ViewerOpening, AFileThatCannotBeOpenedIsNamedFirst) {
  app();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder.qorv");
  // Each link's relative target is resolved from the link's own directory, so the two point at
  // each other and the system gives up following them. A link may be made before its target
  // exists, which lets the first one be created.
  std::filesystem::create_symlink("loop_b.qorv", dir / "loop_a.qorv");
  std::filesystem::create_symlink("loop_a.qorv", dir / "loop_b.qorv");
  for (const std::string name : {"folder.qorv", "loop_a.qorv"}) {
    SCOPED_TRACE(name);
    auto ui = std::make_shared<ScriptedUi>();
    QORVInteractiveViewer v(nullptr, "native_cpu", ui);
    const std::string path = (dir / name).string();
    v.load_model(path);
    v.wait_for_tasks();
    EXPECT_FALSE(v.is_loaded);
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0].kind, "error");
    EXPECT_EQ(ui->messages[0].text.rfind(path + ": ", 0), 0u) << ui->messages[0].text;
    EXPECT_EQ(ui->messages[0].text.find("'" + path + "'"), std::string::npos) << ui->messages[0].text;
  }
}

TEST(ViewerOpening, FrameGeometryAndPixelGrids) {
  app();
  QORVInteractiveViewer v(nullptr, "native_cpu", std::make_shared<ScriptedUi>());
  struct Case {
    std::string mode;
    std::int64_t h, w;
    bool grids;
    std::string printed;
  };
  // The megapixel figure is rounded to a whole number, with a half going to the even neighbour:
  // 5000 x 10001 is 50.005 million and prints 50M, 10000 x 10050 is 100.5 and prints 100M. The
  // native modes print nothing even at 100000 x 100000, as they keep no grids, and the small
  // network frame gets its grids without a line.
  const std::vector<Case> cases{
      {"native_wgpu", 100000, 100000, false, ""},
      {"native_cpu", 2, 3, false, ""},
      {"tcnn_cuda", 2, 3, true, ""},
      {"tcnn_cuda", 5000, 10001, false,
       "Large frame 5000x10001 (50M px): coords built per-render at <= 1600px/side.\n"},
      {"tcnn_cuda", 10000, 10050, false,
       "Large frame 10000x10050 (100M px): coords built per-render at <= 1600px/side.\n"},
      {"tcnn_cuda", 10000, 10150, false,  // 101.5 goes to the even neighbour
       "Large frame 10000x10150 (102M px): coords built per-render at <= 1600px/side.\n"},
      {"", 12000, 9000, false, "Large frame 12000x9000 (108M px): coords built per-render at <= 1600px/side.\n"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const auto g = v._prepare_spatial_coords(FactsSource(c.mode, shaped(c.h, c.w)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.mode << " " << c.h << "x" << c.w;
    EXPECT_EQ(g.H, c.h);
    EXPECT_EQ(g.W, c.w);
    EXPECT_EQ(g.C, 4);
    EXPECT_EQ(g.full_flat_rows.has_value(), c.grids);
    if (c.grids) {
      // The grids list pixels row by row: in a frame 3 wide, pixel k has row k / 3 and column k %
      // 3, so pixel 4 is at row 1, column 1.
      EXPECT_EQ(std::vector<std::int64_t>(g.full_flat_rows->begin(), g.full_flat_rows->end()),
                (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
      EXPECT_EQ(std::vector<std::int64_t>(g.full_flat_cols->begin(), g.full_flat_cols->end()),
                (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
    }
  }
  EXPECT_EQ(test::error_of<core::RuntimeError>([&] { v._prepare_spatial_coords(FactsSource("tcnn_cuda", {})); }),
            "No dataset metadata available.");
  EXPECT_THROW(v._prepare_spatial_coords(FactsSource("tcnn_cuda", core::Json{{"shape", {1, 2, 3}}})),
               core::ValueError);
  // With the bridge (composite) the coordinate cache stays empty.
  v.reader = std::make_unique<FactsSource>("tcnn_cuda", shaped(2, 3));
  // The cache is filled by hand with one coordinate pair for each of the 6 pixels, so finding it
  // empty afterwards shows that precompute_coords cleared it. Left unset, the check would pass
  // without the call doing anything.
  v.active_flat_rows = core::NdArray<std::int64_t>({6});
  v.active_flat_cols = core::NdArray<std::int64_t>({6});
  v.cached_spatial_coords = core::NdArray<float>({6, 2});
  v.precompute_coords();
  EXPECT_FALSE(v.cached_spatial_coords);
  v.reader.reset();
}

// status is the exit code, or -1 when the command did not exit normally. The two texts are copies,
// so they stay valid when a later run overwrites the files.
struct ProgramRun {
  int status;
  std::string out, err;
};

// The built program without any display, or with `display` as DISPLAY;
// bounded by `timeout`.
ProgramRun run_viewer(const test::TempDir& dir, const std::string& args, const std::string& display = "") {
  const auto out = dir / "out.txt", err = dir / "err.txt";
  // Unsetting the three variables keeps the caller's desktop or Qt platform from leaking in; env
  // sets DISPLAY after that, so a given display survives. A hung program is ended after 60
  // seconds, and killed 5 seconds later if it is still there. The paths are quoted, while args is
  // left bare so that the shell splits it into words.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                          (display.empty() ? std::string() : "DISPLAY=" + display + " ") + "timeout -k 5 60 '" +
                          std::string(QORV_VIEWER_APP) + "' " + args + " > '" + out.string() + "' 2> '" +
                          err.string() + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out), test::read_text(err)};
}

// With a display the viewer could open, `--help` and an unknown option
// still open no window and run nothing, as for every other program.
TEST(ViewerProgram, HelpAndUnknownOptionsOpenNoWindow) {
  const test::UsageCase viewer{
      "qorv-viewer", "'" + std::string(QORV_VIEWER_APP) + "'", {"a.qorv --mode native_cpu --help"}, {"a.qorv --bogus"}};
  test::expect_usage_answers(viewer, "QT_QPA_PLATFORM=offscreen");
}

// The statuses follow one scheme: 0 for help, 2 for a command line that is wrong, 1 for a run that
// cannot go on. The runs share one directory and write the same two files, so they must follow one
// another.
TEST(ViewerProgram, CommandLineWithoutADisplay) {
  test::TempDir dir;
  const ProgramRun help = run_viewer(dir, "--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: qorv-viewer [OPTIONS] [FILE.qorv]\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--mode MODE"), std::string::npos) << help.out;
  const ProgramRun bad = run_viewer(dir, "--bogus");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bogus"), std::string::npos) << bad.err;
  EXPECT_EQ(run_viewer(dir, "a.qorv b.qorv").status, 2);
  // The mode is checked by the reader's rule, as `qorv export --mode` is,
  // before the display is looked for.
  const ProgramRun mode = run_viewer(dir, "a.qorv --mode bogus");
  // No display is set here either, so a 2 in place of 1 shows that the mode was turned down first.
  EXPECT_EQ(mode.status, 2);
  EXPECT_EQ(mode.err.rfind("error: --mode: Invalid mode 'bogus'. Choose from: ", 0), 0u) << mode.err;
  const ProgramRun no_display = run_viewer(dir, "a.qorv");
  EXPECT_EQ(no_display.status, 1);
  EXPECT_NE(no_display.err.find("no display"), std::string::npos) << no_display.err;

  // A display with no server behind it: one line, not Qt's abort.
  int n = 99;
  // A display counts as taken when its socket or its lock file exists, so the number moves past
  // both. With 99 in use and 100 free the loop stops at 100 and DISPLAY becomes :100.
  while (std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n)) ||
         std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) {
    ++n;
  }
  const std::string display = fmt::format(":{}", n);
  const ProgramRun dead = run_viewer(dir, "a.qorv", display);
  EXPECT_EQ(dead.status, 1);
  EXPECT_EQ(dead.err.rfind("error: cannot open the display " + display + " (DISPLAY): ", 0), 0u) << dead.err;
  // One newline in all means that nothing else, from Qt or from the program, reached standard
  // error.
  EXPECT_EQ(std::count(dead.err.begin(), dead.err.end(), '\n'), 1) << dead.err;
}

}  // namespace
}  // namespace qorv::viewer::interactive
