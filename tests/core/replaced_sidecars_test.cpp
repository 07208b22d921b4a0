// What a file GDAL reads takes with it when a writer replaces it
// (core::ReplacedSidecars), and the refusal of an output whose replacement
// would take a file the run reads.
#include "qorv/core/writes/replaced_sidecars.hpp"

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/opened_file.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "support/gis_sidecars.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using qorv::core::ReadBy;
using qorv::core::ReplacedSidecars;

namespace {

void text(const fs::path& p, const std::string& s = "x") { std::ofstream(p) << s; }

// A world file putting the raster's corner at (100, 200).
void world_file(const fs::path& p) { text(p, "1\n0\n0\n-1\n100\n200\n"); }

void png(const fs::path& p) {
  GDALAllRegister();
  qorv::test::GdalDataset mem(GetGDALDriverManager()->GetDriverByName("MEM")->Create("", 4, 4, 1, GDT_Byte, nullptr));
  qorv::test::GdalDataset out(
      GetGDALDriverManager()->GetDriverByName("PNG")->CreateCopy(p.c_str(), mem.get(), FALSE, nullptr, nullptr, nullptr));
  ASSERT_TRUE(out) << p;
}

// A virtual raster named like a GeoTIFF, over a source beside it.
void vrt(const fs::path& p, const fs::path& source) {
  qorv::test::write_tiff(source.string(), {});
  qorv::test::GdalDataset src = qorv::test::open_raster(source);
  qorv::test::GdalDataset out(
      GetGDALDriverManager()->GetDriverByName("VRT")->CreateCopy(p.c_str(), src.get(), FALSE, nullptr, nullptr, nullptr));
  ASSERT_TRUE(out) << p;
}

std::set<std::string> names(const ReplacedSidecars& r) {
  std::set<std::string> out;
  for (const fs::path& f : r.files()) out.insert(f.filename().string());
  return out;
}

}  // namespace

// The sidecars named from a file's whole name go in any case, whether GDAL
// can read the old file or not; those named from its stem (a world file, a
// map's .prj) only when GDAL read them with it, as GDAL's delete takes
// them: a georeferenced GeoTIFF reads no world file, a PNG does, and no
// raster reads a .prj. A virtual raster's sources stay; another file's
// sidecars, a folder under a sidecar's name and everything beside a file
// that is not there stay; a file the system reads itself takes nothing.
TEST(ReplacedSidecars, AreWhatGdalReadsWithTheOldFile) {
  qorv::test::TempDir dir;
  qorv::test::write_tiff(dir.str("g.tif"), {});
  for (const char* s : {"g.tif.aux.xml", "g.tif.AUX.XML", "g.tif.ovr", "g.tif.Ovr", "g.tif.ovr.aux.xml", "g.tif.MSK",
                        "g.tif.aux", "g.prj", "g.aux", "other.tif.aux.xml"}) {
    text(dir / s);
  }
  world_file(dir / "g.tfw");
  world_file(dir / "g.wld");
  fs::create_directories(dir / "g.tif.msk");
  qorv::test::write_tiff(dir.str("n.tif"), {.geotransform = std::nullopt, .epsg = std::nullopt});
  world_file(dir / "n.TFW");
  png(dir / "p.png");
  world_file(dir / "p.Pgw");
  text(dir / "p.prj");
  text(dir / "p.png.aux.xml", "<PAMDataset/>");
  vrt(dir / "v.tif", dir / "v_src.tif");
  text(dir / "v.tif.aux.xml", "<PAMDataset/>");
  text(dir / "u.tif", "not a raster");
  text(dir / "u.tif.ovr");
  world_file(dir / "u.tfw");
  text(dir / "gone.tif.aux.xml");
  text(dir / "c.qorv");
  text(dir / "c.qorv.aux.xml");
  struct Case {
    std::string file;
    std::set<std::string> taken;
  };
  for (const Case& c : std::vector<Case>{
           {"g.tif",
            {"g.tif.aux.xml", "g.tif.AUX.XML", "g.tif.ovr", "g.tif.Ovr", "g.tif.ovr.aux.xml", "g.tif.MSK", "g.tif.aux"}},
           {"n.tif", {"n.TFW"}},
           {"p.png", {"p.Pgw", "p.png.aux.xml"}},
           {"v.tif", {"v.tif.aux.xml"}},
           {"u.tif", {"u.tif.ovr"}},
           {"gone.tif", {}},
       }) {
    EXPECT_EQ(names(ReplacedSidecars(dir / c.file, ReadBy::gdal)), c.taken) << c.file;
  }
  EXPECT_TRUE(ReplacedSidecars(dir / "c.qorv", ReadBy::system).files().empty());
}

// A link's sidecars beside it, and those of the file it leads to, beside
// that: GDAL looks beside the name it is given.
TEST(ReplacedSidecars, OfALinkAreBesideItAndBesideItsFile) {
  qorv::test::TempDir dir;
  fs::create_directories(dir / "real");
  qorv::test::write_tiff(dir.str("real/r.tif"), {});
  fs::create_symlink(dir / "real/r.tif", dir / "l.tif");
  text(dir / "l.tif.aux.xml");
  text(dir / "real/r.tif.ovr");
  const ReplacedSidecars r(dir / "l.tif", ReadBy::gdal);
  EXPECT_EQ(r.files(), (std::vector<fs::path>{dir / "l.tif.aux.xml", dir / "real/r.tif.ovr"}));
}

// Removal takes each entry listed, a link as a link; a file put under a
// listed name since is another's and stays, and so does one gone already.
TEST(ReplacedSidecars, RemoveTakesOnlyTheEntriesListed) {
  qorv::test::TempDir dir;
  qorv::test::write_tiff(dir.str("x.tif"), {});
  text(dir / "elsewhere.xml", "kept");
  text(dir / "x.tif.aux.xml");
  text(dir / "x.tif.ovr");
  text(dir / "x.tif.msk");
  fs::create_symlink(dir / "elsewhere.xml", dir / "x.tif.aux");
  const ReplacedSidecars r(dir / "x.tif", ReadBy::gdal);
  ASSERT_EQ(r.files().size(), 4u);
  text(dir / "x.tif.ovr.new", "made since");  // made while the listed one is there: another inode
  fs::rename(dir / "x.tif.ovr.new", dir / "x.tif.ovr");
  fs::remove(dir / "x.tif.msk");
  r.remove();
  EXPECT_FALSE(fs::exists(dir / "x.tif.aux.xml"));
  EXPECT_FALSE(fs::is_symlink(dir / "x.tif.aux"));
  EXPECT_EQ(qorv::test::read_text(dir / "elsewhere.xml"), "kept");
  EXPECT_EQ(qorv::test::read_text(dir / "x.tif.ovr"), "made since");
  EXPECT_TRUE(fs::exists(dir / "x.tif"));
}

// Every check of an output against a file of the run refuses an output
// whose replacement would take that file as a sidecar, in one wording:
// the register of a run's inputs, the check against one input and the one
// against a file held open. A sidecar GDAL would not take (a world file
// beside a georeferenced GeoTIFF), a file not there to be replaced and a
// sidecar name that is no input pass.
TEST(ReplacedSidecars, AnOutputWhoseReplacementTakesAnInputIsRefused) {
  qorv::test::TempDir dir;
  qorv::test::write_tiff(dir.str("x.tif"), {});
  text(dir / "x.tif.ovr", "the container");
  png(dir / "p.png");
  world_file(dir / "p.wld");
  qorv::test::write_tiff(dir.str("p.tif"), {});
  struct Case {
    std::string output, input;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"x.tif", "x.tif.ovr", true},
                                         {"p.png", "p.wld", true},
                                         {"p.tif", "p.wld", false},
                                         {"new.tif", "new.tif.ovr", false},
                                         {"x.tif", "p.wld", false}}) {
    const fs::path output = dir / c.output, input = dir / c.input;
    if (c.input == "new.tif.ovr") text(input);
    const std::string said = fmt::format(
        "{} has the sidecar {}, which is the input ({}): the output would remove it with the file it replaces; name "
        "another output",
        output.string(), input.string(), input.string());
    qorv::core::RunInputs inputs;
    inputs.add(input, "the input");
    const auto opened = qorv::core::opened_file(input);
    for (const auto& check : std::vector<std::function<void()>>{
             [&] { inputs.check(output, "the output"); },
             [&] { qorv::core::check_output_not_input(output, input); },
             [&] { qorv::core::check_output_not_opened(output, opened); },
         }) {
      EXPECT_EQ(qorv::test::error_of<qorv::core::ValueError>(check), c.refused ? said : "<no error>") << c.output << " " << c.input;
    }
  }
}
