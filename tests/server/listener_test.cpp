// The listener's pure parts: request targets and log text.
#include <gtest/gtest.h>

#include "qorv/server/listener/access_log.hpp"
#include "qorv/server/listener/request_target.hpp"

using namespace qorv::server;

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

TEST(Listener, LogTextIsEscapedAndCapped) {
  EXPECT_EQ(listener::log_safe(std::string("a\nb\0c\x7f\\d", 8)), "a\\x0ab\\x00c\\x7f\\\\d");
  EXPECT_EQ(listener::log_safe("\xc3\xa9~\x80\xff"), "\\xc3\\xa9~\\x80\\xff");
  EXPECT_EQ(listener::log_safe(std::string(300, 'p')), std::string(256, 'p') + "...");
  EXPECT_EQ(listener::access_line("GET", "/x\r\nforged 200", 404, 1.3), "GET /x\\x0d\\x0aforged 200 404 1.3ms");
  EXPECT_EQ(listener::access_line("", "", 503, 0), "- - 503 0.0ms");
}
