// The reader home: every way a run opens a file to read (a descriptor, a
// stream, the whole file, a small system text, a shared library, a name
// handed to GDAL) refuses what is no regular file as a named input is,
// without opening it, and reads a regular file or a link to one.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/opens/libraries.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"

namespace fs = std::filesystem;
using qorv::test::error_of;

namespace {

std::string stream_text(const fs::path& p) {
  qorv::core::InputStream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InputFiles, EveryOpenerRefusesWhatIsNoRegularFileUnopened) {
  qorv::test::TempDir dir;
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const qorv::test::PipeWatch watch(pipe);
  fs::create_symlink(pipe, dir / "to_pipe");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  fs::create_directory(dir / "folder");
  const std::string d = dir.path().string();
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases{
      {d + "/pipe", d + "/pipe is not a regular file"},
      {d + "/to_pipe", d + "/to_pipe is not a regular file"},
      {d + "/zero", d + "/zero is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {d + "/loop_a", d + "/loop_a: a link that cannot be resolved (Too many levels of symbolic links)"},
      {d + "/folder", "[Errno 21] Is a directory: '" + d + "/folder'"},
      {d + "/missing", "[Errno 2] No such file or directory: '" + d + "/missing'"},
  };
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> openers{
      {"open_input", [](const fs::path& p) { (void)qorv::core::open_input(p); }},
      {"InputStream", [](const fs::path& p) { (void)stream_text(p); }},
      {"read_file", [](const fs::path& p) { (void)qorv::core::read_file(p); }},
      {"open_library", [](const fs::path& p) { (void)qorv::core::open_library(p, RTLD_NOW); }},
  };
  for (const Case& c : cases) {
    for (const auto& [opener, open] : openers) {
      SCOPED_TRACE(opener + " " + c.name);
      EXPECT_EQ(error_of<qorv::core::Error>([&] { open(c.name); }), c.message);
    }
    EXPECT_EQ(qorv::core::read_small_text(c.name, 100), std::nullopt) << c.name;
  }
  // GDAL's guard refuses the same files, by a plain name or inside one,
  // or behind a file URL the network library would open as it is.
  std::string escaped;  // every character of the path but '/' as a %xx escape
  for (const char c : d + "/pipe") escaped += c == '/' ? std::string("/") : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  for (const std::string& name :
       {d + "/pipe", "HDF4_SDS:UNKNOWN:\"" + d + "/pipe\":0", "NETCDF:" + d + "/pipe:v", "/vsizip/" + d + "/pipe/m.tif",
        "/vsisubfile/0_10," + d + "/pipe", "/vsicurl/file://" + d + "/pipe", "/vsicurl/FILE://localhost" + d + "/pipe",
        "/vsicurl/file:" + d + "/pipe", "/vsicurl/file://" + escaped, "/vsicurl/file://" + d + "/pipe?x=1",
        "/vsicurl_streaming/file://" + d + "/pipe", "/vsicurl?url=file://" + d + "/pipe",
        "/vsicurl?use_head=no&url=file%3A%2F%2F" + escaped + "&max_retry=1", "/vsizip//vsicurl/file://" + d + "/pipe/m.tif",
        "NETCDF:\"/vsicurl/file://" + d + "/pipe\":v"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of<qorv::core::OSError>([&] { qorv::core::check_gdal_name(name); }), d + "/pipe is not a regular file")
        << name;
  }
  // Names of no file: memory at an address, standard input.
  EXPECT_EQ(error_of<qorv::core::OSError>([] { qorv::core::check_gdal_name("MEM:::DATAPOINTER=0,PIXELS=4,LINES=4"); }),
            "MEM:::DATAPOINTER=0,PIXELS=4,LINES=4: a raster in memory is not opened by name");
  EXPECT_EQ(error_of<qorv::core::OSError>([] { qorv::core::check_gdal_name("GTIFF_DIR:1:mem:::datapointer=0"); }),
            "mem:::datapointer=0: a raster in memory is not opened by name");
  EXPECT_EQ(error_of<qorv::core::OSError>([] { qorv::core::check_gdal_name("/vsistdin/"); }),
            "/vsistdin/ is not a regular file");
  // GDAL's own open, its stat and its listing of the network names reach
  // the guard too, and the memory driver is never handed an address.
  for (const std::string& name : {"/vsicurl/file://" + d + "/pipe", "/vsicurl?url=file://" + d + "/pipe",
                                  "/vsicurl_streaming/file://" + d + "/pipe"}) {
    SCOPED_TRACE(name);
    qorv::core::gdal_ready();
    VSIStatBufL st;
    EXPECT_NE(VSIStatL(name.c_str(), &st), 0);
    EXPECT_EQ(VSIReadDir(name.c_str()), nullptr);
    EXPECT_EQ(error_of<qorv::core::OSError>([&] {
                (void)qorv::core::open_gdal(name, GDAL_OF_RASTER | GDAL_OF_READONLY);
              }),
              d + "/pipe is not a regular file");
  }
  EXPECT_NE(error_of<qorv::core::OSError>([] {
              (void)qorv::core::open_gdal("MEM:::DATAPOINTER=0,PIXELS=4,LINES=4", GDAL_OF_RASTER);
            }).find("a raster in memory is not opened by name"),
            std::string::npos);
  EXPECT_FALSE(watch.opened());
}

TEST(InputFiles, ARegularFileReadsThroughEveryOpener) {
  qorv::test::TempDir dir;
  std::ofstream(dir / "a.txt") << "some text";
  fs::create_symlink("a.txt", dir / "to_a");
  std::ofstream(dir / "long.txt") << std::string(5000, 'x');
  for (const fs::path& p : {dir / "a.txt", dir / "to_a"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(stream_text(p), "some text");
    const qorv::core::Bytes bytes = qorv::core::read_file(p);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "some text");
    EXPECT_EQ(qorv::core::read_small_text(p, 9), "some text");
    EXPECT_EQ(qorv::core::read_small_text(p, 8), std::nullopt);  // past the bound
    qorv::core::check_gdal_name(p.string());
    qorv::core::check_gdal_name("HDF4_SDS:UNKNOWN:\"" + p.string() + "\":0");
    qorv::core::check_gdal_name("/vsicurl/file://" + p.string());
  }
  // A web address names no local file; its reads are bounded in time.
  qorv::core::check_gdal_name("/vsicurl/http://127.0.0.1:9/" + dir.str("a.txt"));
  qorv::core::check_gdal_name("/vsicurl?url=https%3A%2F%2Fexample.invalid%2Fpipe");
  // A /proc entry reports no size and is read to its end.
  EXPECT_NE(qorv::core::read_small_text("/proc/self/status", 1 << 16).value_or("").find("Name:"), std::string::npos);
  EXPECT_EQ(qorv::core::read_small_text(dir / "long.txt", 5000)->size(), 5000u);
  // A folder where one is asked for opens.
  EXPECT_TRUE(qorv::core::open_input(dir.path(), 0, true));
}

// Every local file GDAL reads for a raster, however it was named: the file
// and the sidecar it found, a virtual raster's source, the file under a
// prefixed name, the file a driver's own library opens (netCDF). The run's
// inputs take each with its sidecars, but a sidecar already among them is
// no raster of its own.
TEST(InputFiles, TheFilesGdalReadsForARasterAreKnownByTheirOwnNames) {
  qorv::test::TempDir dir;
  qorv::core::gdal_ready();
  const auto create = [&](const char* driver, const fs::path& p) {
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName(driver)->Create(p.c_str(), 4, 4, 1, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr) << driver;
    std::vector<std::uint8_t> ones(16, 1);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 4, ones.data(), 4, 4, GDT_Byte, 0, 0), CE_None);
    GDALClose(ds);
  };
  create("GTiff", dir / "m.tif");
  create("netCDF", dir / "m.nc");
  std::ofstream(dir / "m.tif.aux.xml") << "<PAMDataset><Metadata><MDI key=\"k\">v</MDI></Metadata></PAMDataset>\n";
  std::ofstream(dir / "m.vrt") << "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
                                  "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">m.tif</SourceFilename>"
                                  "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  const std::string tif = dir.str("m.tif"), aux = tif + ".aux.xml", nc = dir.str("m.nc");
  struct Case {
    std::string name;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases{
      {tif, {tif, aux}},
      {dir.str("m.vrt"), {dir.str("m.vrt"), tif}},
      {"GTIFF_DIR:1:" + tif, {tif}},
      {fmt::format("/vsisubfile/0_{},{}", fs::file_size(tif), tif), {tif}},
      {"NETCDF:\"" + nc + "\":Band1", {nc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv::core::FilesGdalReads reads;
    std::unique_ptr<GDALDataset> ds(qorv::core::open_gdal(c.name, GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_NE(ds, nullptr);
    std::uint8_t cell = 0;
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 1, 1, &cell, 1, 1, GDT_Byte, 0, 0), CE_None);
    reads.add_file_list(*ds);
    std::vector<std::string> got;
    for (const fs::path& f : reads.files()) got.push_back(f.string());
    for (const std::string& f : c.read) EXPECT_NE(std::find(got.begin(), got.end(), f), got.end()) << f;
    for (const std::string& f : got) EXPECT_TRUE(fs::exists(f)) << f;
  }
  qorv::core::RunInputs inputs;
  inputs.add_rasters_read({tif, aux}, "the mask");
  EXPECT_EQ(error_of<qorv::core::ValueError>([&] { inputs.check(aux, "the export"); }),
            fmt::format("{} is the sidecar of the mask {} ({}): the export would replace it; name another output", aux,
                        tif, aux));
  EXPECT_EQ(error_of<qorv::core::ValueError>([&] { inputs.check(aux + ".ovr", "the export"); }), "<no error>");
}

}  // namespace
