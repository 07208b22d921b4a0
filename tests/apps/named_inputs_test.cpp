// Every file a user names to `qorv` or `qorv-server` (a configuration, a
// layout, a settings file, a container, a raster) that is no regular file
// once links are followed is refused at once with one line naming it: a
// named pipe is never opened (the open would wait for a writer) and a
// device such as /dev/zero is never read (the read would not end). A link to
// a regular file is read as the file is. GDAL's look-ups beside a raster
// (its auxiliary file, a world file) never open a pipe either.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

// Runs `qorv-server <args>` as run_qorv runs `qorv`.
test::CliRun run_server(const test::TempDir& dir, const std::string& args, int seconds) {
  const fs::path out = dir / "server_stdout.txt", err = dir / "server_stderr.txt";
  // The server refuses a QORV_SERVER_* variable it does not know: none of
  // the caller's reaches it.
  std::string unset;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("QORV_SERVER_", 0) == 0) unset += " -u '" + entry.substr(0, entry.find('=')) + "'";
  }
  const std::string cmd = fmt::format("env{} timeout -k 10 {} '{}' {} > '{}' 2> '{}'", unset, seconds, QORV_SERVER,
                                      args, out.string(), err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out), test::read_text(err)};
}

struct Command {
  bool server;
  std::string args;  // "{}" stands for the named input
};

// Each input a program takes by name; `in` is an existing folder for the
// commands whose folder is not the input under test.
std::vector<Command> commands(const fs::path& in, const fs::path& out) {
  const std::string folder = fmt::format("'{}'", in.string());
  return {
      {false, "compress '{}'"},
      {false, "estimate " + folder + " --dataset-mode hls --layout '{}'"},
      {false, "estimate " + folder + " --dataset-mode dual_var_multiband --layout '{}'"},
      {false, "auto-encode " + folder + " '" + (out / "o.qorv").string() + "' --dataset-mode hls --layout '{}'"},
      {false, "estimate '{}'"},
      {false, "auto-encode '{}' '" + (out / "o.qorv").string() + "'"},
      {false, "tif2npy '{}' '" + (out / "npy").string() + "'"},
      {false, "info '{}'"},
      {false, "export '{}' '" + (out / "o.nc").string() + "'"},
      {false, "overview '{}'"},
      {true, "--config '{}'"},
  };
}

}  // namespace

TEST(NamedInputs, APipeOrADeviceNamedAsAnyInputIsRefusedWithOneLine) {
  test::TempDir dir;
  const fs::path in = dir / "in", out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  const fs::path pipe = dir / "input.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path link = dir / "link.yaml";
  fs::create_symlink(pipe, link);
  const test::PipeWatch watch(pipe);
  for (const fs::path& input : {pipe, link, fs::path("/dev/zero")}) {
    for (const Command& c : commands(in, out)) {
      const std::string args = fmt::format(fmt::runtime(c.args), input.string());
      SCOPED_TRACE(args);
      const test::CliRun r = c.server ? run_server(dir, args, 30) : test::run_qorv(dir, args, 30);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format("error: {} is not a regular file\n", input.string()));
    }
  }
  EXPECT_FALSE(watch.opened());
}

// A link that leads to no file (round in a loop, or to nothing) is no
// usage error: it is refused like a pipe, status 1, with its true reason
// and led by the name as given.
TEST(NamedInputs, ANameThatLeadsNowhereIsRefusedWithItsReason) {
  test::TempDir dir;
  const fs::path in = dir / "in", out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  fs::create_symlink("loop_b.yaml", dir / "loop_a.yaml");
  fs::create_symlink("loop_a.yaml", dir / "loop_b.yaml");
  fs::create_symlink("nothing.yaml", dir / "dangling.yaml");
  const std::vector<std::pair<fs::path, std::string>> inputs{
      {dir / "loop_a.yaml", ": a link that cannot be resolved (Too many levels of symbolic links)"},
      {dir / "dangling.yaml", ": a link that cannot be resolved (No such file or directory)"},
  };
  for (const auto& [input, reason] : inputs) {
    for (const Command& c : commands(in, out)) {
      const std::string args = fmt::format(fmt::runtime(c.args), input.string());
      SCOPED_TRACE(args);
      const test::CliRun r = c.server ? run_server(dir, args, 30) : test::run_qorv(dir, args, 30);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "error: " + input.string() + reason + "\n");
    }
  }
}

// A link to a regular file passes the check: what the program says is about
// the file's content.
TEST(NamedInputs, ALinkToARegularFileIsReadAsTheFile) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in);
  std::ofstream(dir / "settings.yaml") << "bogus: 1\n";
  const fs::path link = dir / "link.yaml";
  fs::create_symlink(dir / "settings.yaml", link);
  struct Case {
    Command command;
    std::string err;
  };
  const std::vector<Case> cases{
      {{false, "compress '{}'"}, fmt::format("error: {}: unknown configuration section 'bogus'\n", link.string())},
      {{false, "info '{}'"}, fmt::format("error: {}: File is not a zip file\n", link.string())},
      {{true, "--config '{}'"}, fmt::format("error: {}: unknown setting 'bogus'\n", link.string())},
      {{false, fmt::format("estimate '{}' --dataset-mode hls --layout '{{}}'", in.string())},
       fmt::format("error: no HLS L30/S30 granules under {}\n", in.string())},
  };
  for (const Case& c : cases) {
    const std::string args = fmt::format(fmt::runtime(c.command.args), link.string());
    SCOPED_TRACE(args);
    const test::CliRun r = c.command.server ? run_server(dir, args, 30) : test::run_qorv(dir, args, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// A pipe beside a frame, named as GDAL names the auxiliary file and the
// world file it looks for, is taken as absent: every frame is read and
// converted, and neither pipe is opened.
TEST(NamedInputs, APipeBesideAFrameIsNeverOpened) {
  test::TempDir dir;
  const fs::path in = test::landsat_folder(dir / "in", {"20080427", "20080614", "20080622"}, {});
  const fs::path aux = in / "landsat_D20080614_.tif.aux.xml", world = in / "landsat_D20080614_.tfw";
  ASSERT_EQ(::mkfifo(aux.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir.str("pipe").c_str(), 0644), 0);
  fs::create_symlink(dir / "pipe", world);
  const test::PipeWatch aux_watch(aux), world_watch(dir / "pipe");
  test::CliRun r = test::run_qorv(dir, fmt::format("estimate '{}'", in.string()), 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Frames:  3  (time-series)\n"), std::string::npos) << r.out;
  r = test::run_qorv(dir, fmt::format("tif2npy '{}' '{}'", in.string(), (dir / "npy").string()), 120);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"landsat_D20080427_.npy", "landsat_D20080614_.npy", "landsat_D20080622_.npy"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / "npy" / name)) << name;
  }
  EXPECT_FALSE(aux_watch.opened());
  EXPECT_FALSE(world_watch.opened());
}

// An array folder's files are named by the folder: a pipe as its
// "metadata.json" still marks an array folder and is refused by name, a pipe
// as a frame by the folder's own line for a frame that is no regular file;
// neither is opened.
TEST(NamedInputs, APipeInAnArrayFolderIsRefusedUnopened) {
  test::TempDir dir;
  const fs::path tifs = test::landsat_folder(dir / "tifs", {"20080427", "20080614"}, {});
  ASSERT_EQ(test::run_qorv(dir, fmt::format("tif2npy '{}' '{}'", tifs.string(), (dir / "npy").string()), 120).status, 0);
  struct Case {
    std::string entry;
    std::string err;
  };
  const std::vector<Case> cases{
      {"metadata.json", "error: {} is not a regular file\n"},
      {"landsat_D20080427_.npy", "error: invalid or missing NPY frame: {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const fs::path folder = dir / ("copy_" + c.entry);
    fs::copy(dir / "npy", folder);
    const fs::path pipe = folder / c.entry;
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const test::PipeWatch watch(pipe);
    for (const std::string& args : {fmt::format("estimate '{}'", folder.string()),
                                    fmt::format("auto-encode '{}' '{}'", folder.string(), (dir / "o.qorv").string())}) {
      SCOPED_TRACE(args);
      const test::CliRun r = test::run_qorv(dir, args, 60);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.err), pipe.string()));
    }
    EXPECT_FALSE(watch.opened());
  }
}
