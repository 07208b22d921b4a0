#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/json.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/http_server.hpp"
#include "server/http_client.hpp"
#include "server/server_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "support/file_naming_crs.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace std::chrono_literals;
using core::Json;
using test::HttpConnection;
using test::http_request;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "loopback-key";
const std::string kKeyHeader = std::string("X-API-Key: ") + kKey + "\r\n";

// The real listener on a free loopback port, served by a thread that the
// fixture joins. Log lines are kept for the tests to read.
struct LiveServer {
  explicit LiveServer(std::int64_t limit = 1000, std::function<void(server::HttpServerOptions&)> tune = {},
                      std::function<void(server::ServerSettings&)> configure = {}) {
    fs::create_directories(dir / "data");
    test::write_tiny_container(dir / "data" / "cube.qorv", /*with_mask=*/true);
    settings.api_keys = {kKey};
    settings.data_roots = {dir / "data"};
    settings.rate_limit.limit = limit;
    if (configure) configure(settings);
    settings.validate();
    registry = std::make_unique<server::services::CubeRegistry>(4);
    router = std::make_unique<server::api::v1::Router>(settings, *registry);
    server::HttpServerOptions options = server::HttpServerOptions::from_settings(settings);
    options.port = 0;
    options.workers = 2;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    if (tune) tune(options);
    http = std::make_unique<server::HttpServer>(*router, options);
    port = http->bind();
    thread = std::thread([this] { http->run(); });
  }
  ~LiveServer() {
    http->stop();
    thread.join();
  }
  // The log once it holds `count` lines (a line is written just after its
  // answer has gone out), or as it is after a bounded wait.
  std::vector<std::string> log_lines(std::size_t count = 0) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(log_mutex);
        if (log.size() >= count) return log;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(log_mutex);
    return log;
  }
  // One request on a new connection.
  std::optional<test::HttpAnswer> ask(const std::string& request) {
    HttpConnection c(port);
    if (!c.send(request)) return std::nullopt;
    return c.read_answer();
  }

  test::TempDir dir;
  server::ServerSettings settings;
  std::unique_ptr<server::services::CubeRegistry> registry;
  std::unique_ptr<server::api::v1::Router> router;
  std::unique_ptr<server::HttpServer> http;
  std::mutex log_mutex;
  std::vector<std::string> log;
  int port = 0;
  std::thread thread;
};

// One /health request on `c`, answered 200.
bool served(HttpConnection& c) {
  return c.send(http_request("GET", "/api/v1/health")) && c.read_answer().value_or(test::HttpAnswer{}).status == 200;
}

std::int64_t resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

}  // namespace

TEST(Loopback, ServesTheApiOverASocket) {
  LiveServer live(/*limit=*/6);
  HttpConnection c(live.port);  // one keep-alive connection throughout
  ASSERT_TRUE(c.connected());
  const auto ask = [&](const std::string& request) {
    EXPECT_TRUE(c.send(request));
    auto a = c.read_answer();
    EXPECT_TRUE(a.has_value());
    return a.value_or(test::HttpAnswer{});
  };

  auto r = ask(http_request("GET", "/api/v1/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string load_body = R"({"file_path": "cube.qorv"})";
  EXPECT_EQ(ask(http_request("POST", "/api/v1/load", "", load_body)).status, 401);
  r = ask(http_request("POST", "/api/v1/load", "X-API-Key: wrong\r\n", load_body));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body)["detail"], "Invalid API key.");

  r = ask(http_request("POST", "/api/v1/load", kKeyHeader, load_body));  // 1
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Json::parse(r.body)["file_id"];
  EXPECT_EQ(Json::parse(ask(http_request("GET", "/api/v1/" + id + "/bands", kKeyHeader)).body)["bands"].size(), 2u);
  EXPECT_EQ(Json::parse(ask(http_request("GET", "/api/v1/" + id + "/timestamps", kKeyHeader)).body)["timestamps"].size(),
            3u);  // 3

  reader::QORVReader own("native_cpu");
  testing::internal::CaptureStdout();
  own.load(live.dir / "data" / "cube.qorv");
  testing::internal::GetCapturedStdout();
  const auto expected = own.reconstruct_pixel_series(2, 1);
  r = ask(http_request("GET", "/api/v1/" + id + "/pixel-series?row=2&col=1&bands=0%2C1", kKeyHeader));  // 4
  ASSERT_EQ(r.status, 200) << r.body;
  const Json series = Json::parse(r.body)["series"];
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(series[k]["values"], Json::array({double(expected(k, 0)), double(expected(k, 1))}));
  }

  r = ask(http_request("DELETE", "/api/v1/" + id, kKeyHeader));  // 5
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(ask(http_request("GET", "/api/v1/" + id + "/bands", kKeyHeader)).status, 404);  // 6
  r = ask(http_request("GET", "/api/v1/" + id + "/bands", kKeyHeader));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("x-ratelimit-limit"), "6");
  EXPECT_EQ(r.header("x-ratelimit-remaining"), "0");
  EXPECT_GE(std::stoi(r.header("retry-after")), 59);

  // The published description, without a key.
  r = ask(http_request("GET", "/openapi.json"));
  ASSERT_EQ(r.status, 200);
  const Json doc = Json::parse(r.body);
  std::size_t operations = 0;
  for (const auto& [path, methods] : doc["paths"].items()) operations += methods.size();
  EXPECT_EQ(operations, 6u);

  // HEAD: the GET answer's head, no body; the connection stays in step.
  ASSERT_TRUE(c.send(http_request("HEAD", "/api/v1/health")));
  r = c.read_answer(10s, /*head=*/true).value_or(test::HttpAnswer{});
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(std::stoi(r.header("content-length")), 0);
  EXPECT_EQ(ask(http_request("GET", "/api/v1/health")).status, 200);

  // The listener's own refusals carry the same JSON body and end the
  // connection.
  r = ask(http_request("POST", "/api/v1/load", kKeyHeader, std::string(200 * 1024, ' ')));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(Json::parse(r.body).contains("detail"));
  EXPECT_TRUE(c.closed_within(5s));
}

TEST(Loopback, PipelinedRequestsAreAnsweredInOrder) {
  LiveServer live;
  HttpConnection c(live.port);
  ASSERT_TRUE(c.send(http_request("GET", "/api/v1/health") + http_request("GET", "/api/v1/none/bands", kKeyHeader) +
                     http_request("GET", "/api/v1/none/bands")));
  const int expected[] = {200, 404, 401};
  for (int status : expected) {
    const auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
  }
}

TEST(Loopback, IdleAndTricklingClientsDoNotDelayOthers) {
  LiveServer live;
  std::vector<std::unique_ptr<HttpConnection>> idle, slow;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<HttpConnection>(live.port));
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<HttpConnection>(live.port));
  // The slow clients send one byte of a request head every second.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = http_request("GET", "/api/v1/health");
    for (std::size_t k = 0; k < head.size() && !done; ++k) {
      for (auto& s : slow) s->send(head.substr(k, 1), 100ms);
      for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<double> waits;
  HttpConnection c(live.port);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(http_request("GET", "/api/v1/health")));
    const auto a = c.read_answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  trickle.join();
  std::sort(waits.begin(), waits.end());
  // Typically well under a millisecond; the old listener took seconds.
  EXPECT_LT(waits[waits.size() / 2], 100.0);
  std::cout << "slowest /health among 72 idle and trickling clients: " << waits.back() << " ms\n";
}

// A head limit at the top of its range, or past it in options built by
// hand, is never wrapped to a small one: a head of a few KiB passes.
TEST(Loopback, TheLargestHeadLimitIsNotNarrowed) {
  for (const std::int64_t limit : {std::int64_t{4294967295}, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 1024}) {
    SCOPED_TRACE(limit);
    LiveServer live(1000, [limit](server::HttpServerOptions& o) { o.max_header_bytes = limit; });
    const auto r = live.ask(http_request("GET", "/api/v1/health", "X-Fill: " + std::string(3000, 'a') + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Loopback, OversizedHeadsAreRefusedWithFlatMemory) {
  LiveServer live;
  // A million header lines, generated while sending: the client holds 64 KiB.
  const std::int64_t before = resident_kb();
  HttpConnection c(live.port);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    if (!c.send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
    std::string block;
    for (int i = 0; i < 6000; ++i) block += "X-Fill: a\r\n";
    for (int sent = 0; sent < 1'000'000 && !stop; sent += 6000) {
      if (!c.send(block, 2s)) return;
    }
  });
  const auto a = c.read_answer(20s);
  stop = true;
  sender.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_TRUE(Json::parse(a->body).contains("detail"));
  EXPECT_LT(resident_kb() - before, 16 * 1024);

  // Many small fields within the byte bound are refused by their count.
  std::string fields;
  for (int i = 0; i < 150; ++i) fields += "X-F" + std::to_string(i) + ": a\r\n";
  auto r = live.ask(http_request("GET", "/api/v1/health", fields));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  // An overlong target.
  r = live.ask(http_request("GET", "/api/v1/health?x=" + std::string(20000, 'a')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 414);
  // Something that is not HTTP.
  r = live.ask("HELLO\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The listener's refusals come before any route is chosen: every route
  // lists them, with the connection refusal's 503.
  const auto doc = live.ask(http_request("GET", "/openapi.json"));
  ASSERT_TRUE(doc);
  const Json paths = Json::parse(doc->body)["paths"];  // kept: items() only refers to it
  for (const auto& [path, methods] : paths.items()) {
    for (const auto& [method, op] : methods.items()) {
      for (const char* status : {"400", "413", "414", "431", "503"}) {
        EXPECT_TRUE(op["responses"].contains(status)) << method << " " << path << " " << status;
      }
    }
  }

  // Refusals are logged with what is known of the request.
  const auto log = live.log_lines(4);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("GET /api/v1/health 431 ", 0) == 0;
  }));
}

TEST(Loopback, ValidKeyIsAdmittedAfterFailedAttempts) {
  LiveServer live;
  HttpConnection c(live.port);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(c.send(http_request("GET", "/api/v1/none/bands", "X-API-Key: guess\r\n")));
    EXPECT_EQ(c.read_answer().value_or(test::HttpAnswer{}).status, 403);
  }
  ASSERT_TRUE(c.send(http_request("GET", "/api/v1/none/bands", "X-API-Key: guess\r\n")));
  EXPECT_EQ(c.read_answer().value_or(test::HttpAnswer{}).status, 429);
  ASSERT_TRUE(c.send(http_request("GET", "/api/v1/none/bands", kKeyHeader)));
  EXPECT_EQ(c.read_answer().value_or(test::HttpAnswer{}).status, 404);
}

// Over the wire, a field given on two lines is read as HTTP defines it: a
// single field twice is refused (by the parser when the two lengths
// differ, by the router when they agree), a list field is one list.
TEST(Loopback, FieldsGivenOnTwoLines) {
  LiveServer live;
  const std::string body = R"({"file_path": "cube.qorv"})";
  const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
  const struct {
    std::string head;  // after the request line
    int status;
  } cases[] = {
      {"Host: a\r\n" + kKeyHeader + kKeyHeader + length, 400},
      {"Host: a\r\nhost: a\r\n" + kKeyHeader + length, 400},
      {"Host: a\r\n" + kKeyHeader + length + length, 400},
      {"Host: a\r\n" + kKeyHeader + length + "Content-Length: 3\r\n", 400},
      {"Host: a\r\n" + kKeyHeader + fmt::format("Content-Length: {0}, {0}\r\n", body.size()), 400},
      {"Host: a\r\n" + kKeyHeader + length + "X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto answer = live.ask("POST /api/v1/load HTTP/1.1\r\n" + c.head + "\r\n" + body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// A request whose body is chunked, `trailer` (field lines) after its last
// chunk.
std::string chunked_request(const std::string& method, const std::string& target, const std::string& head,
                            const std::string& body, const std::string& trailer = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Transfer-Encoding: chunked\r\n\r\n", method, target, head) +
         fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", body.size(), body, trailer);
}

// A trailer comes after the head was judged: its fields are never among
// the request's, from a trusted proxy or not, so none is a key, a client
// address or a second Host; the framing fields are refused there.
TEST(Loopback, TrailerFieldsAreNeverRequestFields) {
  const std::string load_body = R"({"file_path": "cube.qorv"})";
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "from a trusted proxy" : "from a peer that is none");
    const auto trust = [trusted](server::ServerSettings& s) {
      if (trusted) s.trusted_proxies = {"127.0.0.1"};
    };
    {
      LiveServer live(1000, {}, trust);
      const struct {
        std::string head, trailer;
        int status;
        std::string detail;
      } cases[] = {
          {"", kKeyHeader, 401, "Missing API key. Provide X-API-Key header."},
          {kKeyHeader, kKeyHeader, 200, ""},
          {kKeyHeader, "X-API-Key: wrong\r\n", 200, ""},
          {kKeyHeader, "Host: elsewhere\r\nX-Real-IP: 192.0.2.100\r\n", 200, ""},
          {kKeyHeader, "Content-Length: 26\r\n", 400, "Malformed request: bad Content-Length in the trailer."},
          {kKeyHeader, "Transfer-Encoding: chunked\r\n", 400,
           "Malformed request: bad Transfer-Encoding in the trailer."},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.head + "|" + c.trailer);
        const auto a = live.ask(chunked_request("POST", "/api/v1/load", c.head, load_body, c.trailer));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body;
        if (!c.detail.empty()) EXPECT_EQ(Json::parse(a->body)["detail"], c.detail);
      }
    }
    // At limit 1, a request naming a client only in its trailer spends the
    // peer's own bucket; one naming it in its head (from a trusted proxy)
    // finds the client's bucket untouched.
    for (const std::string field : {"X-Forwarded-For", "X-Real-IP"}) {
      SCOPED_TRACE(field);
      LiveServer live(1, {}, trust);
      const std::string names = field + ": 192.0.2.100\r\n";
      const auto status = [&](const std::string& request) {
        return live.ask(request).value_or(test::HttpAnswer{}).status;
      };
      EXPECT_EQ(status(chunked_request("GET", "/api/v1/none/bands", kKeyHeader, "x", names)), 404);
      EXPECT_EQ(status(http_request("GET", "/api/v1/none/bands", kKeyHeader)), 429);
      EXPECT_EQ(status(http_request("GET", "/api/v1/none/bands", kKeyHeader + names)), trusted ? 404 : 429);
    }
  }
}

// A body is framed by its Content-Length or by the one coding "chunked":
// any other Transfer-Encoding is answered once and the connection closed,
// so a body that holds a request is never read as the next one.
TEST(Loopback, ATransferCodingOtherThanChunkedAloneIsAnsweredOnceAndClosed) {
  LiveServer live;
  const std::string second = http_request("GET", "/api/v1/health");
  const std::string chunked_second = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", second.size(), second);
  const std::string not_last = "Malformed request: the last transfer coding is not chunked.";
  const std::string twice = "Malformed request: the chunked transfer coding is given more than once.";
  const std::string beside = "Malformed request: both Transfer-Encoding and Content-Length are given.";
  const std::string unsupported = "Transfer codings other than chunked are not supported.";
  const struct {
    std::string version, fields, body;
    int status;
    std::string detail;
  } cases[] = {
      {"1.1", "Transfer-Encoding: gzip\r\n", second, 400, not_last},
      {"1.1", "Transfer-Encoding: identity\r\n", second, 400, not_last},
      {"1.1", "Transfer-Encoding: chunked, gzip\r\n", second, 400, not_last},
      {"1.1", "Transfer-Encoding: xchunked\r\n", second, 400, not_last},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", second, 400,
       "Malformed request: bad Transfer-Encoding."},
      {"1.1", "Transfer-Encoding: ,\r\n", second, 400, not_last},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n", chunked_second, 400, twice},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_second, 400,
       "Malformed request: bad Transfer-Encoding."},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked_second, 501, unsupported},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_second, 501, unsupported},
      {"1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", second, 400, beside},
      {"1.1", "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", second, 400,
       "Malformed request: bad Transfer-Encoding."},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", chunked_second, 400,
       "Malformed request: bad Content-Length."},
      {"1.1", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", chunked_second, 400,
       "Malformed request: bad Transfer-Encoding."},
      {"1.0", "Transfer-Encoding: chunked\r\n", chunked_second, 400,
       "Malformed request: Transfer-Encoding in an HTTP/1.0 request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.fields);
    HttpConnection conn(live.port);
    ASSERT_TRUE(conn.send("POST /api/v1/load HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" + kKeyHeader + c.fields +
                          "\r\n" + c.body));
    const auto a = conn.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(Json::parse(a->body)["detail"], c.detail);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_FALSE(conn.read_answer(5s));
  }
  // "chunked" alone frames the body, and the connection goes on.
  HttpConnection conn(live.port);
  ASSERT_TRUE(conn.send(chunked_request("POST", "/api/v1/load", kKeyHeader, R"({"file_path": "cube.qorv"})") + second));
  EXPECT_EQ(conn.read_answer().value_or(test::HttpAnswer{}).status, 200);
  EXPECT_EQ(conn.read_answer().value_or(test::HttpAnswer{}).status, 200);
}

// A field of any size is answered: within the head limit it is served,
// past it (or past the same limit in a trailer) refused with 431; and each
// answer is one line of the bounded access log, never a line of its own.
TEST(Loopback, EveryFieldSizeIsAnsweredWithinTheLogsBounds) {
  const std::int64_t sizes[] = {16 * 1024, 64 * 1024 - 1, 64 * 1024, 1024 * 1024};
  for (const std::int64_t limit : {std::int64_t{16384}, std::int64_t{1048576}, std::int64_t{4294967295}}) {
    SCOPED_TRACE(limit);
    LiveServer live(1000, [limit](server::HttpServerOptions& o) {
      o.max_header_bytes = limit;
      o.access_log_interval = 600s;
      o.access_log_burst = 3;
    });
    int asked = 0;
    for (const std::int64_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string field = "X-Fill: " + std::string(static_cast<std::size_t>(size), 'f') + "\r\n";
      const int expected = size < limit ? 200 : 431;
      auto a = live.ask(http_request("GET", "/api/v1/health", field));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, expected);
      a = live.ask(chunked_request("GET", "/api/v1/health", "", "x", field));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, expected);
      if (expected == 431) {
        EXPECT_EQ(Json::parse(a->body)["detail"], "Request trailer fields too large.");
      }
      asked += 2;
    }
    const auto log = live.log_lines(3);
    EXPECT_EQ(log.size(), 3u) << ::testing::PrintToString(log);  // the rest counted for the interval's end
    for (const auto& line : log) EXPECT_EQ(line.find("listener error"), std::string::npos) << line;
    EXPECT_EQ(asked, 8);
  }
}

// The head limit counts the whole head, from the request line to the blank
// line that ends it, to the byte.
TEST(Loopback, AHeadIsCountedWholeAgainstItsLimit) {
  for (const std::int64_t limit : {std::int64_t{1024}, std::int64_t{16384}}) {
    LiveServer live(1000, [limit](server::HttpServerOptions& o) { o.max_header_bytes = limit; });
    for (const std::int64_t over : {-1, 0, 1, 38}) {
      SCOPED_TRACE(fmt::format("{} bytes with a limit of {}", limit + over, limit));
      const std::string bare = http_request("GET", "/api/v1/health", "X-Fill: \r\n");
      const std::size_t fill = static_cast<std::size_t>(limit + over) - bare.size();
      const std::string head = http_request("GET", "/api/v1/health", "X-Fill: " + std::string(fill, 'f') + "\r\n");
      ASSERT_EQ(static_cast<std::int64_t>(head.size()), limit + over);
      const auto a = live.ask(head);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, over <= 0 ? 200 : 431);
    }
  }
}

TEST(Loopback, ConnectionCapsAndDeadlines) {
  const auto caps = [](std::int64_t total, std::int64_t per_client) {
    return [=](server::HttpServerOptions& o) {
      o.max_connections = total;
      o.max_connections_per_client = per_client;
    };
  };
  // Whole heads whose promised body has not (all) come.
  const std::string promises[] = {
      "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
      "POST /api/v1/load HTTP/1.1\r\nHost: x\r\n" + kKeyHeader +
          "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"path\": ",
      "POST /api/v1/load HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
  };
  {
    SCOPED_TRACE("per address");
    LiveServer live(1000, caps(100, 3));
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<HttpConnection>(live.port));
      ASSERT_TRUE(served(*open.back()));
    }
    HttpConnection refused(live.port);
    const auto a = refused.read_answer(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(Json::parse(a->body)["detail"], "Too many open connections from this address.");
    EXPECT_TRUE(refused.closed_within(2s));
    open.pop_back();  // a slot comes free once the server sees the close
    std::optional<test::HttpAnswer> again;
    for (int attempt = 0; attempt < 50 && (!again || again->status != 200); ++attempt) {
      again = live.ask(http_request("GET", "/api/v1/health"));
      if (!again || again->status != 200) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  {
    SCOPED_TRACE("in all");
    LiveServer live(1000, caps(3, 100));
    // Trickling a head, idle after an answer, new and silent: the one that
    // has waited longest for a complete head makes room for each newcomer.
    HttpConnection trickling(live.port);
    ASSERT_TRUE(trickling.send("GET /api/v1/health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(50ms);
    HttpConnection idle(live.port);
    ASSERT_TRUE(served(idle));
    std::this_thread::sleep_for(50ms);
    HttpConnection silent(live.port);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(trickling.send("Host: x\r\n"));  // more of its head: it keeps its place
    HttpConnection first(live.port);
    EXPECT_TRUE(served(first));
    EXPECT_TRUE(trickling.closed_within(2s));
    HttpConnection second(live.port);
    EXPECT_TRUE(served(second));
    EXPECT_TRUE(idle.closed_within(2s));
    EXPECT_TRUE(served(first));  // answered, it waits again, younger than `silent`
    HttpConnection third(live.port);
    EXPECT_TRUE(served(third));
    EXPECT_TRUE(silent.closed_within(2s));
    EXPECT_FALSE(first.closed_within(50ms));
    const auto log = live.log_lines(5);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.find("closed to make room for a new connection") != std::string::npos;
    }));

  }
  {
    SCOPED_TRACE("heads that promise a body");
    // A connection waiting for the body its head promised earns no more
    // than one waiting for a head: the oldest such makes room.
    LiveServer live(1000, caps(2, 100));
    for (const auto& promise : promises) {
      SCOPED_TRACE(promise);
      HttpConnection older(live.port);
      ASSERT_TRUE(older.send(promise));
      std::this_thread::sleep_for(50ms);
      HttpConnection newer(live.port);
      ASSERT_TRUE(newer.send(promise));
      std::this_thread::sleep_for(50ms);
      HttpConnection fresh(live.port);
      EXPECT_TRUE(served(fresh));
      EXPECT_TRUE(older.closed_within(2s));
      EXPECT_FALSE(newer.closed_within(50ms));
    }
    const auto log = live.log_lines(6);
    for (const char* start : {"GET /api/v1/health 503 ", "POST /api/v1/load 503 "}) {
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
        return l.rfind(start, 0) == 0 &&
               l.find("(request body not complete; closed to make room for a new connection)") != std::string::npos;
      })) << start;
    }
  }

  LiveServer live(1000, [](server::HttpServerOptions& o) {
    o.header_timeout = 300ms;
    o.keep_alive_timeout = 300ms;
    o.body_timeout = 300ms;
  });
  HttpConnection idle(live.port);
  ASSERT_TRUE(idle.send(http_request("GET", "/api/v1/health")));
  ASSERT_TRUE(idle.read_answer());
  EXPECT_TRUE(idle.closed_within(5s));  // idle keep-alive
  HttpConnection partial(live.port);
  ASSERT_TRUE(partial.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(partial.closed_within(5s));  // an unfinished head
  for (const auto& promise : promises) {
    HttpConnection unfinished(live.port);
    ASSERT_TRUE(unfinished.send(promise));
    EXPECT_TRUE(unfinished.closed_within(5s)) << promise;  // a body that does not come
  }
}

TEST(Loopback, RefusalFloodsAreLoggedAsCounts) {
  LiveServer live(1000, [](server::HttpServerOptions& o) {
    o.max_connections_per_client = 1;
    o.event_log_interval = 1s;
    o.event_log_burst = 3;
  });
  HttpConnection held(live.port);
  ASSERT_TRUE(served(held));
  constexpr int kRefused = 40;
  for (int i = 0; i < kRefused; ++i) {
    HttpConnection c(live.port);
    const auto a = c.read_answer(2s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 503);
  }
  // The counts come once the interval is over, with no further event.
  const std::regex counts(R"(^(\d+) more connection event\(s\) in the last [0-9.]+s, not logged one by one: (\d+) refused \(too many from one address\)$)");
  std::vector<std::string> log;
  const auto written = [&] {
    int seen = 0;
    for (const auto& l : log) {
      std::smatch m;
      if (l.find("(connection refused: Too many open connections from this address.)") != std::string::npos) ++seen;
      if (std::regex_match(l, m, counts)) seen += std::stoi(m[2]);
    }
    return seen;
  };
  for (int i = 0; i < 100 && written() < kRefused; ++i) {
    std::this_thread::sleep_for(100ms);
    log = live.log_lines();
  }
  EXPECT_EQ(written(), kRefused);
  EXPECT_LT(log.size(), 10u);
}

TEST(Loopback, PipeliningFloodsDoNotKeepOthersOut) {
  // More pipelining clients than the server has slots, each reconnecting
  // whenever it is closed: whether they read their answers or leave them
  // unread (so that answers back up and a write waits), a client that
  // sends one request promptly is answered.
  for (const bool read_answers : {true, false}) {
    SCOPED_TRACE(read_answers ? "reading" : "not reading");
    LiveServer live(1'000'000'000, [](server::HttpServerOptions& o) {
      o.max_connections = 8;
      o.max_connections_per_client = 100;
    });
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += http_request("GET", "/openapi.json");
    std::atomic<bool> stop{false};
    std::atomic<int> reconnects{0};
    const auto flood = [&] {
      while (!stop) {
        HttpConnection c(live.port);
        ++reconnects;
        while (!stop && !c.hung_up()) {
          if (!c.send(batch, 100ms) && !read_answers) continue;
          if (!read_answers) continue;
          bool answered = true;
          for (int i = 0; i < 50 && answered && !stop; ++i) answered = c.read_answer(2s).has_value();
          if (!answered) break;
        }
      }
    };
    std::vector<std::thread> flooders;
    for (int i = 0; i < 9; ++i) flooders.emplace_back(flood);
    std::this_thread::sleep_for(300ms);  // every slot taken
    std::vector<int> statuses;
    for (int i = 0; i < 20; ++i) {
      const auto a = live.ask(http_request("GET", "/api/v1/health", "Connection: close\r\n"));
      statuses.push_back(a ? a->status : 0);
      std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& t : flooders) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20) << ::testing::PrintToString(statuses);
    EXPECT_GT(reconnects, 9);  // flooders were displaced to make room
  }
}

TEST(Loopback, RequestsInTheirTurnGetWholeAnswersBesideAFlood) {
  // A client that sends each request only once it has read the answer
  // before (or on a new connection) is never cut mid-answer by pipelining
  // clients at the slot cap, even when its large answers wait for it to
  // read them. Idle between requests it may be displaced: then it asks
  // again on a new connection.
  LiveServer live(1'000'000'000, [](server::HttpServerOptions& o) {
    o.max_connections = 8;
    o.max_connections_per_client = 100;
  });
  const auto whole = live.ask(http_request("GET", "/openapi.json"));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  ASSERT_GT(whole->body.size(), 16384u);  // more than the small receive buffer below holds
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += http_request("GET", "/openapi.json");
  std::atomic<bool> stop{false};
  const auto flood = [&] {
    while (!stop) {
      HttpConnection c(live.port);
      while (!stop && !c.hung_up()) c.send(batch, 100ms);
    }
  };
  std::vector<std::thread> flooders;
  for (int i = 0; i < 9; ++i) flooders.emplace_back(flood);
  std::this_thread::sleep_for(300ms);  // every slot taken

  for (const bool fresh_each_time : {true, false}) {
    SCOPED_TRACE(fresh_each_time ? "a new connection per request" : "one keep-alive connection");
    int answered = 0, cut = 0, retries = 0;
    std::unique_ptr<HttpConnection> c;
    while (answered < 15 && retries < 200) {
      if (!c || fresh_each_time) c = std::make_unique<HttpConnection>(live.port, 1024);
      const std::size_t before = c->received();
      const bool sent = c->send(http_request("GET", "/openapi.json"));
      std::this_thread::sleep_for(10ms);  // the answer waits for the reader meanwhile
      const auto a = sent ? c->read_answer(5s) : std::nullopt;
      if (a && a->status == 200 && a->body == whole->body) {
        ++answered;
        continue;
      }
      if (!a && c->received() > before) ++cut;  // some of an answer came, not all of it
      if (a) EXPECT_EQ(a->status, 503) << a->body;  // only a refused connection gets another answer
      ++retries;
      c.reset();
    }
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(answered, 15) << retries << " retries";
  }
  stop = true;
  for (auto& t : flooders) t.join();
}

TEST(Loopback, AnswerFloodsAreLoggedAsCounts) {
  LiveServer live(1000, [](server::HttpServerOptions& o) {
    o.access_log_interval = 1s;
    o.access_log_burst = 5;
  });
  constexpr int kAsked = 200;
  std::string pipelined;
  for (int i = 0; i < kAsked; ++i) pipelined += http_request("GET", i % 2 ? "/api/v1/health" : "/nowhere");
  HttpConnection c(live.port);
  ASSERT_TRUE(c.send(pipelined));
  for (int i = 0; i < kAsked; ++i) ASSERT_TRUE(c.read_answer());
  const std::regex counts(R"(^(\d+) more answer\(s\) in the last [0-9.]+s, not logged one by one: (\d+) with status (200|404), (\d+) with status (200|404)$)");
  std::vector<std::string> log;
  int logged = 0, counted = 0;
  for (int i = 0; i < 100 && logged + counted < kAsked; ++i) {
    std::this_thread::sleep_for(100ms);
    log = live.log_lines();
    logged = counted = 0;
    for (const auto& l : log) {
      std::smatch m;
      if (l.rfind("GET ", 0) == 0) ++logged;
      if (std::regex_match(l, m, counts)) {
        EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + std::stoi(m[4]));
        counted += std::stoi(m[1]);
      }
    }
  }
  EXPECT_EQ(logged + counted, kAsked);
  EXPECT_LE(log.size(), 2u * (5u + 1u)) << ::testing::PrintToString(log);  // one interval, maybe two
}

TEST(Loopback, LogLinesAreOneLineEach) {
  LiveServer live;
  auto r = live.ask(http_request("GET", "/api/v1/a%0Ab%00c%1B/bands", kKeyHeader));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = live.ask(http_request("GET", "/api/v1/" + std::string(1000, 'x') + "/bands", kKeyHeader));
  ASSERT_TRUE(r);
  // Bytes from 0x80 up, whether they form UTF-8 or not.
  r = live.ask(http_request("GET", "/api/v1/%C3%A9t%E9%80%FF/bands", kKeyHeader));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  const auto log = live.log_lines(3);
  ASSERT_EQ(log.size(), 3u);
  for (const char* path : {"GET /api/v1/a\\x0ab\\x00c\\x1b/bands", "GET /api/v1/\\xc3\\xa9t\\xe9\\x80\\xff/bands"}) {
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.substr(0, l.find(" 404 ")) == path; }),
              1)
        << path;
  }
  for (const auto& line : log) EXPECT_LT(line.size(), 400u);
  for (const auto& line : log) {
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; })) << line;
  }
}

TEST(Loopback, StopClosesIdleConnectionsAtOnce) {
  auto live = std::make_unique<LiveServer>(1000, [](server::HttpServerOptions& o) { o.shutdown_grace = 30s; });
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(live->port));
    ASSERT_TRUE(idle.back()->send(http_request("GET", "/api/v1/health")));
    ASSERT_TRUE(idle.back()->read_answer());
  }
  const int port = live->port;
  const auto t0 = std::chrono::steady_clock::now();
  live.reset();  // stop() and join
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far inside the grace period
  for (auto& c : idle) EXPECT_TRUE(c->closed_within(1s));
  EXPECT_FALSE(HttpConnection(port).connected());
}

// Runs a server script of tests/server against the built server and a data
// folder holding a tiny container, at most `seconds`: it must end 0 with "OK".
void expect_server_script_passes(const std::string& script, int seconds,
                                 const std::function<void(const test::TempDir&)>& prepare = {}) {
  // The test program lives in <build>/tests, the server program in <build>.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "qorv-server";
  if (!fs::exists(program)) GTEST_SKIP() << "qorv-server is not built";
  test::TempDir dir;
  fs::create_directories(dir / "data");
  if (prepare) {
    prepare(dir);
  } else {
    test::write_tiny_container(dir / "data" / "cube.qorv", /*with_mask=*/true);
  }
  const std::string cmd = std::string(QORV_SOURCE_DIR) + "/tests/server/" + script + " '" + program.string() + "' '" +
                          (dir / "data").string() + "' '" + dir.str() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(test::bounded(cmd, seconds).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(Loopback, TheProgramRunsAndStopsOnSignal) { expect_server_script_passes("server_smoke.sh", 300); }

// The start line's URL opens with curl as printed, IPv6 hosts included.
TEST(Loopback, TheStartLineGivesAUrlAClientOpens) { expect_server_script_passes("listen_urls.sh", 120); }

// PYQORV_TORCH_PLUGIN naming a named pipe, a device, a folder, a loop of
// links or nothing: the server's "tcnn_cuda" load is refused at once with
// one log line, and the server keeps answering and stops on SIGTERM.
TEST(Loopback, APluginVariableNamingNoLibraryLeavesTheServerAnswering) {
  // A build without LibTorch (the sanitizer builds) has no plugin to name:
  // its "tcnn_cuda" load is refused before the variable is read.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  if (!fs::exists(build / "libqorv_torch_plugin.so")) GTEST_SKIP() << "built without the network plugin";
  expect_server_script_passes("plugin_variable.sh", 120);
}

// A server whose working folder holds a named pipe or a regular file under
// each bare name the stored crs of its containers give PROJ to look for,
// or each path they name there, refuses each load at once (its only worker
// free for the next), keeps answering /health and stops on SIGTERM.
TEST(Loopback, ACrsThatNamesAFileIsRefusedAtOnceAndTheServerStops) {
  expect_server_script_passes("crs_files.sh", 300, [](const test::TempDir& dir) {
    std::ofstream names(dir / "names");
    std::set<std::string> all;
    int i = 0;
    std::vector<test::CrsNamingFiles> naming = test::crs_texts_naming_files();
    for (test::CrsNamingFiles& c : test::crs_texts_naming_paths(dir / "run")) naming.push_back(std::move(c));
    for (const test::CrsNamingFiles& c : naming) {
      test::GridSpec s{.T = 2, .H = 4, .W = 4};
      s.edit_meta = [&](format::Meta& m) { m.crs = core::Json(c.text); };
      test::write_grid_container(dir / "data" / fmt::format("case-{:02d}.qorv", i++), s);
      all.insert(c.names.begin(), c.names.end());
    }
    for (const std::string& n : all) names << n << "\n";
  });
}

// A load that never returns holds the server's only worker: /health is
// still answered, and SIGTERM or SIGINT still stops the server once its
// grace period is over and within the second after it, without waiting
// for that worker.
TEST(Loopback, AWorkerHeldByALoadNeitherSilencesHealthNorKeepsTheServer) {
  expect_server_script_passes("stuck_load.sh", 120, [](const test::TempDir& dir) {
    test::write_tiny_container(dir / "data" / "stuck-open.qorv", /*with_mask=*/true);
    std::ofstream(dir / "shim") << QORV_STUCK_OPEN_SHIM;
  });
}
