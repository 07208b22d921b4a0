#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/paths.hpp"
#include "support/pipe_watch.hpp"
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

// The shared whole-file and array-header readers, which configurations,
// layouts, array folders and collection files go through, refuse an entry
// that is no regular file once links are followed, by the name given and
// before opening it; a link to a regular file reads as the file, and a
// missing file is still the reader's own FileNotFoundError.
TEST(SharedReaders, RefuseWhatIsNoRegularFileUnopened) {
  using qorv::test::error_of;
  qorv::test::TempDir dir;
  const fs::path pipe = dir / "pipe.npy";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  fs::create_symlink(pipe, dir / "to_pipe.npy");
  fs::create_symlink(dir / "gone.npy", dir / "dangling.npy");
  const qorv::test::PipeWatch watch(pipe);
  const auto read_whole = [](const fs::path& p) { (void)qorv::core::read_file(p); };
  const auto read_header = [](const fs::path& p) {
    std::size_t offset = 0;
    (void)qorv::core::read_npy_header(p, &offset);
  };
  const auto load_array = [](const fs::path& p) { (void)qorv::core::load_npy(p); };
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases{
      {pipe, pipe.string() + " is not a regular file"},
      {dir / "to_pipe.npy", (dir / "to_pipe.npy").string() + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir / "dangling.npy", (dir / "dangling.npy").string() + ": a link that cannot be resolved (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(error_of<qorv::core::OSError>([&] { read_whole(c.path); }), c.message);
    EXPECT_EQ(error_of<qorv::core::OSError>([&] { read_header(c.path); }), c.message);
    EXPECT_EQ(error_of<qorv::core::OSError>([&] { load_array(c.path); }), c.message);
  }
  EXPECT_FALSE(watch.opened());

  qorv::core::save_npy(dir / "a.npy", qorv::core::NdArray<float>({2}, 1.5f));
  fs::create_symlink(dir / "a.npy", dir / "to_a.npy");
  EXPECT_EQ(qorv::core::read_file(dir / "to_a.npy"), qorv::core::read_file(dir / "a.npy"));
  EXPECT_EQ(qorv::core::load_npy(dir / "to_a.npy").shape, (qorv::core::Shape{2}));
  EXPECT_EQ(error_of<qorv::core::FileNotFoundError>([&] { read_whole(dir / "missing.npy"); }),
            "[Errno 2] No such file or directory: '" + (dir / "missing.npy").string() + "'");
}
