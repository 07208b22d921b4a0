// The listener's pure parts: request targets, log text, connection slots,
// the summary of connection events and the route workers' stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "qorv/server/http_server.hpp"
#include "qorv/server/listener/access_log.hpp"
#include "qorv/server/listener/connection_limits.hpp"
#include "qorv/server/listener/event_summary.hpp"
#include "qorv/server/listener/request_target.hpp"
#include "qorv/server/listener/worker_pool.hpp"

using namespace qorv::server;
using namespace std::chrono_literals;

TEST(Listener, RequestTargetsAreDecoded) {
  struct Case {
    const char* target;
    std::string path;
    api::v1::FieldList query;
  };
  const Case cases[] = {
      {"/api/v1/x/pixel-series?row=1&col=2", "/api/v1/x/pixel-series", {{"row", "1"}, {"col", "2"}}},
      {"/a%2Fb%20c+d", "/a/b c+d", {}},
      {"/p?bands=0%2C1&x=a+b&&flag&=v", "/p", {{"bands", "0,1"}, {"x", "a b"}, {"flag", ""}, {"", "v"}}},
      {"/bad%zz%4", "/bad%zz%4", {}},
      {"/nul%00x?k=%0A", std::string("/nul\0x", 6), {{"k", "\n"}}},
      {"/f?a=1#frag", "/f", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    listener::RequestTarget t;
    ASSERT_TRUE(listener::split_target(c.target, t));
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
  listener::RequestTarget t;
  EXPECT_FALSE(listener::split_target("*", t));
  EXPECT_FALSE(listener::split_target("http://host/x", t));
  EXPECT_FALSE(listener::split_target("", t));
}

// An IPv6 address's colons would read as the port's: it is bracketed
// wherever the listener prints where it listens.
TEST(Listener, AddressesPrintAsAClientWritesThem) {
  const struct {
    const char* host;
    const char* url;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:8000"}, {"0.0.0.0", "http://0.0.0.0:8000"},
      {"localhost", "http://localhost:8000"}, {"::", "http://[::]:8000"},
      {"::1", "http://[::1]:8000"},           {"::ffff:10.0.0.7", "http://[::ffff:10.0.0.7]:8000"},
      {"fe80::1%eth0", "http://[fe80::1%25eth0]:8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_url(c.host, 8000), c.url) << c.host;
  EXPECT_EQ(host_and_port("::1", 0), "[::1]:0");
  EXPECT_EQ(host_and_port("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
}

TEST(Listener, LogTextIsEscapedAndCapped) {
  EXPECT_EQ(listener::log_safe(std::string("a\nb\0c\x7f\\d", 8)), "a\\x0ab\\x00c\\x7f\\\\d");
  EXPECT_EQ(listener::log_safe("\xc3\xa9~\x80\xff"), "\\xc3\\xa9~\\x80\\xff");
  EXPECT_EQ(listener::log_safe(std::string(300, 'p')), std::string(256, 'p') + "...");
  EXPECT_EQ(listener::access_line("GET", "/x\r\nforged 200", 404, 1.3), "GET /x\\x0d\\x0aforged 200 404 1.3ms");
  EXPECT_EQ(listener::access_line("", "", 503, 0), "- - 503 0.0ms");
}

TEST(Listener, OnlyConnectionsWorkingOnWholeRequestsAreNeverDisplaced) {
  using Limits = listener::ConnectionLimits;
  Limits limits(3, 2);
  std::vector<std::string> closed;
  Limits::Refusal why{};
  const auto open = [&](const std::string& name, const std::string& address) {
    auto slot = limits.acquire(address, why);
    if (slot) slot->on_displace([&closed, name] { closed.push_back(name); });
    return slot;
  };
  auto a = open("a", "10.0.0.1");
  auto b = open("b", "10.0.0.2");
  auto c = open("c", "10.0.0.2");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(open("d", "10.0.0.2"));
  EXPECT_EQ(why, Limits::Refusal::per_client);
  EXPECT_STREQ(Limits::refusal_detail(why), "Too many open connections from this address.");

  // `a` has a whole request and is answered: it waits again, youngest now.
  a->busy();
  a->waiting();
  auto e = open("e", "10.0.0.3");
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  b.reset();  // the displaced connection closes

  // Every open connection working on a whole request: nothing makes room.
  for (auto* s : {&a, &c, &e}) (*s)->busy();
  EXPECT_FALSE(open("f", "10.0.0.4"));
  EXPECT_EQ(why, Limits::Refusal::total);
  EXPECT_STREQ(Limits::refusal_detail(why), "Too many open connections.");
  c->waiting();
  auto g = open("g", "10.0.0.4");
  EXPECT_TRUE(g);
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(limits.open(), 4);  // `c` until its slot is released
}

TEST(Listener, ConnectionEventsAreSummarisedPerInterval) {
  using Event = listener::ConnectionEvent;
  std::vector<std::string> lines;
  listener::EventSummary summary(10s, 2, [&](const std::string& l) { lines.push_back(l); });
  const auto t0 = listener::EventSummary::Clock::time_point{} + 1h;
  summary.note(Event::refused_total, "one", t0);
  summary.note(Event::displaced, "two", t0 + 1s);
  summary.note(Event::refused_total, "three", t0 + 2s);
  summary.note(Event::timed_out, "four", t0 + 3s);
  summary.flush(t0 + 9s);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  summary.flush(t0 + 10s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "2 more connection event(s) in the last 10.0s, not logged one by one: 1 refused (too many open "
            "connections), 1 closed before their request was complete in time");
  // A quiet interval writes nothing; the next event opens a new one and is
  // written as it happens.
  summary.flush(t0 + 30s);
  summary.note(Event::refused_per_client, "five", t0 + 31s);
  summary.flush(t0 + 32s, /*force=*/true);
  EXPECT_EQ(lines.back(), "five");
  EXPECT_EQ(lines.size(), 4u);

  // A flood: the log grows by at most burst + 1 lines per interval, an
  // event that comes after the interval's end writes the counts itself, and
  // every event is either written or counted.
  lines.clear();
  const std::int64_t events = 200000;
  for (std::int64_t i = 0; i < events; ++i) {
    summary.note(i % 2 ? Event::displaced : Event::refused_per_client, "event",
                 t0 + 1min + std::chrono::microseconds(i * 150));  // 30 s in all
  }
  summary.flush(t0 + 2min, /*force=*/true);
  EXPECT_LE(lines.size(), 3u * (2u + 1u));  // three intervals
  std::int64_t seen = 0;
  const std::regex counts(R"(^(\d+) more connection event\(s\) in the last [0-9.]+s, not logged one by one: (\d+) refused \(too many from one address\), (\d+) displaced to make room for a new connection$)");
  for (const auto& l : lines) {
    std::smatch m;
    if (l == "event") {
      ++seen;
    } else {
      ASSERT_TRUE(std::regex_match(l, m, counts)) << l;
      EXPECT_EQ(std::stoll(m[1]), std::stoll(m[2]) + std::stoll(m[3]));
      seen += std::stoll(m[1]);
    }
  }
  EXPECT_EQ(seen, events);
}

// A stop bounded in time leaves a route that does not return running,
// tells how many, and drops what was queued; one of idle workers joins them
// at once. The route left running is let go before the pool goes, whose
// destructor then joins it.
TEST(Listener, AStopBoundedInTimeLeavesARouteThatDoesNotReturn) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false, queued_ran = false;
  {
    listener::WorkerPool pool(1);
    ASSERT_TRUE(pool.submit([&] {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started; }));
    }
    ASSERT_TRUE(pool.submit([&] { queued_ran = true; }));
    EXPECT_EQ(pool.stop_until(std::chrono::steady_clock::now() + 50ms), 1);
    EXPECT_FALSE(pool.submit([] {}));
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_FALSE(queued_ran);

  listener::WorkerPool idle(3);
  EXPECT_EQ(idle.stop_until(std::chrono::steady_clock::now() + 60s), 0);
}
