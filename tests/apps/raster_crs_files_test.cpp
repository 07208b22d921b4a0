// A raster whose reference system names a file PROJ would read (a grid, an
// init file), by its path outside PROJ's data folders, in its sidecar or in
// its own keys, is refused with one line naming the raster, at once, by
// every command that reads it; whether that file is a named pipe (whose
// open would wait for a writer) or a regular file, nothing opens it. A
// folder's frame so refused is one that cannot be opened: the others are
// read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <proj.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "support/crafted_tiff.hpp"
#include "support/file_naming_crs.hpp"
#include "support/named_files.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Where a raster's reference system is written: a sidecar beside a real
// frame, or the raster's own keys (a PROJ string as a WKT's PROJ4
// extension).
struct Channel {
  std::string what;
  std::function<void(const fs::path& raster, const std::string& crs)> write;
};

std::vector<Channel> channels() {
  return {
      {"a sidecar",
       [](const fs::path& raster, const std::string& crs) {
         fs::create_directories(raster.parent_path());
         fs::copy_file(fs::path(QORV_TEST_DATA) / "cbers4_crop" / "cbers4_D20170829_.tif", raster,
                       fs::copy_options::overwrite_existing);
         test::write_crs_sidecar(raster, crs);
       }},
      {"its own keys",
       [](const fs::path& raster, const std::string& crs) { test::write_citation_tiff(raster, test::as_wkt(crs)); }},
  };
}

std::string refusal(const fs::path& raster, const std::string& named) {
  return fmt::format("error: {}: its CRS names {}, which PROJ does not open (it reads only regular files in its data "
                     "folders)\n",
                     raster.string(), named);
}

}  // namespace

TEST(RasterCrsFiles, ARasterWhoseCrsNamesAFileIsRefusedByEveryCommandUnopened) {
  test::TempDir dir;
  const fs::path work = dir / "work", in = dir / "in", raster = in / "one.tif";
  for (const test::CrsNamingFiles& c : test::crs_texts_naming_paths(work)) {
    for (const Channel& channel : channels()) {
      for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
        SCOPED_TRACE(fmt::format("{} in {}, with {} of its name", c.what, channel.what, test::kind_name(kind)));
        fs::remove_all(in);
        fs::remove_all(work);
        fs::create_directories(work);
        channel.write(raster, c.text);
        test::NamedFiles named(work, c.names, kind);
        const std::string refused = refusal(raster, (work / c.names.front()).string());
        for (const std::string& args :
             {fmt::format("estimate '{}'", raster.string()),
              fmt::format("auto-encode '{}' '{}' --epochs 1", raster.string(), dir.str("o.qorv")),
              fmt::format("tif2npy '{}' '{}'", in.string(), dir.str("npy"))}) {
          const CliRun r = run_qorv(dir, args, 60);
          EXPECT_EQ(r.status, 1) << args << ": " << r.out;
          EXPECT_EQ(r.err, refused) << args;
        }
        EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
      }
    }
  }
}

// The same through each kind of input: a folder's frame whose sidecar
// names a file is one that cannot be opened (said once, naming the frame;
// the other frames are read), an HLS granule whose band file does is left
// out, named with that file (the other granule is read), and the first
// year file of a year-file input refuses the input with one line naming
// that file.
TEST(RasterCrsFiles, EachInputKindRefusesAFileWhoseCrsNamesAFileUnopened) {
  test::TempDir dir;
  const fs::path work = dir / "work";
  const std::string crs = "+proj=utm +zone=33 +datum=WGS84 +nadgrids=" + (work / "g.gsb").string() + " +type=crs";
  const auto sidecar = [&](const fs::path& raster) { test::write_crs_sidecar(raster, crs); };
  fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "in");
  const fs::path frame = dir / "in" / "cbers4_D20170930_.tif";
  sidecar(frame);
  const std::string granule = "HLS.L30.T32UQD.2024123T103021.v2.0";
  test::write_granule(dir / "hls", granule, false);
  test::write_granule(dir / "hls", "HLS.L30.T32UQD.2024130T103021.v2.0", false);
  const fs::path band = dir / "hls" / granule / (granule + ".B02.tif");
  sidecar(band);
  std::ofstream(dir / "hls.json") << R"({"spatial_window": [0, 12, 0, 12], "start": "2024-01-01"})";
  for (int year : {2020, 2021}) {
    for (const char* var : {"LAI", "FPAR"}) {
      test::write_tiff((dir / "years" / var / fmt::format("{}_{}.tif", var, year)).string(),
                       {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .nodata = 255});
    }
  }
  const fs::path year_file = dir / "years" / "LAI" / "LAI_2020.tif";
  sidecar(year_file);
  std::ofstream(dir / "years.json") << R"({"variables": [{"subdir": "LAI", "scale": 0.1},
      {"subdir": "FPAR", "scale": 0.01}], "bands_per_file": 3, "step_days": 8})";
  const std::string frame_line =
      fmt::format("[Critical] Could not open file: {0} ({0}: its CRS names {1}, which PROJ does not open (it reads "
                  "only regular files in its data folders))\n",
                  frame.string(), (work / "g.gsb").string());
  const std::string granule_line = fmt::format(
      "[Critical] HLS granule left out: {} ({}: its CRS names {}, which PROJ does not open (it reads only regular "
      "files in its data folders))\n",
      (dir / "hls" / granule).string(), band.filename().string(), (work / "g.gsb").string());
  const std::string hls = fmt::format("'{}' --dataset-mode hls --layout '{}'", dir.str("hls"), dir.str("hls.json"));
  const std::string years =
      fmt::format("'{}' --dataset-mode dual_var_multiband --layout '{}'", dir.str("years"), dir.str("years.json"));
  struct Case {
    std::string args;
    fs::path refused;  // the file the one error line names, or none
    std::string left_out = {};  // the line that names the frame or granule left out
    fs::path written = {};      // what the run writes from the other frames
  };
  const std::vector<Case> cases{
      {fmt::format("estimate '{}'", dir.str("in")), {}},
      {fmt::format("tif2npy '{}' '{}'", dir.str("in"), dir.str("npy")), {}, frame_line,
       dir / "npy/cbers4_D20170914_.npy"},
      {fmt::format("auto-encode '{}' '{}' --epochs 1", dir.str("in"), dir.str("o.qorv")), {}, frame_line,
       dir / "o.qorv"},
      {"estimate " + hls, {}, granule_line},
      {fmt::format("auto-encode {} '{}' --epochs 1", hls, dir.str("o.qorv")), {}, granule_line, dir / "o.qorv"},
      {"estimate " + years, year_file},
      {fmt::format("auto-encode {} '{}' --epochs 1", years, dir.str("o.qorv")), year_file},
  };
  for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
    fs::remove_all(work);
    fs::create_directories(work);
    test::NamedFiles named(work, {"g.gsb"}, kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, with {} of its name", c.args, test::kind_name(kind)));
      fs::remove_all(dir / "npy");
      fs::remove(dir / "o.qorv");
      const CliRun r = run_qorv(dir, c.args, 120);
      if (c.refused.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(frame_line) != std::string::npos, c.left_out == frame_line) << r.out;
        if (!c.left_out.empty()) EXPECT_NE(r.out.find(c.left_out), std::string::npos) << r.out;
        if (!c.written.empty()) EXPECT_TRUE(fs::is_regular_file(c.written)) << c.written;
      } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, refusal(c.refused, (work / "g.gsb").string()));
      }
    }
    EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
  }
}

// In PROJ's data folders (here the one PROJ_DATA names, holding PROJ's
// database) a grid named by a bare name or by its path is read when it is
// a regular file there; a named pipe there, or a link from there to a file
// outside (a pipe or a regular one), is refused naming it, and nothing
// opens what it leads to.
TEST(RasterCrsFiles, InPROJsDataFoldersOnlyARegularFileIsRead) {
  test::TempDir dir;
  const fs::path data = dir / "proj", work = dir / "work", raster = dir / "in" / "one.tif";
  fs::create_directories(data);
  std::optional<fs::path> db, grid;
  const std::string searched = proj_info().searchpath;
  for (std::size_t at = 0; at <= searched.size();) {
    const std::size_t end = std::min(searched.find(':', at), searched.size());
    const fs::path folder = searched.substr(at, end - at);
    if (!db && fs::is_regular_file(folder / "proj.db")) db = folder / "proj.db";
    if (!grid && fs::is_regular_file(folder / "ntf_r93.gsb")) grid = folder / "ntf_r93.gsb";
    at = end + 1;
  }
  ASSERT_TRUE(db) << searched;
  fs::copy_file(*db, data / "proj.db");
  if (grid) fs::copy_file(*grid, data / "real.gsb");
  fs::create_symlink(work / "g.gsb", data / "link.gsb");
  test::NamedFiles pipe_there(data, {"pipe.gsb"}, test::NamedKind::pipe);
  const core::ScopedEnv proj_data("PROJ_DATA", data.string());
  for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
    fs::remove_all(work);
    fs::create_directories(work);
    test::NamedFiles named(work, {"g.gsb"}, kind);
    // A folder whose name starts as the data folder's does, outside it.
    fs::remove_all(dir / "proj2");
    fs::create_directories(dir / "proj2");
    test::NamedFiles beside(dir / "proj2", {"g.gsb"}, kind);
    struct Case {
      std::string grid;
      std::optional<fs::path> refused;  // the name the refusal gives, or none when the grid is read
    };
    std::vector<Case> cases{
        {"pipe.gsb", data / "pipe.gsb"},
        {"link.gsb", data / "link.gsb"},
        {(data / "link.gsb").string(), data / "link.gsb"},
        {(data / "pipe.gsb").string(), data / "pipe.gsb"},
        // Paths that start in the data folder's name and end outside it.
        {(data / ".." / "work" / "g.gsb").string(), data / ".." / "work" / "g.gsb"},
        {(dir / "proj2" / "g.gsb").string(), dir / "proj2" / "g.gsb"},
    };
    if (grid) cases.push_back({"real.gsb", std::nullopt});
    if (grid) cases.push_back({(data / "real.gsb").string(), std::nullopt});
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, with {} where the link leads", c.grid, test::kind_name(kind)));
      channels().front().write(raster, "+proj=longlat +ellps=clrk80ign +nadgrids=" + c.grid + " +type=crs");
      const CliRun r = run_qorv(dir, fmt::format("estimate '{}'", raster.string()), 60);
      if (c.refused) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, refusal(raster, c.refused->string()));
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
    EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
    EXPECT_TRUE(beside.opened().empty()) << ::testing::PrintToString(beside.opened());
  }
  EXPECT_TRUE(pipe_there.opened().empty());
}
