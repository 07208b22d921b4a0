// The files a run reads (core::RunInputs) and the check of a file a writer
// makes inside its output folder (core::check_file_in_output).
#include "qorv/core/writes/run_inputs.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using qorv::core::RunInputs;

namespace {

// The message of the refusal of `output`, or "" when it passes.
std::string refusal(const RunInputs& inputs, const fs::path& output) {
  try {
    inputs.check(output, "the output");
  } catch (const qorv::core::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// An output reaches an input by any spelling, link or hard link, and a
// raster's sidecar by its name in any case whether it is there or not; a
// name beside a raster that no raster library reads, or the sidecar name of
// a file the system reads itself, is no input.
TEST(RunInputs, AnOutputReachesAnInputOrARastersSidecarByAnyName) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "s");
  std::ofstream(dir / "s/x.tif") << "raster";
  std::ofstream(dir / "s/x.tif.aux.xml") << "<PAMDataset/>";
  std::ofstream(dir / "s/f.npy") << "frame";
  std::ofstream(dir / "layout.json") << "{}";
  fs::create_symlink(dir / "s/x.tif", dir / "link.tif");
  fs::create_symlink(dir / "s/x.tif.aux.xml", dir / "aux_link.yaml");
  fs::create_symlink(dir / "s/X.TFW", dir / "world_link.yaml");  // a sidecar not there yet
  ASSERT_EQ(::link((dir / "s/x.tif.aux.xml").c_str(), (dir / "hard.yaml").c_str()), 0);
  RunInputs inputs;
  inputs.add_read_file(dir / "s/x.tif", "a frame").add_read_file(dir / "s/f.npy", "a frame");
  inputs.add(dir / "layout.json", "the layout");
  struct Case {
    fs::path output;
    std::string said;  // empty: it passes
  };
  const std::string aux = (dir / "s/x.tif.aux.xml").string();
  for (const Case& c : std::vector<Case>{
           {dir / "s/x.tif", "is a frame (" + (dir / "s/x.tif").string() + ")"},
           {dir / "s/../s/./x.tif", "is a frame ("},
           {dir / "link.tif", "is a frame ("},
           {dir / "layout.json", "is the layout ("},
           {dir / "aux_link.yaml", "is the sidecar of a frame " + (dir / "s/x.tif").string() + " (" + aux + ")"},
           {dir / "hard.yaml", "is the sidecar of a frame "},
           {dir / "world_link.yaml", "is the sidecar of a frame "},
           {dir / "s/X.TIF.AUX.XML", "is the sidecar of a frame "},
           {dir / "s/x.tif.ovr", "is the sidecar of a frame "},
           {dir / "s/x_summary.yaml", ""},
           {dir / "s/f.npy.aux.xml", ""},
           {dir / "s/y.tif", ""},
       }) {
    const std::string why = refusal(inputs, c.output);
    if (c.said.empty()) {
      EXPECT_EQ(why, "") << c.output;
    } else {
      EXPECT_EQ(why.rfind(c.output.string() + " " + c.said, 0), 0u) << c.output << ": " << why;
      EXPECT_NE(why.find(": the output would replace it; name another output"), std::string::npos) << why;
    }
  }
}

// A file inside an output folder is one the writer can replace, none of
// the inputs, and inside the folder once links are followed; a link inside
// the folder to another file inside it, and a folder reached through a
// link, pass.
TEST(RunInputs, AFileInAnOutputFolderStaysInsideItAndOffTheInputs) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "out/sub");
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "via");
  std::ofstream(dir / "in.tif") << "raster";
  std::ofstream(dir / "elsewhere.txt") << "x";
  fs::create_symlink(dir / "in.tif", dir / "out/a.npy");
  fs::create_symlink(dir / "elsewhere.txt", dir / "out/b.npy");
  fs::create_symlink("sub/inner.npy", dir / "out/c.npy");
  fs::create_symlink("d.npy", dir / "out/d.npy");
  ASSERT_EQ(::mkfifo((dir / "out/e.npy").c_str(), 0644), 0);
  fs::create_directories(dir / "out/f.npy");
  RunInputs inputs;
  inputs.add_raster(dir / "in.tif", "a frame of the input");
  const auto why = [&](const fs::path& folder, const std::string& name) -> std::string {
    try {
      qorv::core::check_file_in_output(folder, folder / name, inputs, "the array folder");
    } catch (const qorv::core::Error& e) {
      return e.what();
    }
    return "";
  };
  const fs::path out = dir / "out";
  EXPECT_NE(why(out, "a.npy").find("is a frame of the input"), std::string::npos);
  EXPECT_EQ(why(out, "b.npy"), fmt::format("{} leads out of {} (to {}): the array folder is written inside it only; "
                                           "remove the link or name another output",
                                           (out / "b.npy").string(), out.string(), (dir / "elsewhere.txt").string()));
  EXPECT_EQ(why(out, "c.npy"), "");
  EXPECT_NE(why(out, "d.npy").find("Too many levels of symbolic links"), std::string::npos);
  EXPECT_NE(why(out, "e.npy").find("is not a regular file"), std::string::npos);
  EXPECT_NE(why(out, "f.npy").find("is a folder"), std::string::npos);
  EXPECT_EQ(why(out, "new.npy"), "");
  EXPECT_EQ(why(dir / "via", "new.npy"), "");
  EXPECT_EQ(why(dir / "via/", "new.npy"), "");
}
