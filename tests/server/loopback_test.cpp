#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "qorv/core/json.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/http_server.hpp"
#include "server/server_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "loopback-key";

// The real listener on a free loopback port, served by a thread that the
// fixture joins.
struct LiveServer {
  explicit LiveServer(std::int64_t limit) {
    fs::create_directories(dir / "data");
    test::write_tiny_container(dir / "data" / "cube.qorv", /*with_mask=*/true);
    settings.api_keys = {kKey};
    settings.data_roots = {dir / "data"};
    settings.rate_limit.limit = limit;
    settings.validate();
    registry = std::make_unique<server::services::CubeRegistry>(4);
    router = std::make_unique<server::api::v1::Router>(settings, *registry);
    http = std::make_unique<server::HttpServer>(*router, server::HttpServerOptions{.threads = 4});
    port = http->bind();
    thread = std::thread([this] { http->run(); });
  }
  ~LiveServer() {
    http->stop();
    thread.join();
  }
  test::TempDir dir;
  server::ServerSettings settings;
  std::unique_ptr<server::services::CubeRegistry> registry;
  std::unique_ptr<server::api::v1::Router> router;
  std::unique_ptr<server::HttpServer> http;
  int port = 0;
  std::thread thread;
};

}  // namespace

TEST(Loopback, ServesTheApiOverASocket) {
  LiveServer live(/*limit=*/6);
  httplib::Client cli("127.0.0.1", live.port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  const httplib::Headers key{{"X-API-Key", kKey}};

  auto r = cli.Get("/api/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  r = cli.Post("/api/v1/load", R"({"file_path": "cube.qorv"})", "application/json");
  EXPECT_EQ(r->status, 401);
  r = cli.Post("/api/v1/load", {{"X-API-Key", "wrong"}}, R"({"file_path": "cube.qorv"})", "application/json");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Json::parse(r->body)["detail"], "Invalid API key.");

  r = cli.Post("/api/v1/load", key, R"({"file_path": "cube.qorv"})", "application/json");  // 1
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = Json::parse(r->body)["file_id"];
  EXPECT_EQ(Json::parse(cli.Get("/api/v1/" + id + "/bands", key)->body)["bands"].size(), 2u);        // 2
  EXPECT_EQ(Json::parse(cli.Get("/api/v1/" + id + "/timestamps", key)->body)["timestamps"].size(), 3u);  // 3

  reader::QORVReader own("native_cpu");
  testing::internal::CaptureStdout();
  own.load(live.dir / "data" / "cube.qorv");
  testing::internal::GetCapturedStdout();
  const auto expected = own.reconstruct_pixel_series(2, 1);
  r = cli.Get("/api/v1/" + id + "/pixel-series?row=2&col=1&bands=0%2C1", key);  // 4
  ASSERT_EQ(r->status, 200) << r->body;
  const Json series = Json::parse(r->body)["series"];
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(series[k]["values"], Json::array({double(expected(k, 0)), double(expected(k, 1))}));
  }

  r = cli.Delete("/api/v1/" + id, key);  // 5
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
  r = cli.Get("/api/v1/" + id + "/bands", key);  // 6
  EXPECT_EQ(r->status, 404);
  r = cli.Get("/api/v1/" + id + "/bands", key);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->get_header_value("X-RateLimit-Limit"), "6");
  EXPECT_EQ(r->get_header_value("X-RateLimit-Remaining"), "0");
  EXPECT_GE(std::stoi(r->get_header_value("Retry-After")), 59);

  // The listener's own refusals carry the same JSON body.
  r = cli.Post("/api/v1/load", key, std::string(200 * 1024, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(Json::parse(r->body).contains("detail"));
}

TEST(Loopback, TheProgramRunsAndStopsOnSignal) {
  // The test program lives in <build>/tests, the server program in <build>.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "qorv-server";
  if (!fs::exists(program)) GTEST_SKIP() << "qorv-server is not built";
  test::TempDir dir;
  fs::create_directories(dir / "data");
  test::write_tiny_container(dir / "data" / "cube.qorv");
  const std::string cmd = std::string(QORV_SOURCE_DIR) + "/tests/server/server_smoke.sh '" + program.string() + "' '" +
                          (dir / "data").string() + "' '" + dir.str() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
