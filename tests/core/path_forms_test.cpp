// One spelling of a path for every comparison, lock and removal.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/created_folders.hpp"
#include "qorv/core/paths.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using namespace qorv::core;

// Every spelling of one folder is one path: trailing separators, "." and
// ".." go, a relative path counts from the working directory, and a link
// stays the link (normal_path) unless links are followed (resolve_path).
TEST(NormalPath, EverySpellingOfAFolderIsOnePath) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_symlink(dir / "out", dir / "link");
  const fs::path out = dir / "out";
  const std::string d = dir.path().string();
  for (const std::string& spelling : {d + "/out", d + "/out/", d + "/out//", d + "/./out/.", d + "/out/../out/",
                                      d + "//out"}) {
    EXPECT_EQ(normal_path(spelling), out) << spelling;
    EXPECT_EQ(resolve_path(spelling), fs::canonical(out)) << spelling;
    EXPECT_EQ(normal_path(spelling).filename(), "out") << spelling;
  }
  for (const std::string& missing : {d + "/new", d + "/new/", d + "/./new//"}) {
    EXPECT_EQ(normal_path(missing), dir / "new") << missing;
    EXPECT_EQ(resolve_path(missing), fs::canonical(dir.path()) / "new") << missing;
  }
  EXPECT_EQ(normal_path(d + "/link/"), dir / "link");
  EXPECT_EQ(resolve_path(d + "/link/"), fs::canonical(out));
  EXPECT_EQ(normal_path("/"), fs::path("/"));
  EXPECT_EQ(normal_path("rel/dir/"), fs::current_path() / "rel" / "dir");
}

// However the folder is spelled, what a failed writer made goes; a folder
// reached through a link goes and the link stays.
TEST(CreatedFolders, EverySpellingOfTheFolderIsUndone) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "store");
  fs::create_symlink(dir / "store", dir / "link");
  fs::create_symlink(dir / "behind" / "made", dir / "dangling");
  const std::string d = dir.path().string();
  for (const std::string& folder : {d + "/new/deep", d + "/new/deep/", d + "/new/deep//", d + "/./new/deep/.",
                                    d + "/link/new/", d + "/dangling/"}) {
    {
      CreatedFolders made(folder);
      const fs::path file = fs::path(folder) / "frame.tif";
      std::ofstream(file) << "partial";
      made.wrote(file);
      ASSERT_TRUE(fs::exists(file)) << folder;
    }
    EXPECT_FALSE(fs::exists(dir / "new")) << folder;
    EXPECT_FALSE(fs::exists(dir / "behind")) << folder;
    EXPECT_TRUE(fs::is_empty(dir / "store")) << folder;
    EXPECT_TRUE(fs::is_symlink(dir / "link")) << folder;
    EXPECT_TRUE(fs::is_symlink(dir / "dangling")) << folder;
  }
  {
    CreatedFolders made(d + "/kept/");
    made.keep();
  }
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
}
