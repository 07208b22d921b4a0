#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv/core/sibling_files.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

void pipe_at(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }

}  // namespace

// The siblings handed to GDAL beside a raster: the regular files its stem
// begins, in any case, links followed; no pipe, device, dangling link or
// folder, nor a regular file whose name is, in another case, a pipe's.
TEST(OpenableSiblings, KeepsTheRegularFilesTheStemBegins) {
  qorv::test::TempDir dir;
  touch(dir / "x.tif");
  touch(dir / "x.tif.aux.xml");
  touch(dir / "X.TFW");
  touch(dir / "other.tif");
  touch(dir / "y.tif.aux.xml");
  pipe_at(dir / "x.tif.ovr");
  touch(dir / "x.tif.OVR");  // the pipe's name in another case
  pipe_at(dir / "pipe");
  fs::create_symlink(dir / "pipe", dir / "x.tif.msk");
  fs::create_symlink(dir / "x.tif.aux.xml", dir / "x.aux");
  fs::create_symlink(dir / "gone", dir / "x.wld");
  fs::create_symlink("/dev/zero", dir / "x.tab");
  fs::create_directory(dir / "x.tif.d");
  EXPECT_THAT(qorv::core::openable_siblings(dir / "x.tif"),
              UnorderedElementsAreArray({"x.tif", "x.tif.aux.xml", "X.TFW", "x.aux"}));
  EXPECT_EQ(qorv::core::openable_siblings(dir / "x.tif").front(), "x.tif");
}

// In a folder too large to list for every raster, the names GDAL looks up
// by itself are checked one by one; a pipe among them is left out.
TEST(OpenableSiblings, InALargeFolderChecksTheNamesGdalLooksUp) {
  qorv::test::TempDir dir;
  for (int i = 0; i < 1000; ++i) touch(dir / fmt::format("f{:04}.tif", i));
  touch(dir / "x.tif");
  touch(dir / "x.tfw");
  touch(dir / "x.tif.OVR");
  touch(dir / "x.txt");  // not a name GDAL looks up
  pipe_at(dir / "x.tif.aux.xml");
  fs::create_symlink("/dev/zero", dir / "x.tif.msk");
  EXPECT_THAT(qorv::core::openable_siblings(dir / "x.tif"), UnorderedElementsAreArray({"x.tif", "x.tfw", "x.tif.OVR"}));
}
