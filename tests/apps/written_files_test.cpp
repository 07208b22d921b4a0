// Every file a command writes, not only the output it is given: the files a
// writer makes inside its output folder, the configuration beside the
// encoding's own files, frame names built from a prefix, and every frame
// of a folder export are checked before any input is read or any frame is
// written; a refusal leaves every input as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/tiled/chunk_grid.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/gis_sidecars.hpp"
#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::line_count;
using test::run_qorv;

namespace {

// Every regular file under `root` with its bytes, and every link with
// where it points: what a refused run must leave as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.path().parent_path() == root && (name == "stdout.txt" || name == "stderr.txt")) continue;
    if (e.is_symlink()) {
      files[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[e.path().string()] = test::read_text(e.path());
    }
  }
  return files;
}

// A dated folder of two frames, the first with the auxiliary file a raster
// library reads with it.
fs::path dated_folder(const test::TempDir& dir) {
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("s/s_2024010{}.tif", d)), {.type = GDT_Int16});
  std::ofstream(dir / "s/s_20240101.tif.aux.xml")
      << "<PAMDataset><Metadata><MDI key=\"source\">field survey</MDI></Metadata></PAMDataset>\n";
  return dir / "s";
}

}  // namespace

// A link planted at a file a writer makes inside its output folder, leading
// into one of its inputs (a frame, a frame's auxiliary file, an array
// folder's metadata.json or frame) or anywhere out of the folder, is refused before
// any frame is read or any chunk trains, in one line, and every input stays
// byte for byte.
TEST(WrittenFiles, ALinkInsideAnOutputFolderIntoAnInputIsRefused) {
  test::TempDir dir;
  const fs::path s = dated_folder(dir);
  ASSERT_EQ(run_qorv(dir, fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("a"))).status, 0);
  std::ofstream(dir / "other.txt") << "not an input";
  const std::string frame = (s / "s_20240101.tif").string(), aux = frame + ".aux.xml";
  const std::string meta = dir.str("a/metadata.json");
  const std::string blob = (dir / "b.qorv.parts" / tiled::staged_blob_name({0, 0, 0})).string();
  struct Case {
    std::string args, planted, target, line;
  };
  const std::string frame_of = "a frame of the input";
  const std::vector<Case> cases{
      {fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("n1")), dir.str("n1/metadata.json"), frame,
       fmt::format("{} is {} ({}): the array folder would replace it", dir.str("n1/metadata.json"), frame_of, frame)},
      {fmt::format("tif2npy '{}' '{}' --overwrite", s.string(), dir.str("n2")), dir.str("n2/s_20240101.npy"), frame,
       fmt::format("{} is {} ({}): the array folder would replace it", dir.str("n2/s_20240101.npy"), frame_of, frame)},
      {fmt::format("tif2npy '{}' '{}' --overwrite", s.string(), dir.str("n3")), dir.str("n3/s_20240102.npy"), aux,
       fmt::format("{} is the sidecar of {} {} ({}): the array folder would replace it", dir.str("n3/s_20240102.npy"),
                   frame_of, frame, aux)},
      {fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("n4")), dir.str("n4/metadata.json"), dir.str("other.txt"),
       fmt::format("{} leads out of {} (to {}): the array folder is written inside it only",
                   dir.str("n4/metadata.json"), dir.str("n4"), dir.str("other.txt"))},
      {fmt::format("auto-encode '{}' '{}' --epochs 1", dir.str("a"), dir.str("o.qorv")),
       dir.str("o.qorv.parts/run.json"), meta,
       fmt::format("{} is a file of the input ({}): the encoding's staging record would replace it",
                   dir.str("o.qorv.parts/run.json"), meta)},
      {fmt::format("auto-encode '{}' '{}' --epochs 1", dir.str("a"), dir.str("b.qorv")), blob,
       dir.str("a/s_20240101.npy"),
       fmt::format("{} is a file of the input ({}): the staging folder would replace it", blob,
                   dir.str("a/s_20240101.npy"))},
  };
  for (const Case& c : cases) {
    fs::create_directories(fs::path(c.planted).parent_path());
    fs::create_symlink(c.target, c.planted);
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(line_count(r.err), 1) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out.find("[tif2npy] 1/"), std::string::npos) << c.args;  // no frame converted
    EXPECT_EQ(r.out.find("chunk 1 of"), std::string::npos) << c.args;    // no chunk trained
    EXPECT_EQ(snapshot(dir.path()), before) << c.args;
  }
  EXPECT_NE(test::read_text(meta).find("\"frames\""), std::string::npos);
}

// An output that is a file a raster library reads beside a frame (its
// auxiliary file, there or not yet, in any case) would be read back with
// the frame: the configuration, the container and a converted frame are
// refused when they reach one.
TEST(WrittenFiles, AnOutputThatIsAFramesSidecarIsRefused) {
  test::TempDir dir;
  const fs::path s = dated_folder(dir);
  const std::string aux1 = (s / "s_20240101.tif.aux.xml").string(), aux2 = (s / "S_20240102.TIF.AUX.XML").string();
  fs::create_symlink(aux1, dir / "p.yaml");
  fs::create_symlink(aux2, dir / "q.yaml");  // a sidecar not written yet
  fs::create_symlink(aux1, dir / "o.qorv");
  struct Case {
    std::string args, output;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("estimate '{}' --save-config '{}'", s.string(), dir.str("p.yaml")), dir.str("p.yaml")},
           {fmt::format("estimate '{}' --save-config '{}'", s.string(), dir.str("q.yaml")), dir.str("q.yaml")},
           {fmt::format("auto-encode '{}' --dry-run --save-config '{}'", s.string(), dir.str("q.yaml")),
            dir.str("q.yaml")},
           {fmt::format("auto-encode '{}' '{}' --epochs 1", s.string(), dir.str("o.qorv")), dir.str("o.qorv")}}) {
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind(fmt::format("error: {} is the sidecar of a file of the input ", c.output), 0), 0u)
        << c.args << ": " << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.args;
  }
  EXPECT_FALSE(fs::exists(aux2));
}

// A frame or NetCDF file exported over one a GIS has read (overviews
// built, statistics computed, a no-data value set, a mask made beside it)
// is read by GDAL as itself, at full size and at its overview level: what
// the GIS left goes, on an export of the same container and of another one
// into the same place. A container named as a sidecar of a file the
// export would replace is refused before anything is written, and kept.
TEST(WrittenFiles, AnExportTakesWhatGdalReadWithTheFileItReplaces) {
  test::TempDir dir;
  const auto container = [&](const std::string& name, std::uint32_t seed) {
    return test::write_grid_container(dir / name, {.T = 2, .H = 8, .W = 8, .tweak = [seed](auto& parts, std::size_t i) {
                                                     parts.weights = testing_support::tiny_weights(
                                                         parts.model_config, seed + static_cast<std::uint32_t>(i));
                                                   }})
        .string();
  };
  const std::string a = container("a.qorv", 11), b = container("b.qorv", 99);
  const fs::path frame = dir / "x/Frame_2024-03-01.tif", nc = dir / "o.nc";
  struct Case {
    std::string args;
    fs::path file;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("export '{}' '{}' --time 0", a, dir.str("x")), frame},
           {fmt::format("export '{}' '{}' --time 0", a, dir.str("x")), frame},
           {fmt::format("export '{}' '{}' --time 0", b, dir.str("x")), frame},
           // One variable: GDAL reads the file as one raster, its frames as bands.
           {fmt::format("export '{}' '{}' --bands 0", a, nc.string()), nc},
           {fmt::format("export '{}' '{}' --bands 0", b, nc.string()), nc},
       }) {
    const bool replaces = fs::exists(c.file);
    const std::string before = replaces ? test::gdal_reading_alone(c.file) : "";
    std::vector<fs::path> left;
    if (replaces) left = test::leave_gis_sidecars(c.file);
    const CliRun r = run_qorv(dir, c.args);
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(test::gdal_reading(c.file), test::gdal_reading_alone(c.file)) << c.args;
    if (c.args.find(b) != std::string::npos) EXPECT_NE(test::gdal_reading(c.file), before) << c.args;
    for (const fs::path& gone : left) EXPECT_FALSE(fs::exists(gone)) << c.args << ": " << gone;
  }
  fs::copy_file(a, frame.string() + ".ovr");
  fs::copy_file(a, nc.string() + ".aux.xml");
  for (const auto& [args, output, sidecar] : std::vector<std::tuple<std::string, fs::path, fs::path>>{
           {fmt::format("export '{}.ovr' '{}' --time 0", frame.string(), dir.str("x")), frame, frame.string() + ".ovr"},
           {fmt::format("export '{}.aux.xml' '{}' --bands 0", nc.string(), nc.string()), nc, nc.string() + ".aux.xml"},
       }) {
    const auto kept = snapshot(dir.path());
    const CliRun r = run_qorv(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err.rfind(fmt::format("error: {} has the sidecar {}, which is the container ({}): ", output.string(),
                                      sidecar.string(), sidecar.string()),
                          0),
              0u)
        << args << ": " << r.err;
    EXPECT_NE(r.err.find("would remove it with the file it replaces; name another output\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(snapshot(dir.path()), kept) << args;
  }
}

// Every file a source kind reads (a dated frame, an array folder's frame
// and metadata.json, a single file, an HLS granule's band and Fmask, those
// of a granule outside the layout's window or incomplete too, a year file
// of each year-file mode, the layout, a frame's sidecar) is refused as
// the container and as the configuration, by its name and by a hard link,
// before anything is planned or trained, and the inputs stay byte for byte.
TEST(WrittenFiles, EveryFileASourceKindReadsIsRefusedAsAnOutput) {
  test::TempDir dir;
  const fs::path s = dated_folder(dir);
  ASSERT_EQ(run_qorv(dir, fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("a"))).status, 0);
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  const std::string granule = "HLS.L30.T32UQD.2024123T103021.v2.0";
  const std::string before_window = "HLS.L30.T32UQD.2023100T103021.v2.0";
  const std::string incomplete = "HLS.S30.T32UQD.2024150T103021.v2.0";
  test::write_granule(dir / "hls", granule, false);
  test::write_granule(dir / "hls", before_window, false);
  test::write_granule(dir / "hls", incomplete, true, /*skip_b8a=*/true);
  for (int year : {2020, 2021}) {
    for (const char* var : {"LAI", "FPAR"}) {
      test::write_tiff((dir / "years" / var / fmt::format("{}_{}.tif", var, year)).string(),
                       {.width = 12, .height = 12, .bands = 3, .type = GDT_Byte, .nodata = 255});
    }
  }
  std::ofstream(dir / "years.json") << R"({"variables": [{"subdir": "LAI", "scale": 0.1},
      {"subdir": "FPAR", "scale": 0.01}], "bands_per_file": 3, "step_days": 8})";
  std::ofstream(dir / "hls.json") << R"({"spatial_window": [0, 12, 0, 12], "start": "2024-01-01"})";
  struct Kind {
    std::string input, options;
    std::vector<std::string> read;
  };
  const std::string g = dir.str(fmt::format("hls/{0}/{0}", granule));
  const std::string g_before = dir.str(fmt::format("hls/{0}/{0}", before_window));
  const std::string g_incomplete = dir.str(fmt::format("hls/{0}/{0}", incomplete));
  const std::string years = fmt::format("--layout '{}'", dir.str("years.json"));
  const std::vector<Kind> kinds{
      {s.string(), "", {(s / "s_20240102.tif").string(), (s / "S_20240102.TIF.OVR").string()}},
      {dir.str("a"), "", {dir.str("a/s_20240101.npy"), dir.str("a/metadata.json")}},
      {dir.str("one.tif"), "", {dir.str("one.tif"), dir.str("one.tif.aux.xml")}},
      {dir.str("hls"), fmt::format("--dataset-mode hls --layout '{}'", dir.str("hls.json")),
       {g + ".B02.tif", g + ".Fmask.tif", g + ".B07.tif.aux.xml", dir.str("hls.json"), g_before + ".B02.tif",
        g_before + ".Fmask.tif.aux.xml", g_incomplete + ".B12.tif", g_incomplete + ".Fmask.tif"}},
      {dir.str("years"), "--dataset-mode dual_var_multiband " + years,
       {dir.str("years/LAI/LAI_2021.tif"), dir.str("years.json")}},
      {dir.str("years"), "--dataset-mode sylvane " + years, {dir.str("years/FPAR/FPAR_2020.tif")}},
      {dir.str("years"), "--dataset-mode sylvane_lai_fpar " + years, {dir.str("years/LAI/LAI_2020.tif")}},
  };
  int link = 0;
  for (const Kind& k : kinds) {
    for (const std::string& file : k.read) {
      std::vector<std::string> names{file};
      if (fs::exists(file)) {
        names.push_back(dir.str(fmt::format("link{}{}", link++, fs::path(file).extension().string())));
        fs::create_hard_link(file, names.back());
      }
      for (const std::string& name : names) {
        for (const std::string& args :
             {fmt::format("auto-encode '{}' '{}' {} --epochs 1", k.input, name, k.options),
              fmt::format("auto-encode '{}' {} --dry-run --save-config '{}'", k.input, k.options, name),
              fmt::format("estimate '{}' {} --save-config '{}'", k.input, k.options, name)}) {
          const auto before = snapshot(dir.path());
          const CliRun r = run_qorv(dir, args);
          EXPECT_EQ(r.status, 1) << args;
          EXPECT_EQ(line_count(r.err), 1) << args << ": " << r.err;
          EXPECT_EQ(r.err.rfind(fmt::format("error: {} is ", name), 0), 0u) << args << ": " << r.err;
          EXPECT_NE(r.err.find("would replace it; name another output"), std::string::npos) << args << ": " << r.err;
          EXPECT_EQ(r.out.find("chunk 1 of"), std::string::npos) << args;
          EXPECT_EQ(snapshot(dir.path()), before) << args;
        }
      }
    }
  }
}

// A configuration written for an encoding is none of the files the encoding
// makes: the default container beside a file input, the container's lock,
// the staging folder's record; nor is a file the encoding reads (its input,
// its configuration file) its lock, which goes when the run ends. Refused
// before anything is planned; a name beside them is written.
TEST(WrittenFiles, TheConfigurationIsNoneOfTheEncodingsOwnFiles) {
  test::TempDir dir;
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  const std::string one = dir.str("one.tif"), o = dir.str("o.qorv");
  struct Case {
    std::string args, config, role, file;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("auto-encode '{}' --save-config '{}' --epochs 1", one, dir.str("one.qorv")), dir.str("one.qorv"),
            "the container", dir.str("one.qorv")},
           {fmt::format("estimate '{}' --save-config '{}'", one, dir.str("one.qorv")), dir.str("one.qorv"),
            "the container", dir.str("one.qorv")}}) {
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, fmt::format("error: {} is {} ({}): the configuration would replace it; name another output\n",
                                 c.config, c.role, c.file))
        << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(snapshot(dir.path()), before) << c.args;
  }
  // The container's lock and its staging record are by-products' names,
  // which no output takes, this run's or another's.
  for (const Case& c : std::vector<Case>{
           {fmt::format("auto-encode '{}' '{}' --save-config '{}.lock' --epochs 1", one, o, o), o + ".lock",
            "the lock file of", o},
           {fmt::format("auto-encode '{}' '{}' --dry-run --save-config '{}.lock'", one, o, o), o + ".lock",
            "the lock file of", o},
           {fmt::format("auto-encode '{}' '{}' --save-config '{}.parts/run.json' --epochs 1", one, o, o),
            o + ".parts/run.json", fmt::format("inside the staging folder {}.parts of", o), o}}) {
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind(fmt::format("error: {} is {} {}: ", c.config, c.role, c.file), 0), 0u) << c.args << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(snapshot(dir.path()), before) << c.args;
  }
  // The other way round: a file the encoding reads is none of them either.
  fs::copy_file(one, dir / "x.qorv.lock");
  std::ofstream(dir / "c.qorv.lock") << fmt::format("paths: {{input_path: '{}', output_model: '{}'}}\n", one,
                                                    dir.str("c.qorv"));
  for (const Case& c : std::vector<Case>{
           {fmt::format("auto-encode '{}' '{}' --epochs 1", dir.str("x.qorv.lock"), dir.str("x.qorv")),
            dir.str("x.qorv.lock"), "a file of the input", "the container's lock"},
           {fmt::format("compress '{}'", dir.str("c.qorv.lock")), dir.str("c.qorv.lock"), "the configuration file",
            "the container's lock"}}) {
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, fmt::format("error: {0} is {1} ({0}): {2} would replace it; name another output\n", c.config,
                                 c.role, c.file))
        << c.args;
    EXPECT_EQ(snapshot(dir.path()), before) << c.args;
  }
  const CliRun r = run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", one, dir.str("one.yaml")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "one.yaml"));
}

// The names writers give their by-products (a lock beside a file or inside
// a folder, a temporary file, an encoding's staging folder and what is
// directly in it) are refused as the output of every writer, as named and
// through a link, naming both; nothing is made.
TEST(WrittenFiles, AWritersLockStagingOrTemporaryNameIsNoOutput) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6}).string();
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "c.qorv.lock", dir / "via.nc");
  struct Name {
    std::string output, line;
  };
  const std::vector<Name> names{
      {dir.str("c.qorv.lock"), fmt::format("is the lock file of {0}: a writer of {0} takes that name", c)},
      {dir.str("via.nc"), fmt::format("is the lock file of {0}: a writer of {0} takes that name", c)},
      {dir.str("d/.writer.lock"), fmt::format("is the lock file of the folder {}: a writer of", dir.str("d"))},
      {dir.str("x.nc.0123456789abcdef.part"), fmt::format("is a temporary file of {}: ", dir.str("x.nc"))},
      {dir.str("o.qorv.parts"), fmt::format("is the staging folder of {0}: an encoding of {0} takes", dir.str("o.qorv"))},
      {dir.str("o.qorv.parts/run.json"),
       fmt::format("is inside the staging folder {} of {}: ", dir.str("o.qorv.parts"), dir.str("o.qorv"))},
  };
  const std::string one = dir.str("one.tif");
  for (const Name& n : names) {
    for (const std::string& args : {fmt::format("export '{}' '{}'", c, n.output),
                                    fmt::format("export '{}' '{}' --format netcdf", c, n.output),
                                    fmt::format("auto-encode '{}' '{}' --epochs 1", one, n.output),
                                    fmt::format("estimate '{}' --save-config '{}'", one, n.output),
                                    fmt::format("overview '{}' --png '{}'", c, n.output),
                                    fmt::format("tif2npy '{}' '{}'", one, n.output),
                                    fmt::format("template sentinel2 '{}'", n.output)}) {
      const auto before = snapshot(dir.path());
      const CliRun r = run_qorv(dir, args);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.err.rfind(fmt::format("error: {} {}", n.output, n.line), 0), 0u) << args << ": " << r.err;
      EXPECT_NE(r.err.find("; name another output\n"), std::string::npos) << args << ": " << r.err;
      EXPECT_EQ(line_count(r.err), 1) << args << ": " << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << args;
      EXPECT_FALSE(fs::exists(dir / "o.qorv.parts")) << args;
    }
  }
  // A file already in a staging folder's place is named as what it is.
  std::ofstream(dir / "o.qorv.parts") << "paths: {}\n";
  const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --epochs 1", one, dir.str("o.qorv")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {} is a file in the place of the staging folder of {}; move it away or name "
                               "another output\n",
                               dir.str("o.qorv.parts"), dir.str("o.qorv")));
  EXPECT_EQ(test::read_text(dir / "o.qorv.parts"), "paths: {}\n");
  EXPECT_FALSE(fs::exists(dir / "o.qorv"));
}

// A file at a lock's name that holds data is somebody's file, never a lock:
// a writer of that output is refused naming both and the file stays, where
// an empty lock left by a killed writer is taken and goes with the run.
TEST(WrittenFiles, ALockFileThatHoldsDataIsNeverRemoved) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6}).string();
  struct Case {
    std::string args, output, lock;
  };
  for (const Case& k : std::vector<Case>{
           {fmt::format("overview '{}' --bake", c), c, c + ".lock"},
           {fmt::format("export '{}' '{}' --format netcdf", c, dir.str("e.nc")), dir.str("e.nc"), dir.str("e.nc.lock")},
           {fmt::format("export '{}' '{}'", c, dir.str("ex")), dir.str("ex"), dir.str("ex/.writer.lock")},
           {fmt::format("overview '{}' --png '{}'", c, dir.str("q.png")), dir.str("q.png"), dir.str("q.png.lock")}}) {
    fs::create_directories(fs::path(k.lock).parent_path());
    std::ofstream(k.lock) << "a user's notes";
    const auto before = snapshot(dir.path());
    CliRun r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    EXPECT_EQ(r.err, fmt::format("error: {}: cannot lock: {} holds data, so it is no lock file; move it away or name "
                                 "another output\n",
                                 k.output, k.lock))
        << k.args;
    EXPECT_EQ(snapshot(dir.path()), before) << k.args;
    std::ofstream(k.lock, std::ios::trunc).close();  // an empty lock nobody holds: a killed writer's
    r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 0) << k.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(k.lock)) << k.args;
  }
}

// An output spelled as a GDAL virtual file system path is refused by every
// writer before anything is made: nothing lands in memory, in an archive
// beside the run, or on a server (the port named has no listener, and none
// is asked).
TEST(WrittenFiles, AVirtualFileSystemPathIsNoOutput) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6}).string();
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  for (const std::string& out : {std::string("/vsimem/a"), std::string("/vsizip/x.zip/d"),
                                 std::string("/vsicurl/http://127.0.0.1:9/d"), std::string("/vsis3/b/d")}) {
    for (const std::string& args :
         {fmt::format("export '{}' '{}'", c, out), fmt::format("export '{}' '{}.nc' --format netcdf", c, out),
          fmt::format("tif2npy '{}' '{}'", dir.str("one.tif"), out),
          fmt::format("estimate '{}' --save-config '{}.yaml'", dir.str("one.tif"), out),
          fmt::format("overview '{}' --png '{}.png'", c, out)}) {
      const auto before = snapshot(dir.path());
      const test::ChildRun r = test::run_child(dir, fmt::format("'{}'", QORV_CLI), args);  // in dir/work
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.err.rfind(fmt::format("error: {}", out), 0), 0u) << args << ": " << r.err;
      EXPECT_NE(r.err.find(" is a GDAL virtual file system path; outputs are local files: name a local path\n"),
                std::string::npos)
          << args << ": " << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << args;
      EXPECT_EQ(test::entries_of(dir / "work"), std::vector<std::string>{}) << args;  // no "x.zip"
    }
  }
  EXPECT_FALSE(fs::exists("/vsimem"));
  EXPECT_FALSE(fs::exists("/vsizip"));
}

// A link in an output folder from one file's name to another's would have
// the later file replace the earlier one: every folder writer (an export,
// an array folder, an encoding's staging folder) refuses it before the
// first file, naming both, and the folder keeps only the link.
TEST(WrittenFiles, ALinkBetweenTwoWrittenNamesIsRefused) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 3, .H = 4, .W = 6}).string();
  const fs::path s = dated_folder(dir);
  ASSERT_EQ(run_qorv(dir, fmt::format("export '{}' '{}'", c, dir.str("probe"))).status, 0);
  std::vector<std::string> frames;
  for (const auto& e : fs::directory_iterator(dir / "probe")) frames.push_back(e.path().filename().string());
  std::sort(frames.begin(), frames.end());
  ASSERT_EQ(frames.size(), 3u);
  struct Case {
    std::string args, folder, link, to;
  };
  const std::vector<Case> cases{
      {fmt::format("export '{}' '{}'", c, dir.str("e1")), dir.str("e1"), frames[2], frames[0]},
      {fmt::format("export '{}' '{}'", c, dir.str("e2")), dir.str("e2"), frames[0], frames[1]},
      {fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("n1")), dir.str("n1"), "s_20240102.npy", "s_20240101.npy"},
      {fmt::format("tif2npy '{}' '{}'", s.string(), dir.str("n2")), dir.str("n2"), "s_20240101.npy", "metadata.json"},
      {fmt::format("auto-encode '{}' '{}' --epochs 1", s.string(), dir.str("o.qorv")), dir.str("o.qorv.parts"),
       "run.json", tiled::staged_blob_name({0, 0, 0})},
  };
  for (const Case& k : cases) {
    fs::create_directories(k.folder);
    fs::create_symlink(k.to, fs::path(k.folder) / k.link);
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    const std::string link = (fs::path(k.folder) / k.link).string(), to = (fs::path(k.folder) / k.to).string();
    EXPECT_EQ(r.err.rfind(fmt::format("error: {} leads to {} ({}): ", link, to, to), 0), 0u) << k.args << ": " << r.err;
    EXPECT_NE(r.err.find("writes both; remove the link or name another output\n"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << k.args;
  }
}

// A file name prefix starts each frame's name in the export folder: one
// holding a separator (a path, absolute or through "..") or naming a folder
// is a usage error, and nothing is written, past another writer's lock
// least of all. The library refuses it too; a prefix that only holds dots
// among other letters is a name.
TEST(WrittenFiles, APrefixThatIsAPathIsRefused) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6}).string();
  fs::create_directories(dir / "up");
  const core::WriterLock held = core::lock_output(dir / "up", true);
  for (const std::string& prefix : std::vector<std::string>{"../up/Frame", "sub/x", dir.str("up/Frame"), "..", ".", "x/"}) {
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --prefix '{}'", c, dir.str("ex"), prefix));
    EXPECT_EQ(r.status, 2) << prefix;
    EXPECT_EQ(r.err.rfind(fmt::format("error: --prefix '{}' ", prefix), 0), 0u) << prefix << ": " << r.err;
    EXPECT_NE(r.err.find("a prefix starts each file name in the export folder, not a path"), std::string::npos);
    EXPECT_EQ(line_count(r.err), 2) << r.err;  // the line and where the usage is
    EXPECT_EQ(snapshot(dir.path()), before) << prefix;
    EXPECT_FALSE(fs::exists(dir / "ex")) << prefix;
  }
  dataset::QORVDataset ds(c, "native_cpu");
  EXPECT_THROW(ds.to_tifs(dir.str("lib"), {.name_prefix = "../up/Frame"}), core::ValueError);
  EXPECT_FALSE(fs::exists(dir / "lib"));
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --prefix 'a..b'", c, dir.str("ex")));
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& e : fs::directory_iterator(dir / "ex")) {
    EXPECT_EQ(e.path().filename().string().rfind("a..b_", 0), 0u) << e.path();
  }
}

// An export folder that holds, under a later frame's name, what no frame
// can replace (a named pipe, a link to a device, a folder, a loop of links),
// or under that frame's lock what no writer can lock (a link, a folder, a
// file that holds data, a lock another run holds), is refused before the
// first frame is written, by the program and by the library alike; the
// folder keeps only what it held.
TEST(WrittenFiles, AFolderExportChecksEveryFrameNameFirst) {
  test::TempDir dir;
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 4, .H = 4, .W = 6}).string();
  ASSERT_EQ(run_qorv(dir, fmt::format("export '{}' '{}'", c, dir.str("probe"))).status, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "probe")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  const std::string later = names[2];
  struct Kind {
    std::string name;
    std::string at;  // the frame's name, or its lock's
    std::function<void(const fs::path&)> plant;
  };
  std::ofstream(dir / "elsewhere.txt") << "kept";
  std::vector<std::unique_ptr<core::WriterLock>> held;
  const std::vector<Kind> kinds{
      {"fifo", later, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"device", later, [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
      {"folder", later, [](const fs::path& p) { fs::create_directories(p); }},
      {"loop", later, [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"lock_link", later + ".lock", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.txt", p); }},
      {"lock_dangling", later + ".lock", [](const fs::path& p) { fs::create_symlink("gone", p); }},
      {"lock_folder", later + ".lock", [](const fs::path& p) { fs::create_directories(p); }},
      {"lock_data", later + ".lock", [](const fs::path& p) { std::ofstream(p) << "notes"; }},
      {"lock_held", later + ".lock",
       [&](const fs::path& p) {
         fs::path frame = p;
         frame.replace_extension();
         held.emplace_back(new core::WriterLock(core::lock_output(frame)));
       }},
  };
  for (const Kind& k : kinds) {
    for (const bool library : {false, true}) {
      const fs::path out = dir / fmt::format("{}_{}", k.name, library ? "lib" : "cli");
      fs::create_directories(out);
      k.plant(out / k.at);
      if (library) {
        dataset::QORVDataset ds(c, "native_cpu");
        const auto plan = ds.plan_tifs({});
        EXPECT_THROW(ds.write_tifs(out, plan, {.enabled = false}), core::Error) << k.name;
      } else {
        const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", c, out.string()));
        EXPECT_EQ(r.status, 1) << k.name;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("error: " + (out / later).string(), 0), 0u) << k.name << ": " << r.err;
      }
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{k.at}) << k.name << (library ? " (library)" : "");
    }
  }
  EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "kept");
}

// An encoding writes each staged chunk under a lock of its own: a later
// chunk's lock name that no writer can take (a link, a file that holds
// data) is refused before the first chunk trains, and nothing changes.
TEST(WrittenFiles, AnEncodingChecksEveryStagedChunksLockFirst) {
  test::TempDir dir;
  const fs::path s = dated_folder(dir);
  std::ofstream(dir / "other.txt") << "kept";
  const std::string blob = (dir / "o.qorv.parts" / tiled::staged_blob_name({1, 0, 0})).string();
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> plants{
      {"a link", [&](const fs::path& p) { fs::create_symlink(dir / "other.txt", p); }},
      {"data", [](const fs::path& p) { std::ofstream(p) << "notes"; }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove_all(dir / "o.qorv.parts");
    fs::create_directories(dir / "o.qorv.parts");
    plant(blob + ".lock");
    const auto before = snapshot(dir.path());
    const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --epochs 1 --t-tile 1", s.string(), dir.str("o.qorv")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind(fmt::format("error: {}: cannot lock: ", blob), 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("chunk 1 of"), std::string::npos) << r.out;  // no chunk trained
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Every export takes its folder's lock before it reads the container: with
// the lock held, an export of a file that is no container answers with the
// lock, not with what the container's read would have said.
TEST(WrittenFiles, AnExportTakesItsLockBeforeItReads) {
  test::TempDir dir;
  std::ofstream(dir / "bad.qorv") << "not a zip file";
  fs::create_directories(dir / "up");
  const core::WriterLock held = core::lock_output(dir / "up", true);
  const core::WriterLock held_nc = core::lock_output(dir / "up.nc");
  for (const std::string& out : std::vector<std::string>{dir.str("up"), dir.str("up.nc")}) {
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", dir.str("bad.qorv"), out));
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err.rfind(fmt::format("error: {}: another run is writing it", out), 0), 0u) << r.err;
  }
}

// Help given where an option's value stands is help: the usage, status 0,
// and no file named like the option in the working folder, for every
// program that parses its command line.
TEST(WrittenFiles, HelpGivenAsAnOptionsValueShowsHelp) {
  test::TempDir dir;
  test::write_tiff(dir.str("one.tif"), {.type = GDT_Int16});
  const std::string c = test::write_grid_container(dir / "c.qorv", {.T = 2, .H = 4, .W = 6}).string();
  const std::string qorv = fmt::format("'{}'", QORV_CLI), server = fmt::format("'{}'", QORV_SERVER);
  struct Case {
    std::string program, args;
  };
  for (const Case& k : std::vector<Case>{
           {qorv, fmt::format("estimate '{}' --save-config --help", dir.str("one.tif"))},
           {qorv, fmt::format("auto-encode '{}' --save-config -h", dir.str("one.tif"))},
           {qorv, fmt::format("overview '{}' --png --help", c)},
           {qorv, fmt::format("export '{}' ex --prefix --help", c)},
           {qorv, fmt::format("export '{}' ex --prefix --help-all", c)},
           {server, "--config --help"}}) {
    const test::ChildRun r = test::run_child(dir, k.program, k.args);
    EXPECT_EQ(r.status, 0) << k.args << ": " << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << k.args;
    EXPECT_EQ(r.err, "") << k.args;
    EXPECT_EQ(test::entries_of(dir / "work"), std::vector<std::string>{}) << k.args;
  }
}
