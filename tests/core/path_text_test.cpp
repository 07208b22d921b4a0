// A path holding a NUL (path_text.hpp): refused where it is read, naming
// the setting, and again wherever a path reaches the system, so no call
// ever works on the part before the NUL.
#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "qorv/core/bytes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "support/test_helpers.hpp"

namespace qorv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(PathText, ANulIsRefusedNamingTheSettingAndShownEscaped) {
  EXPECT_EQ(path_text("in/x.tif", "paths.input_path"), "in/x.tif");
  try {
    path_text("in/x.tif\0.qorv"s, "paths.output_model");
    FAIL() << "a NUL passed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "paths.output_model must be a path without a NUL character, got 'in/x.tif\\x00.qorv'");
  }
  EXPECT_THROW(path_text("\0"s, "s"), ValueError);
  EXPECT_THROW(path_text("x\0"s, "s"), ValueError);
}

// Every place a path reaches the system refuses a name whose part before
// the NUL is an input frame: the frame stays byte-identical and nothing is
// made beside it (a lock "<output>.lock" cut at the NUL is the frame).
TEST(PathText, EveryPlaceAPathReachesTheSystemRefusesANul) {
  test::TempDir dir;
  const fs::path frame = dir / "in" / "frame.tif";
  fs::create_directories(frame.parent_path());
  std::ofstream(frame, std::ios::binary) << "frame bytes";
  const fs::path cut = frame.string() + "\0.qorv"s;
  const fs::path folder = (dir / "in").string() + "\0new"s;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"resolve_path", [&] { resolve_path(cut); }},
      {"real_path", [&] { real_path(cut); }},
      {"output_target", [&] { output_target(cut); }},
      {"read_file", [&] { read_file(cut); }},
      {"open_input", [&] { open_input(cut); }},
      {"check_gdal_name", [&] { check_gdal_name(cut.string()); }},
      {"lock_output", [&] { const WriterLock l = lock_output(cut); }},
      {"folder lock", [&] { const WriterLock l = lock_output(folder / "out", true); }},
      {"PartFile", [&] { PartFile p(cut); }},
      {"write_file_atomically", [&] { write_file_atomically(cut, as_bytes("x")); }},
      {"CreatedFolders", [&] { CreatedFolders f(folder / "deeper"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), ValueError);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      left.push_back(e.path().lexically_relative(dir.path()).string());
    }
    EXPECT_EQ(left, (std::vector<std::string>{"in", "in/frame.tif"}));
    EXPECT_EQ(test::read_text(frame), "frame bytes");
  }
  const InputOpen opened = try_open_input(cut);
  EXPECT_FALSE(opened.fd);
  EXPECT_EQ(opened.err, EINVAL);
}

}  // namespace
}  // namespace qorv::core
