// Every PROJ context of the process (the default one, one made or cloned,
// GDAL's own on a thread of its own) opens a regular file in PROJ's data
// folders and nothing else: a grid or an init file named by its path
// elsewhere, or by a name relative to the working folder, is refused
// unopened, a named pipe (whose open would wait for a writer) or a regular
// file, and noted on the thread that asked; PROJ's database, settings and
// the grids in its data folders still open, and no context reaches a
// network.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <proj.h>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/opens/proj_files.hpp"
#include "support/crafted_tiff.hpp"
#include "support/file_naming_crs.hpp"
#include "support/named_files.hpp"
#include "support/test_helpers.hpp"

namespace qorv::core {
namespace {

namespace fs = std::filesystem;

// One way a text reaches PROJ: what it made of the text (an operation, a
// reference system), and the first file refused on the thread that read it.
struct Read {
  bool made = false;
  std::optional<std::string> refused;
  bool network = false;
};

struct Reader {
  std::string what;
  std::function<Read(const std::string& proj, const std::string& crs)> read;
};

Read read_in(PJ_CONTEXT* ctx, const std::string& text) {
  const RefusedProjFiles refused;
  PJ* made = proj_create(ctx, text.c_str());
  Read r{made != nullptr, refused.first(), proj_context_is_network_enabled(ctx) != 0};
  proj_destroy(made);
  return r;
}

std::vector<Reader> readers() {
  return {
      {"the default context", [](const std::string& proj, const std::string&) { return read_in(nullptr, proj); }},
      {"a context made",
       [](const std::string& proj, const std::string&) {
         PJ_CONTEXT* ctx = proj_context_create();
         const Read r = read_in(ctx, proj);
         proj_context_destroy(ctx);
         return r;
       }},
      {"a context cloned",
       [](const std::string& proj, const std::string&) {
         PJ_CONTEXT* ctx = proj_context_clone(nullptr);
         const Read r = read_in(ctx, proj);
         proj_context_destroy(ctx);
         return r;
       }},
      // GDAL makes the context of a thread when the thread first reads a
      // reference system.
      {"GDAL's on a thread of its own",
       [](const std::string&, const std::string& crs) {
         Read r;
         std::thread([&] {
           const RefusedProjFiles refused;
           CPLPushErrorHandler(CPLQuietErrorHandler);
           OGRSpatialReference srs;
           r.made = srs.SetFromUserInput(crs.c_str()) == OGRERR_NONE;
           CPLPopErrorHandler();
           r.refused = refused.first();
         }).join();
         return r;
       }},
  };
}

TEST(ProjFiles, NoContextOpensAFileOutsidePROJsDataFolders) {
  gdal_ready();
  test::TempDir dir;
  const fs::path work = dir / "work";
  const std::string grid = (work / "g.gsb").string(), init = (work / "defs").string();
  struct Case {
    std::string what, proj, crs, asked;
  };
  const std::vector<Case> cases{
      {"a grid by path", "+proj=hgridshift +grids=" + grid,
       "+proj=utm +zone=33 +datum=WGS84 +nadgrids=" + grid + " +type=crs", grid},
      {"an init file by path", "+init=" + init + ":1", "+init=" + init + ":1", init},
      {"a grid in the working folder", "+proj=hgridshift +grids=./g.gsb",
       "+proj=longlat +datum=WGS84 +nadgrids=./g.gsb +type=crs", "./g.gsb"},
  };
  for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
    for (const Case& c : cases) {
      for (const Reader& reader : readers()) {
        SCOPED_TRACE(fmt::format("{} through {}, with {} of its name", c.what, reader.what, test::kind_name(kind)));
        fs::remove_all(work);
        fs::create_directories(work);
        test::NamedFiles named(work, {"g.gsb", "defs"}, kind);
        const test::InFolder in_work(work);
        const Read r = reader.read(c.proj, c.crs);
        EXPECT_EQ(r.refused, c.asked);
        EXPECT_TRUE(named.opened().empty()) << ::testing::PrintToString(named.opened());
      }
    }
  }
}

// The first grid PROJ's data folders hold among those it is installed with,
// by its path there.
std::optional<fs::path> installed_grid() {
  const std::string searched = proj_info().searchpath;
  for (std::size_t at = 0; at <= searched.size();) {
    const std::size_t end = std::min(searched.find(':', at), searched.size());
    for (const char* name : {"ntf_r93.gsb", "BETA2007.gsb", "nzgd2kgrid0005.gsb"}) {
      const fs::path p = fs::path(searched.substr(at, end - at)) / name;
      if (fs::is_regular_file(p)) return p;
    }
    at = end + 1;
  }
  return std::nullopt;
}

TEST(ProjFiles, PROJsOwnFilesStillOpenAndNoContextReachesANetwork) {
  gdal_ready();
  struct Case {
    std::string what, proj, crs;
  };
  std::vector<Case> cases{
      {"an authority code", "EPSG:4326", "EPSG:4326"},
      // GDAL reads "+init=" by PROJ's old rules, which look for a file
      // "epsg" in the data folders first.
      {"an epsg init reference", "+proj=longlat +datum=WGS84 +type=crs", "+init=epsg:4326"},
      // The grids the database lists for the shift are not among PROJ's data.
      {"a datum shift by its authority code", "urn:ogc:def:coordinateOperation:EPSG::1241", "EPSG:4267"},
  };
  if (const std::optional<fs::path> grid = installed_grid()) {
    cases.push_back({"an installed grid by name", "+proj=hgridshift +grids=" + grid->filename().string(),
                     "+proj=longlat +ellps=clrk80ign +nadgrids=" + grid->filename().string() + " +type=crs"});
    cases.push_back({"an installed grid by path", "+proj=hgridshift +grids=" + grid->string(),
                     "+proj=longlat +ellps=clrk80ign +nadgrids=" + grid->string() + " +type=crs"});
  }
  for (const Case& c : cases) {
    for (const Reader& reader : readers()) {
      SCOPED_TRACE(fmt::format("{} through {}", c.what, reader.what));
      const Read r = reader.read(c.proj, c.crs);
      EXPECT_TRUE(r.made);
      EXPECT_EQ(r.refused, std::nullopt);
      EXPECT_FALSE(r.network);
    }
  }
}

// The encoder reads frames on several threads at once: each thread's scope
// holds what PROJ was refused on that thread alone, and an inner scope's
// refusal reaches the scope around it.
TEST(ProjFiles, ARefusalIsNotedOnTheThreadThatAskedAndInEveryScopeAroundIt) {
  gdal_ready();
  test::TempDir dir;
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string grid = dir.str(fmt::format("g{}.gsb", i));
      const RefusedProjFiles outer;
      for (int round = 0; round < 20; ++round) {
        const RefusedProjFiles inner;
        CPLPushErrorHandler(CPLQuietErrorHandler);
        OGRSpatialReference srs;
        (void)srs.SetFromUserInput(("+proj=longlat +datum=WGS84 +nadgrids=" + grid + " +type=crs").c_str());
        CPLPopErrorHandler();
        if (inner.first() != grid) return;
      }
      seen[i] = outer.first();
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], dir.str(fmt::format("g{}.gsb", i)));
  const RefusedProjFiles none;
  EXPECT_EQ(none.first(), std::nullopt);
}

// A raster whose reference system was read clean is not read again while
// it and the files beside it stay as they were; a sidecar put beside it, or
// the raster written anew, is judged again at the next open.
TEST(ProjFiles, ARasterReadCleanIsJudgedAgainOnceAFileBesideItChanges) {
  gdal_ready();
  test::TempDir dir;
  const fs::path raster = dir / "r.tif", grid = dir / "g.gsb";
  test::NamedFiles named(dir.path(), {"g.gsb"}, test::NamedKind::pipe);
  const std::string naming = "+proj=longlat +datum=WGS84 +nadgrids=" + grid.string() + " +type=crs";
  const std::string refused = raster.string() + ": " + proj_file_refusal(grid.string());
  const auto open = [&] {
    return test::error_of<OSError>([&] { GDALClose(open_gdal(raster.string(), GDAL_OF_RASTER | GDAL_OF_READONLY)); });
  };
  test::write_citation_tiff(raster, test::kWgs84Wkt1);
  EXPECT_EQ(open(), "<no error>");
  EXPECT_EQ(open(), "<no error>");
  test::write_crs_sidecar(raster, naming);
  EXPECT_EQ(open(), refused);
  fs::remove(raster.string() + ".aux.xml");
  EXPECT_EQ(open(), "<no error>");
  test::write_citation_tiff(raster, test::as_wkt(naming));
  EXPECT_EQ(open(), refused);
  EXPECT_TRUE(named.opened().empty());
}

}  // namespace
}  // namespace qorv::core
