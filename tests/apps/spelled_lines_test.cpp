// Every program's error line is led by what failed and names a path as the
// user spelled it: no working folder put in front of a relative name, no
// raw "filesystem error" text, whether a reader, a lock or a folder check
// refused it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

namespace qorv::test {
namespace {

namespace fs = std::filesystem;

TEST(SpelledLines, EveryRefusalNamesThePathAsGiven) {
  TempDir dir;
  GridSpec spec;
  spec.T = 2, spec.H = 4, spec.W = 4;
  write_grid_container(dir / "c.qorv", spec);
  ASSERT_EQ(::mkfifo((dir / "fifo.qorv").c_str(), 0600), 0);
  fs::create_symlink("loop_b.qorv", dir / "loop_a.qorv");
  fs::create_symlink("loop_a.qorv", dir / "loop_b.qorv");
  fs::create_symlink("loop_d.nc", dir / "loop_c.nc");
  fs::create_symlink("loop_c.nc", dir / "loop_d.nc");
  fs::create_directories(dir / "folder.qorv");
  const core::WriterLock held = core::lock_output(dir / "busy.nc");
  fs::create_symlink("busy.nc", dir / "to_busy.nc");
  fs::create_symlink("/dev/zero", dir / "zero.qorv");
  std::ofstream(dir / "plain.txt") << "kept";
  fs::create_symlink("plain.txt", dir / "linked.nc.lock");
  std::ofstream(dir / "afile") << "a file";
  const std::string qorv = fmt::format("'{}'", QORV_CLI);
  struct Case {
    std::string args, line;  // run from dir/work: "../x" is dir/x
  };
  const Case cases[] = {
      {"info ../fifo.qorv", "../fifo.qorv is not a regular file"},
      {"info ./../fifo.qorv", "./../fifo.qorv is not a regular file"},
      {"info ../loop_a.qorv", "../loop_a.qorv: a link that cannot be resolved (Too many levels of symbolic links)"},
      {"info ../folder.qorv", "../folder.qorv: [Errno 21] Is a directory"},
      {"export ../c.qorv ../loop_c.nc", "../loop_c.nc: [Errno 40] Too many levels of symbolic links"},
      {"export ../c.qorv ../busy.nc",
       "../busy.nc: another run is writing it (it holds the lock ../busy.nc.lock); wait for it to end or choose "
       "another output"},
      // Through a link the busy lock is named beside the file it leads to,
      // in the link's words; a bake of a link to a device names the link.
      {"export ../c.qorv ../to_busy.nc",
       "../to_busy.nc: another run is writing it (it holds the lock ../busy.nc.lock); wait for it to end or "
       "choose another output"},
      {"overview ../zero.qorv --bake", "../zero.qorv is not a regular file"},
      {"export ../c.qorv ../linked.nc",
       "../linked.nc: cannot lock: the lock file ../linked.nc.lock is a link, and a lock must be a file of its "
       "own; remove the link"},
      {"export ../c.qorv ../afile/out.nc", "../afile/out.nc: ../afile is a file, not a folder"},
      {"export ../c.qorv ../afile/new/out.png", "../afile/new/out.png: ../afile is a file, not a folder"},
      {"template landsat ../afile/t.yaml", "../afile/t.yaml: ../afile is a file, not a folder"},
      {"auto-encode ../nothing ../afile/o.qorv", "../afile/o.qorv: ../afile is a file, not a folder"},
      {"auto-encode ../nothing ../o.qorv --save-config ../afile/p.yaml",
       "../afile/p.yaml: ../afile is a file, not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ChildRun r = run_child(dir, qorv, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: " + c.line + "\n");
  }
}

// The demo's temporary folder: TMPDIR missing or no folder is named by the
// variable, a file or a loop where the demo's folder goes by the container
// it would write, never as a raw filesystem error.
TEST(SpelledLines, TheDemoNamesWhatStandsInItsTemporaryFolder) {
  TempDir dir;
  fs::create_directories(dir / "with_file");
  std::ofstream(dir / "with_file" / "qorv_demo") << "a file";
  fs::create_directories(dir / "with_loop");
  fs::create_symlink("qorv_demo", dir / "with_loop" / "qorv_demo");
  std::ofstream(dir / "plain") << "a file";
  const std::string missing = (dir / "missing").string(), plain = (dir / "plain").string();
  const std::string in_file = (dir / "with_file" / "qorv_demo").string();
  const std::string in_loop = (dir / "with_loop" / "qorv_demo").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "TMPDIR " + missing + ": [Errno 2] No such file or directory"},
      {plain, "TMPDIR " + plain + ": [Errno 20] Not a directory"},
      {(dir / "with_file").string(), in_file + "/cbers4_awfi_24.qorv: " + in_file + " is a file, not a folder"},
      {(dir / "with_loop").string(), in_loop + "/cbers4_awfi_24.qorv: [Errno 40] Too many levels of symbolic links"},
  };
  for (const auto& [tmpdir, line] : cases) {
    SCOPED_TRACE(tmpdir);
    const ChildRun r = run_child(dir, fmt::format("'{}'", QORV_DEMO), "", fmt::format("TMPDIR='{}'", tmpdir));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: " + line + "\n");
  }
}

}  // namespace
}  // namespace qorv::test
