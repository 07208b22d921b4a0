// The view and GIF exports on a small file system of the test's own, full
// or nearly so (where the system lets an unprivileged process mount one):
// the test runs itself again inside a user and mount namespace, where the
// exports are tried, and then looks at what the file system holds.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

#include "qorv/viewer/interactive/viewer.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiskVariable = "QORV_VIEWER_TEST_FULL_DISK";

int shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

void export_gif(QORVInteractiveViewer& v, fixtures::ScriptedUi& ui, const fs::path& out) {
  v.export_gif_animation();
  v.last_dialog->findChild<QLineEdit*>("scale")->setText("1.0");
  ui.paths.push_back(out.string());
  v.last_dialog->findChild<QPushButton*>("export")->click();
  v.wait_for_tasks();
}

// Inside the namespace: every export onto the full disk shows the error box
// naming its target (a new file, one already there, one in a folder that is
// not there yet).
void export_onto_full_disk(const fs::path& disk) {
  fixtures::app();
  test::TempDir dir;
  fixtures::write_fixture(dir / "cube.qorv", 120, 160);
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(900, 700);
  v.root->show();
  v.load_model(dir.str("cube.qorv"));
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded);
  for (const char* name : {"new.tif", "old.tif", "sub/new.tif"}) {
    ui->paths.push_back((disk / name).string());
    v.save_current_view_as_tif();
    ASSERT_FALSE(ui->messages.empty()) << name;
    EXPECT_EQ(ui->messages.back().title, "Error") << name;
    EXPECT_EQ(ui->messages.back().text,
              fmt::format("Failed to save TIF:\n[Errno 28] No space left on device: '{}'", (disk / name).string()));
  }
  for (const char* name : {"new.gif", "old.gif", "sub/new.gif"}) {
    export_gif(v, *ui, disk / name);
    ASSERT_FALSE(ui->messages.empty()) << name;
    EXPECT_EQ(ui->messages.back().title, "Export Error") << name;
    EXPECT_EQ(ui->messages.back().text, fmt::format("[Errno 28] No space left on device: '{}'", (disk / name).string()));
  }
}

TEST(ViewerFullDisk, ViewAndGifExportsShowTheErrorAndLeaveNoFile) {
  if (const char* disk = std::getenv(kDiskVariable)) {
    export_onto_full_disk(disk);
    return;
  }
  if (shell("timeout 20 unshare --user --map-root-user --mount true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this system lets no unprivileged process mount a file system";
  }
  test::TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Full, and with 8 KB left: a cut-off file can be written in the latter.
  for (const int free_kb : {0, 8}) {
    SCOPED_TRACE(free_kb);
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=512k tmpfs '{0}' && printf 'earlier gif' > '{0}/old.gif' && "
        "printf 'earlier tif' > '{0}/old.tif' && {{ cat /dev/zero > '{0}/fill' 2>/dev/null; "
        "truncate -s -{1}K '{0}/fill'; {2}='{0}' timeout 120 '{3}' --gtest_filter='ViewerFullDisk.*' "
        "> '{4}/child.log' 2>&1; status=\\$?; rm '{0}/fill'; ls -A '{0}' > '{4}/listing'; "
        "cat '{0}/old.gif' '{0}/old.tif' > '{4}/kept'; exit \\$status; }}",
        disk.string(), free_kb, kDiskVariable, self.string(), dir.path().string());
    EXPECT_EQ(shell(fmt::format("timeout 180 unshare --user --map-root-user --mount sh -c \"{}\"", script)), 0)
        << test::read_text(dir / "child.log");
    EXPECT_EQ(test::read_text(dir / "listing"), "old.gif\nold.tif\n");
    EXPECT_EQ(test::read_text(dir / "kept"), "earlier gifearlier tif");
  }
}

}  // namespace
}  // namespace qorv::viewer::interactive
