// A stored CRS text is read as a text: one that names a URL or a file, or
// one PROJ would read a grid or an init file for, is refused without a
// connection made or a file opened, whichever reader parses it (the display
// form of `info` and the NetCDF export, the georeference of the GeoTIFF
// exports, the grid comparisons).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/format/grid_match.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/interop/georeference.hpp"
#include "qorv/core/pyformat.hpp"
#include "support/file_naming_crs.hpp"
#include "support/named_files.hpp"
#include "support/pipe_watch.hpp"
#include "support/test_helpers.hpp"

namespace qorv::format {
namespace {

namespace fs = std::filesystem;

// A loopback listener the kernel completes connections for; nobody accepts,
// so any connection made is still queued when the test asks.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    ::close(conn);
    return true;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(CrsText, AUrlOrAFileIsRefusedUnreadAndACrsReads) {
  const Listener listener;
  test::TempDir dir;
  const std::string pipe = dir.str("pipe.wkt");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const test::PipeWatch watch(pipe);
  // A file whose content is a good CRS: reading it would make the text parse.
  OGRSpatialReference wgs84;
  ASSERT_EQ(wgs84.importFromEPSG(4326), OGRERR_NONE);
  char* wkt = nullptr;
  ASSERT_EQ(wgs84.exportToWkt(&wkt), OGRERR_NONE);
  const std::string wkt_text = wkt;
  CPLFree(wkt);
  const std::string file = dir.str("crs.wkt");
  std::ofstream(file) << wkt_text;
  // The raster an export georeferences.
  interop::ensure_gdal();
  const std::unique_ptr<GDALDataset> raster(
      core::create_raster(*GetGDALDriverManager()->GetDriverByName("MEM"), "", 4, 4, 1, GDT_Byte, nullptr));
  ASSERT_NE(raster, nullptr);
  const std::string url = fmt::format("http://127.0.0.1:{}/crs.wkt", listener.port());
  const std::string names_file = " names a file PROJ would read it from (a grid or an init file), which no reader opens";
  struct Refused {
    std::string text;
    CrsReading reading = CrsReading::unread;
  };
  const std::vector<Refused> refused{
      {url},
      {fmt::format("https://127.0.0.1:{}/crs.wkt", listener.port())},
      {fmt::format("ftp://127.0.0.1:{}/crs.wkt", listener.port())},
      {"/vsicurl/" + url},
      {"/vsicurl?url=" + url},
      {file},
      {"file://" + file},
      {"/vsicurl/file://" + file},
      {pipe},
      {"+init=" + pipe + ":4326", CrsReading::needs_file},
      {"+init=" + file + ":4326", CrsReading::needs_file},
      {"+proj=longlat +datum=WGS84 +nadgrids=" + pipe, CrsReading::needs_file},
      {"+proj=longlat +ellps=WGS84 +geoidgrids=@" + pipe, CrsReading::needs_file},
      {"BOUNDCRS[SOURCECRS[" + wkt_text + "],TARGETCRS[" + wkt_text +
           "],ABRIDGEDTRANSFORMATION[\"x\",METHOD[\"NTv2\"],PARAMETERFILE[\"Latitude and longitude difference "
           "file\",\"" +
           pipe + "\"]]]",
       CrsReading::needs_file},
  };
  for (const Refused& r : refused) {
    const std::string& text = r.text;
    SCOPED_TRACE(text);
    OGRSpatialReference srs;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    EXPECT_EQ(read_crs_text(text, srs), r.reading);
    CPLPopErrorHandler();
    // The readers that show, write or compare a CRS take it the same way,
    // quoting a long text by its first 80 bytes.
    const std::string invalid =
        "invalid CRS: " + core::repr_prefix(text) + (r.reading == CrsReading::needs_file ? names_file : "");
    EXPECT_EQ(test::error_of<core::ValueError>([&] { (void)interop::crs_display_text(text); }), invalid);
    EXPECT_FALSE(same_crs(text, std::string("EPSG:4326")));
    EXPECT_EQ(test::error_of<core::ValueError>([&] { interop::apply_georeference(*raster, text, std::nullopt); }),
              invalid);
  }
  EXPECT_FALSE(listener.connected());
  EXPECT_FALSE(watch.opened());
  for (const std::string& text : {std::string("EPSG:4326"), wkt_text, std::string("+proj=longlat +datum=WGS84"),
                                  std::string("+proj=longlat +ellps=WGS84 +nadgrids=@null")}) {
    OGRSpatialReference srs;
    EXPECT_TRUE(parse_crs_text(text, srs)) << text;
    EXPECT_TRUE(srs.IsSame(&wgs84) || srs.IsGeographic()) << text;
  }
  EXPECT_EQ(interop::crs_display_text(wkt_text), "EPSG:4326");
}

// PROJ looks for a file a definition names by a bare name in its data
// folders and then in the working folder, and opens one named by its path
// wherever it is: every spelling that would have it read a grid or an init
// file is refused without anything opened, a named pipe there (whose open
// would wait for a writer) or a regular file; twins that name no file
// read, and comparing them on a grid (a datum shift PROJ may look for grids
// for) opens nothing there either.
TEST(CrsText, ADefinitionThatNamesAFileIsRefusedWithoutOpeningIt) {
  interop::ensure_gdal();
  const std::vector<double> transform{0.001, 0.0, -80.0, 0.0, -0.001, 35.0};
  const PixelGrid grid{transform, 100, 100};
  test::TempDir dir;
  const fs::path work = dir / "work";
  std::vector<test::CrsNamingFiles> naming = test::crs_texts_naming_files();
  for (test::CrsNamingFiles& c : test::crs_texts_naming_paths(work)) naming.push_back(std::move(c));
  for (const test::NamedKind kind : {test::NamedKind::pipe, test::NamedKind::file}) {
    for (const bool names : {true, false}) {
      for (const test::CrsNamingFiles& c : names ? naming : test::crs_texts_naming_no_file()) {
        SCOPED_TRACE(fmt::format("{} ({}) with {} of its name", c.what, c.text, test::kind_name(kind)));
        fs::remove_all(work);
        fs::create_directories(work);
        test::NamedFiles files(work, c.names, kind);
        const test::InFolder in_folder(work);
        OGRSpatialReference srs;
        EXPECT_EQ(read_crs_text(c.text, srs), names ? CrsReading::needs_file : CrsReading::reads);
        const bool same = same_crs(c.text, std::string("EPSG:4326"), grid);
        if (names) EXPECT_FALSE(same);
        (void)test::error_of<core::ValueError>([&] { (void)interop::crs_display_text(c.text); });
        EXPECT_TRUE(files.opened().empty()) << ::testing::PrintToString(files.opened());
      }
    }
    // A grid's name alone is no reference system.
    fs::remove_all(work);
    fs::create_directories(work);
    test::NamedFiles files(work, {"shift.gsb", "@shift.gsb"}, kind);
    const test::InFolder in_folder(work);
    OGRSpatialReference srs;
    EXPECT_NE(read_crs_text("@shift.gsb", srs), CrsReading::reads);
    EXPECT_TRUE(files.opened().empty()) << ::testing::PrintToString(files.opened());
  }
}

}  // namespace
}  // namespace qorv::format
