#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/paths.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;

// Only regular files add their size: a folder, a missing path and a link
// to nothing are passed over, a link to a file counts that file.
TEST(TotalFileSize, SumsTheRegularFilesOnly) {
  qorv::test::TempDir dir;
  std::ofstream(dir / "a.tif") << std::string(700, 'a');
  std::ofstream(dir / "b.tif") << std::string(300, 'b');
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.tif", dir / "to_a");
  fs::create_symlink(dir / "gone", dir / "dangling");
  const std::vector<fs::path> files{dir / "a.tif", dir / "b.tif", dir / "sub", dir / "missing.tif",
                                    dir / "to_a",  dir / "dangling"};
  EXPECT_EQ(qorv::core::total_file_size(files), 1700);
  EXPECT_EQ(qorv::core::total_file_size({}), 0);
}
