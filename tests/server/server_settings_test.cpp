#include <fstream>

#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/server/server_settings.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using server::ServerSettings;
namespace fs = std::filesystem;

TEST(ServerSettings, YamlFileEnvironmentAndChecks) {
  const auto s = ServerSettings::from_yaml_text(R"(
host: 0.0.0.0
port: 9001
api_keys: [k1, k2]
data_roots: [/srv/a, /srv/b]
rate_limit: {enabled: false, limit: 5, window_seconds: 30}
trusted_proxies: [10.0.0.1]
max_loaded: 4
)");
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.api_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(s.data_roots.size(), 2u);
  EXPECT_FALSE(s.rate_limit.enabled);
  EXPECT_EQ(s.rate_limit.limit, 5);
  EXPECT_EQ(s.rate_limit.window_seconds, 30);
  EXPECT_TRUE(s.is_trusted_proxy("10.0.0.1"));
  EXPECT_EQ(s.max_loaded, 4);

  ServerSettings e = s;
  {
    core::ScopedEnv keys("QORV_SERVER_API_KEYS", "x, y");
    core::ScopedEnv port("QORV_SERVER_PORT", "7000");
    core::ScopedEnv on("QORV_SERVER_RATE_LIMIT_ENABLED", "true");
    e.apply_environment();
  }
  EXPECT_EQ(e.api_keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(e.port, 7000);
  EXPECT_TRUE(e.rate_limit.enabled);
  {
    core::ScopedEnv bad("QORV_SERVER_MAX_LOADED", "many");
    EXPECT_THROW(e.apply_environment(), core::ValueError);
  }

  const char* bad_files[] = {"port: [1]", "unknown: 1", "rate_limit: {limit: x}", "rate_limit: {burst: 1}",
                             "api_keys: k", "- a list"};
  for (const char* text : bad_files) EXPECT_THROW(ServerSettings::from_yaml_text(text), core::ValueError) << text;

  test::TempDir dir;
  ServerSettings v;
  v.data_roots = {dir.path()};
  EXPECT_THROW(v.validate(), core::ValueError);  // no keys outside development
  v.development = true;
  EXPECT_NO_THROW(v.validate());
  v.data_roots = {dir / "missing"};
  EXPECT_THROW(v.validate(), core::ValueError);
  v.data_roots.clear();
  EXPECT_THROW(v.validate(), core::ValueError);
}

TEST(ServerSettings, LoadPathsStayInsideTheDataFolders) {
  test::TempDir dir;
  const fs::path root = dir / "data";
  const fs::path outside = dir / "private";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  std::ofstream(root / "sub" / "a.qorv") << "x";
  std::ofstream(outside / "secret.qorv") << "x";
  std::ofstream(root / "notes.txt") << "x";
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_symlink(root / "notes.txt", root / "disguised.qorv");
  fs::create_directory(root / "dir.qorv");
  // Links whose targets do not exist (yet): one out of the folder, absolute
  // and relative, one that stays inside, and a loop.
  fs::create_symlink(outside / "later.qorv", root / "later.qorv");
  fs::create_symlink("../../private/later.qorv", root / "sub" / "up.qorv");
  fs::create_symlink("sub/future.qorv", root / "pending.qorv");
  fs::create_symlink("loop-b.qorv", root / "loop-a.qorv");
  fs::create_symlink("loop-a.qorv", root / "loop-b.qorv");

  ServerSettings s;
  s.development = true;
  s.data_roots = {root};
  s.validate();
  const fs::path real_root = core::resolve_path(root);

  struct Case {
    std::string path;
    const char* outcome;  // "ok:<relative>", "403", "400"
  };
  const Case cases[] = {
      {"sub/a.qorv", "ok:sub/a.qorv"},
      {(root / "sub" / "a.qorv").string(), "ok:sub/a.qorv"},
      {"sub/missing.qorv", "ok:sub/missing.qorv"},  // inside: the load answers 404
      {"../private/secret.qorv", "403"},
      {(outside / "secret.qorv").string(), "403"},
      {(outside / "missing.qorv").string(), "403"},  // same answer whether it exists or not
      {"sub/../../private/secret.qorv", "403"},
      {"escape/secret.qorv", "403"},  // a link out of the folder
      {"later.qorv", "403"},           // dangling, out of the folder
      {"sub/up.qorv", "403"},
      {"pending.qorv", "ok:sub/future.qorv"},  // dangling, inside: resolved, then 404
      {"loop-a.qorv", "400"},
      {"disguised.qorv", "400"},      // a link to a file that is no container
      {"dir.qorv", "400"},
      {"notes.txt", "400"},
      {"", "400"},
      {std::string("a\0b.qorv", 8), "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string outcome = c.outcome;
    if (outcome.rfind("ok:", 0) == 0) {
      EXPECT_EQ(s.validate_file_path(c.path), real_root / outcome.substr(3));
    } else if (outcome == "403") {
      EXPECT_EQ(test::error_of<server::PermissionError>([&] { s.validate_file_path(c.path); }),
                "Access denied: the path lies outside the server's data folders.");
    } else {
      EXPECT_THROW(s.validate_file_path(c.path), server::InvalidPathError);
    }
  }
  // What a load really opened is checked the same way.
  EXPECT_NO_THROW(s.check_opened_path(root / "sub" / "a.qorv"));
  EXPECT_THROW(s.check_opened_path(outside / "secret.qorv"), server::PermissionError);
  EXPECT_THROW(s.check_opened_path(root / "escape" / "secret.qorv"), server::PermissionError);

  // Once the targets exist the answers stay the same.
  std::ofstream(outside / "later.qorv") << "x";
  EXPECT_THROW(s.validate_file_path("later.qorv"), server::PermissionError);
  EXPECT_THROW(s.validate_file_path("sub/up.qorv"), server::PermissionError);
}
