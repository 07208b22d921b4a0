// Programs that write a named output, as users run them side by side and on
// a full disk: a second writer of one output is refused at once and the
// first one's file is whole; a write the disk refuses names the file and
// leaves nothing under the final name.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/core/file_lock.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

fs::path grid_container(const test::TempDir& dir) {
  test::GridSpec s;
  s.T = 3;
  s.H = 6;
  s.W = 8;
  s.x_cuts = {4};
  s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); };
  return test::write_grid_container(dir / "field.qorv", s);
}

fs::path bcsd() { return fs::path(QORV_TEST_DATA) / "bcsd_tas"; }

// Every file below `folder` by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  if (!fs::is_directory(folder)) return {{"", test::read_text(folder)}};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = test::read_text(e.path());
  }
  return files;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int shell(const std::string& cmd) {
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

struct Pair {
  int status[2];
  std::string err[2];
};

// `qorv <args>` twice at once.
Pair run_two(const test::TempDir& dir, const std::string& args) {
  std::string cmd;
  for (int i = 0; i < 2; ++i) {
    cmd += fmt::format("( timeout -k 10 300 '{0}' {1} > /dev/null 2> '{2}/err{3}'; echo $? > '{2}/status{3}' ) & ",
                       QORV_CLI, args, dir.path().string(), i);
  }
  EXPECT_EQ(shell("bash -c \"" + cmd + "wait\""), 0);
  Pair p{};
  for (int i = 0; i < 2; ++i) {
    p.status[i] = std::stoi(test::read_text(dir / fmt::format("status{}", i)));
    p.err[i] = test::read_text(dir / fmt::format("err{}", i));
  }
  return p;
}

std::string busy_line(const fs::path& target, const fs::path& lock) {
  return fmt::format("error: another run is writing {} (it holds the lock {}); wait for it to end or choose another "
                     "output\n",
                     target.string(), lock.string());
}

// Two exports onto one NetCDF file and into one GeoTIFF folder, started
// together a few times: each run either succeeds or is refused with the one
// busy line, never both refused, and what stands under the final name is
// what a lone export writes, with no temporary or lock file beside it. While
// a writer holds the output, an export is refused before it writes.
TEST(ConcurrentWriters, TwoExportsOfOneTarget) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  struct Case {
    std::string name, options;
    bool folder;
  };
  for (const Case& c : {Case{"field.nc", "--format netcdf", false}, Case{"tifs", "", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path lone = dir / "lone" / c.name;
    CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), lone.string(), c.options));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto want = tree(lone);
    ASSERT_FALSE(want.empty());

    const fs::path target = dir / "shared" / c.name;
    for (int trial = 0; trial < 4; ++trial) {
      fs::remove_all(dir / "shared");
      const Pair p = run_two(dir, fmt::format("export '{}' '{}' {}", file.string(), target.string(), c.options));
      const fs::path lock = core::output_lock_file(target, c.folder);
      int succeeded = 0;
      for (int i = 0; i < 2; ++i) {
        if (p.status[i] == 0) {
          ++succeeded;
        } else {
          EXPECT_EQ(p.status[i], 1);
          EXPECT_EQ(p.err[i], busy_line(target, lock));
        }
      }
      EXPECT_GE(succeeded, 1) << p.err[0] << p.err[1];
      EXPECT_EQ(tree(target), want);
      EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{c.name});
    }

    fs::remove_all(dir / "shared");
    if (c.folder) fs::create_directories(target);
    {
      const core::WriterLock running = core::lock_output(target, c.folder);
      r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), target.string(), c.options));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, busy_line(target, running.file()));
      // Only the holder's lock file is there.
      EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{c.folder ? c.name : c.name + ".lock"});
      if (c.folder) {
        EXPECT_EQ(names_in(target), std::vector<std::string>{".writer.lock"});
      }
    }
  }
}

// Two converters into one folder, started together a few times: nothing is
// lost, every frame and "metadata.json" stand whole, and no temporary or
// lock file stays; a converter meeting a running one is refused.
TEST(ConcurrentWriters, TwoConvertersIntoOneFolder) {
  test::TempDir dir;
  const fs::path lone = dir / "lone";
  CliRun r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), lone.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = tree(lone);
  ASSERT_EQ(want.size(), 13u);

  const fs::path out = dir / "npy";
  for (int trial = 0; trial < 4; ++trial) {
    fs::remove_all(out);
    const Pair p = run_two(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), out.string()));
    int succeeded = 0;
    for (int i = 0; i < 2; ++i) {
      if (p.status[i] == 0) {
        ++succeeded;
      } else {
        EXPECT_EQ(p.status[i], 1);
        EXPECT_EQ(p.err[i], busy_line(out, out / ".writer.lock"));
      }
    }
    EXPECT_GE(succeeded, 1) << p.err[0] << p.err[1];
    EXPECT_EQ(tree(out), want);
    EXPECT_EQ(names_in(out).size(), want.size());
  }

  const core::WriterLock running = core::lock_output(out, true);
  r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), out.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, busy_line(out, running.file()));
}

// `overview --png` and `tif2npy` on a small file system of the test's own
// (where the system lets an unprivileged process mount one), filled so the
// PNG finds no room and the converter room for a few frames only: each
// exits 1 naming the file it could not write, and nothing is left there.
TEST(FullDisk, PngAndConverterLeaveNothing) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  if (shell("timeout 20 unshare --user --map-root-user --mount true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this system lets no unprivileged process mount a file system";
  }
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  struct Case {
    std::string args;
    int free_kb;
    std::string failing_prefix;
  };
  for (const Case& c : {Case{fmt::format("overview '{}' --png '{}/q.png'", file.string(), disk.string()), 0,
                             (disk / "q.png").string()},
                        Case{fmt::format("tif2npy '{}' '{}/npy'", bcsd().string(), disk.string()), 40,
                             (disk / "npy").string() + "/"}}) {
    SCOPED_TRACE(c.args);
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=256k tmpfs '{0}' && {{ head -c {1} /dev/zero > '{0}/fill' 2>/dev/null; "
        "timeout 120 '{2}' {3} > /dev/null 2> '{4}/err'; status=\\$?; rm '{0}/fill'; ls -A '{0}' > '{4}/listing'; "
        "exit \\$status; }}",
        disk.string(), (256 - c.free_kb) * 1024, QORV_CLI, c.args, dir.path().string());
    EXPECT_EQ(shell(fmt::format("timeout 180 unshare --user --map-root-user --mount sh -c \"{}\"", script)), 1);
    const std::string err = test::read_text(dir / "err");
    const std::string head = "error: [Errno 28] No space left on device: '" + c.failing_prefix;
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_EQ(test::line_count(err), 1) << err;
    EXPECT_EQ(test::read_text(dir / "listing"), "");
  }
}

}  // namespace
