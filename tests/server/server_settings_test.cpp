#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/server/server_settings.hpp"
#include "qorv/server/trusted_proxies.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using server::hop_address;
using server::longest_sendable_key;
using server::ServerSettings;
namespace fs = std::filesystem;

namespace {

// Unsets every QORV_SERVER_* variable of the test's own environment for a
// scope, so a variable the caller happens to have set changes no case.
class ServerVariablesCleared {
 public:
  ServerVariablesCleared() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("QORV_SERVER_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) saved_.push_back(std::make_unique<core::ScopedEnv>(n.c_str(), std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<core::ScopedEnv>> saved_;
};

// The settings a file gives, or the one line it is refused with.
std::string file_outcome(const std::string& text) {
  try {
    ServerSettings::from_yaml_text(text);
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "ok";
}

// The settings one variable gives over the defaults, or its refusal.
std::string variable_outcome(const std::string& name, const std::string& value, ServerSettings* out = nullptr) {
  ServerVariablesCleared cleared;
  core::ScopedEnv set(name.c_str(), value);
  ServerSettings s;
  try {
    s.apply_environment();
  } catch (const core::ValueError& e) {
    return e.what();
  }
  if (out) *out = s;
  return "ok";
}

// What validate() says of development settings over `root` once `change`
// has set them.
template <class Change>
std::string validation_error(const fs::path& root, Change change) {
  ServerSettings v;
  v.development = true;
  v.data_roots = {root};
  change(v);
  return test::error_of<core::ValueError>([&] { v.validate(); });
}

}  // namespace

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
    ServerVariablesCleared cleared;
    core::ScopedEnv keys("QORV_SERVER_API_KEYS", "x, y");
    core::ScopedEnv port("QORV_SERVER_PORT", "7000");
    core::ScopedEnv on("QORV_SERVER_RATE_LIMIT_ENABLED", "true");
    e.apply_environment();
  }
  EXPECT_EQ(e.api_keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(e.port, 7000);
  EXPECT_TRUE(e.rate_limit.enabled);
  {
    ServerVariablesCleared cleared;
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

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A file that sets `key` ("rate_limit.limit" inside its mapping) to the
// YAML text `value`.
std::string file_setting(const std::string& key, const std::string& value) {
  if (key.rfind("rate_limit.", 0) == 0) return "rate_limit:\n  " + key.substr(11) + ": " + value + "\n";
  return key + ": " + value + "\n";
}

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string out;
  for (unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v; m; m /= 10) {
    out.insert(0, 1, static_cast<char>('0' + m % 10));
  }
  return negative ? "-" + out : out;
}

struct IntegerSetting {
  const char* key;
  const char* variable;
  std::int64_t low, high;
  std::int64_t (*read)(const ServerSettings&);
};

const IntegerSetting kIntegerSettings[] = {
    {"port", "QORV_SERVER_PORT", 0, 65535, [](const ServerSettings& s) -> std::int64_t { return s.port; }},
    {"workers", "QORV_SERVER_WORKERS", 0, 1024, [](const ServerSettings& s) -> std::int64_t { return s.workers; }},
    {"io_threads", "QORV_SERVER_IO_THREADS", 1, 64,
     [](const ServerSettings& s) -> std::int64_t { return s.io_threads; }},
    {"max_loaded", "QORV_SERVER_MAX_LOADED", 1, kMax, [](const ServerSettings& s) { return s.max_loaded; }},
    {"max_connections", "QORV_SERVER_MAX_CONNECTIONS", 1, kMax,
     [](const ServerSettings& s) { return s.max_connections; }},
    {"max_connections_per_client", "QORV_SERVER_MAX_CONNECTIONS_PER_CLIENT", 1, kMax,
     [](const ServerSettings& s) { return s.max_connections_per_client; }},
    {"max_header_bytes", "QORV_SERVER_MAX_HEADER_BYTES", 1024, 4294967295,
     [](const ServerSettings& s) { return s.max_header_bytes; }},
    {"max_header_count", "QORV_SERVER_MAX_HEADER_COUNT", 8, kMax,
     [](const ServerSettings& s) { return s.max_header_count; }},
    {"rate_limit.limit", "QORV_SERVER_RATE_LIMIT_LIMIT", 1, kMax,
     [](const ServerSettings& s) { return s.rate_limit.limit; }},
    {"rate_limit.window_seconds", "QORV_SERVER_RATE_LIMIT_WINDOW_SECONDS", 1, kMax,
     [](const ServerSettings& s) { return s.rate_limit.window_seconds; }},
    {"rate_limit.auth_failure_limit", "QORV_SERVER_AUTH_FAILURE_LIMIT", 1, kMax,
     [](const ServerSettings& s) { return s.rate_limit.auth_failure_limit; }},
};

struct SecondsSetting {
  const char* key;
  const char* variable;
  double (*read)(const ServerSettings&);
};

const SecondsSetting kSecondsSettings[] = {
    {"header_timeout_seconds", "QORV_SERVER_HEADER_TIMEOUT_SECONDS",
     [](const ServerSettings& s) { return s.header_timeout_seconds; }},
    {"keep_alive_timeout_seconds", "QORV_SERVER_KEEP_ALIVE_TIMEOUT_SECONDS",
     [](const ServerSettings& s) { return s.keep_alive_timeout_seconds; }},
    {"body_timeout_seconds", "QORV_SERVER_BODY_TIMEOUT_SECONDS",
     [](const ServerSettings& s) { return s.body_timeout_seconds; }},
    {"shutdown_grace_seconds", "QORV_SERVER_SHUTDOWN_GRACE_SECONDS",
     [](const ServerSettings& s) { return s.shutdown_grace_seconds; }},
};

struct ListSetting {
  const char* key;
  const char* variable;
  const char* item;
  char separator;
};

const ListSetting kListSettings[] = {
    {"api_keys", "QORV_SERVER_API_KEYS", "key", ','},
    {"data_roots", "QORV_SERVER_DATA_ROOTS", "folder", ':'},
    {"trusted_proxies", "QORV_SERVER_TRUSTED_PROXIES", "address", ','},
};

}  // namespace

// A null, empty or blank text never becomes a value ("null" from a bare
// dash, an empty host that would listen everywhere): every setting's file
// key and variable refuse it with one line naming the setting.
TEST(ServerSettings, NoSettingTakesANullEmptyOrBlankValue) {
  struct Named {
    std::string key, variable;
  };
  std::vector<Named> every{{"host", "QORV_SERVER_HOST"}, {"rate_limit.enabled", "QORV_SERVER_RATE_LIMIT_ENABLED"}};
  for (const auto& s : kIntegerSettings) every.push_back({s.key, s.variable});
  for (const auto& s : kSecondsSettings) every.push_back({s.key, s.variable});
  for (const auto& s : kListSettings) every.push_back({s.key, s.variable});
  // Every setting and variable is in this table.
  std::vector<std::string> variables;
  for (const auto& n : every) variables.push_back(n.variable);
  std::sort(variables.begin(), variables.end());
  auto known = ServerSettings::variable_names();
  std::sort(known.begin(), known.end());
  EXPECT_EQ(variables, known);

  for (const auto& n : every) {
    SCOPED_TRACE(n.key);
    for (const char* nothing : {"", "~", "null", "Null"}) {
      EXPECT_EQ(file_outcome(file_setting(n.key, nothing)), n.key + " is empty") << nothing;
    }
    for (const char* blank : {"", " ", "\t "}) {
      EXPECT_EQ(variable_outcome(n.variable, blank), n.variable + " is empty") << "'" << blank << "'";
    }
  }
  for (const char* text : {"''", "'   '", "\"\""}) EXPECT_EQ(file_outcome(file_setting("host", text)), "host is empty");
  EXPECT_EQ(file_outcome("rate_limit:"), "rate_limit is empty");
  EXPECT_EQ(file_outcome("rate_limit: 5"), "rate_limit must be a mapping");

  for (const auto& l : kListSettings) {
    SCOPED_TRACE(l.key);
    const std::string holds = std::string(l.key) + " holds an empty " + l.item;
    for (const char* items : {"[~]", "[null]", "['']", "[' ']", "[a, ~]", "[a, '']", "\n  - a\n  -\n", "\n  -\n"}) {
      EXPECT_EQ(file_outcome(file_setting(l.key, items)), holds) << items;
    }
    EXPECT_EQ(file_outcome(file_setting(l.key, "[[a]]")), std::string(l.key) + " must be a list of texts");
    EXPECT_EQ(file_outcome(file_setting(l.key, "a")), std::string(l.key) + " must be a list");
    EXPECT_EQ(file_outcome(file_setting(l.key, "[]")), "ok");  // none, which validate() judges
    const std::string holds_variable = std::string(l.variable) + " holds an empty " + l.item;
    const std::string sep(1, l.separator);
    for (const std::string& items : {"a" + sep, sep + "a", "a" + sep + sep + "b", "a" + sep + " " + sep + "b", sep}) {
      EXPECT_EQ(variable_outcome(l.variable, items), holds_variable) << items;
    }
    ServerSettings s;
    const std::string a = l.key == std::string("trusted_proxies") ? "10.0.0.1" : "a";
    EXPECT_EQ(variable_outcome(l.variable, " " + a + " " + sep + a, &s), "ok");
  }
  ServerSettings s;
  EXPECT_EQ(variable_outcome("QORV_SERVER_API_KEYS", " k1 , k2", &s), "ok");
  EXPECT_EQ(s.api_keys, (std::vector<std::string>{"k1", "k2"}));

  // What the program's options and code set is held to the same rule.
  test::TempDir dir;
  const auto refusal = [&](auto change) { return validation_error(dir.path(), change); };
  EXPECT_EQ(refusal([](ServerSettings& v) { v.host = ""; }), "host is empty");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.host = " "; }), "host is empty");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.api_keys = {"k", ""}; }), "api_keys holds an empty key");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.trusted_proxies = {" "}; }), "trusted_proxies holds an empty address");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.data_roots.emplace_back(""); }), "data_roots holds an empty folder");

  // A file's refusal is led by the file.
  const fs::path file = dir / "s.yaml";
  std::ofstream(file) << "api_keys:\n  -\n";
  EXPECT_EQ(test::error_of<core::ValueError>([&] { ServerSettings::from_yaml_file(file); }),
            file.string() + ": api_keys holds an empty key");
}

// Every number is judged at the width it was written in, before it is
// narrowed to its member: from the file and the variable alike a value is
// taken as given or refused with its setting and value.
TEST(ServerSettings, EveryNumberIsCheckedBeforeItIsNarrowed) {
  for (const auto& s : kIntegerSettings) {
    SCOPED_TRACE(s.key);
    const __int128 values[] = {s.low,
                               s.high,
                               static_cast<__int128>(s.low) - 1,
                               static_cast<__int128>(s.high) + 1,
                               static_cast<__int128>(1) << 32,
                               (static_cast<__int128>(1) << 32) + 1,
                               static_cast<__int128>(1) << 63,
                               static_cast<__int128>(1e20),
                               -(static_cast<__int128>(1) << 63) - 1};
    for (const __int128 v : values) {
      const std::string text = decimal(v);
      SCOPED_TRACE(text);
      const bool inside = v >= s.low && v <= s.high;
      const auto refusal = [&](const std::string& name) {
        if (v < s.low && s.high == kMax) return fmt::format("{} must be at least {}, got {}", name, s.low, text);
        return fmt::format("{} must be between {} and {}, got {}", name, s.low, s.high, text);
      };
      ServerSettings from_variable;
      EXPECT_EQ(variable_outcome(s.variable, text, &from_variable), inside ? "ok" : refusal(s.variable));
      if (inside) EXPECT_EQ(s.read(from_variable), static_cast<std::int64_t>(v));
      const std::string file = file_setting(s.key, text);
      EXPECT_EQ(file_outcome(file), inside ? "ok" : refusal(s.key));
      if (inside) EXPECT_EQ(s.read(ServerSettings::from_yaml_text(file)), static_cast<std::int64_t>(v));
    }
  }
  // The integer forms, one rule for both sources.
  struct Form {
    std::string text;
    std::optional<std::int64_t> value;  // nullopt: no integer
  };
  const Form forms[] = {{"+5", 5},     {"007", 7},     {"1_000", 1000}, {"0x10", 16},    {"0o17", 15},  {" 9 ", 9},
                        {"1.5", {}},   {"1e3", {}},    {"true", {}},    {"0x", {}},      {"1__0", {}}, {"_1", {}},
                        {"1_", {}},    {"0x1g", {}},   {"0o8", {}},     {"- 1", {}},     {"++1", {}}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.text);
    ServerSettings s;
    const std::string quoted = "'" + f.text + "'";
    const std::string refused = " must be an integer, got " + quoted;
    EXPECT_EQ(variable_outcome("QORV_SERVER_MAX_LOADED", f.text, &s),
              f.value ? "ok" : "QORV_SERVER_MAX_LOADED" + refused);
    if (f.value) EXPECT_EQ(s.max_loaded, *f.value);
    EXPECT_EQ(file_outcome("max_loaded: " + quoted), f.value ? "ok" : "max_loaded" + refused);
  }
  EXPECT_EQ(file_outcome("max_loaded: [1]"), "max_loaded has a value of the wrong kind");

  // The rate limiter takes a real as its integer truncated toward zero: a
  // limit of 2.9 is 2. What truncates below 1 or past 2^63 is refused.
  struct Real {
    std::string text;
    std::optional<std::int64_t> value;  // nullopt: refused as out of range
  };
  const Real reals[] = {{"2.9", 2}, {"1.0", 1}, {"59.5", 59}, {"1e3", 1000}, {"0.99", {}}, {"-2.9", {}},
                        {"9.3e18", {}}, {"1e20", {}}};
  for (const char* key : {"rate_limit.limit", "rate_limit.window_seconds"}) {
    const std::string variable =
        std::string(key) == "rate_limit.limit" ? "QORV_SERVER_RATE_LIMIT_LIMIT" : "QORV_SERVER_RATE_LIMIT_WINDOW_SECONDS";
    for (const auto& r : reals) {
      SCOPED_TRACE(std::string(key) + " " + r.text);
      const auto refusal = [&](const std::string& name) {
        const bool below = r.text.front() == '-' || r.text.front() == '0';
        return name + (below ? " must be at least 1, got " : " must be between 1 and 9223372036854775807, got ") +
               r.text;
      };
      ServerSettings from_variable;
      EXPECT_EQ(variable_outcome(variable, r.text, &from_variable), r.value ? "ok" : refusal(variable));
      const ServerSettings from_file =
          r.value ? ServerSettings::from_yaml_text(file_setting(key, r.text)) : ServerSettings{};
      if (!r.value) EXPECT_EQ(file_outcome(file_setting(key, r.text)), refusal(key));
      for (const ServerSettings* got : std::initializer_list<const ServerSettings*>{&from_variable, &from_file}) {
        if (!r.value) continue;
        const std::int64_t read =
            std::string(key) == "rate_limit.limit" ? got->rate_limit.limit : got->rate_limit.window_seconds;
        EXPECT_EQ(read, *r.value);
      }
    }
    // Not numbers at all are still no integer.
    EXPECT_EQ(variable_outcome(variable, "nan"), variable + " must be an integer, got 'nan'");
  }

  for (const auto& s : kSecondsSettings) {
    SCOPED_TRACE(s.key);
    const std::pair<std::string, bool> values[] = {{"86400", true},       {"0.001", true},  {"15", true},
                                                   {"0", false},          {"-1", false},    {"86400.5", false},
                                                   {"4294967296", false}, {"9223372036854775808", false},
                                                   {"1e20", false},       {"1e400", false}, {"nan", false}};
    for (const auto& [text, inside] : values) {
      SCOPED_TRACE(text);
      const auto refusal = [&](const std::string& name) {
        return fmt::format("{} must be above 0 and at most 86400, got {}", name, text);
      };
      ServerSettings from_variable;
      EXPECT_EQ(variable_outcome(s.variable, text, &from_variable), inside ? "ok" : refusal(s.variable));
      if (inside) EXPECT_EQ(s.read(from_variable), std::stod(text));
      EXPECT_EQ(file_outcome(file_setting(s.key, text)), inside ? "ok" : refusal(s.key));
    }
    EXPECT_EQ(file_outcome(file_setting(s.key, ".inf")),
              std::string(s.key) + " must be above 0 and at most 86400, got .inf");
    EXPECT_EQ(variable_outcome(s.variable, "soon"), std::string(s.variable) + " must be a number, got 'soon'");
  }

  ServerSettings flag;
  EXPECT_EQ(variable_outcome("QORV_SERVER_RATE_LIMIT_ENABLED", "off", &flag), "ok");
  EXPECT_FALSE(flag.rate_limit.enabled);
  EXPECT_EQ(variable_outcome("QORV_SERVER_RATE_LIMIT_ENABLED", "maybe"),
            "QORV_SERVER_RATE_LIMIT_ENABLED must be true or false, got 'maybe'");
  EXPECT_EQ(file_outcome("rate_limit: {enabled: 2}"), "rate_limit.enabled must be true or false, got '2'");
  EXPECT_FALSE(ServerSettings::from_yaml_text("rate_limit: {enabled: no}").rate_limit.enabled);

  // Values set by code meet the same ranges.
  test::TempDir dir;
  const auto refusal = [&](auto change) { return validation_error(dir.path(), change); };
  EXPECT_EQ(refusal([](ServerSettings& v) { v.max_header_bytes = std::int64_t{1} << 32; }),
            "max_header_bytes must be between 1024 and 4294967295, got 4294967296");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.port = 70000; }), "port must be between 0 and 65535, got 70000");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.rate_limit.limit = 0; }), "rate_limit.limit must be at least 1, got 0");
  EXPECT_EQ(refusal([](ServerSettings& v) { v.body_timeout_seconds = 0; }),
            "body_timeout_seconds must be above 0 and at most 86400, got 0.0");
  EXPECT_EQ(refusal([](ServerSettings&) {}), "<no error>");
}

// A misspelt variable is refused as an unknown key of the file is.
TEST(ServerSettings, AServerVariableThatNamesNoSettingIsRefused) {
  for (const char* name : {"QORV_SERVER_PROT", "QORV_SERVER_", "QORV_SERVER_port", "QORV_SERVER_RATE_LIMIT_WINDOW"}) {
    EXPECT_EQ(variable_outcome(name, "1"), fmt::format("unknown setting variable '{}'", name));
  }
  for (const char* name : {"QORV_SERVER", "QORV_SERVERS", "PYQORV_SERVER_PORT"}) {
    EXPECT_EQ(variable_outcome(name, "1"), "ok") << name;
  }
}

// The README names every variable, and only those.
TEST(ServerSettings, TheReadmeListsEveryVariable) {
  const std::string readme = test::read_text(fs::path(QORV_SOURCE_DIR) / "src/qorv/server/README.md");
  const auto names = ServerSettings::variable_names();
  for (const auto& n : names) EXPECT_NE(readme.find("`" + n + "`"), std::string::npos) << n;
  const std::regex mention(R"(QORV_SERVER_[A-Z][A-Z_]*)");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), mention); it != std::sregex_iterator(); ++it) {
    EXPECT_NE(std::find(names.begin(), names.end(), it->str()), names.end()) << it->str();
  }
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
      {"loop-a.qorv", "ok:loop-a.qorv"},  // leads nowhere: judged by its letters, then 404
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

// A trusted proxy is an address or a network, never a text to compare:
// what is neither is refused from the file and the variable alike, and a
// peer is matched by its address however either is spelt.
TEST(ServerSettings, TrustedProxiesAreAddressesOrNetworksMatchedByAddress) {
  for (const char* entry : {"10.0.0.1", "10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "::1", "fd00::/8",
                            "::ffff:10.0.0.1", "::ffff:10.0.0.0/104", "fe80::1%1"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(file_outcome(fmt::format("trusted_proxies: ['{}']", entry)), "ok");
    EXPECT_EQ(variable_outcome("QORV_SERVER_TRUSTED_PROXIES", entry), "ok");
  }
  for (const char* entry : {"x", "proxy.local", "10.1", "010.0.0.1", "10.0.0.0/33", "10.0.0.0/", "/8",
                            "10.0.0.0/8/8", "fd00::/129", "10.0.0.1 10.0.0.2", "10.0.0.0/-1", "1.2.3.4:80"}) {
    SCOPED_TRACE(entry);
    const std::string tail = fmt::format(" holds '{}', which is neither an address nor a network", entry);
    EXPECT_EQ(file_outcome(fmt::format("trusted_proxies: ['{}']", entry)), "trusted_proxies" + tail);
    EXPECT_EQ(variable_outcome("QORV_SERVER_TRUSTED_PROXIES", std::string("10.0.0.9,") + entry),
              "QORV_SERVER_TRUSTED_PROXIES" + tail);
  }
  test::TempDir dir;
  EXPECT_EQ(validation_error(dir.path(), [](ServerSettings& v) { v.trusted_proxies = {"10.0.0.1", "lb"}; }),
            "trusted_proxies holds 'lb', which is neither an address nor a network");

  struct Match {
    const char* entry;
    const char* peer;
    bool trusted;
  };
  const Match matches[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::ffff:10.0.0.1", true},  // an IPv4 peer on a dual-stack socket
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"10.0.0.0/8", "10.255.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"10.0.0.1/8", "10.7.7.7", true},  // host bits below the prefix are ignored
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
      {"::1", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},  // another spelling of one address
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:DB8::/32", "2001:db8:ffff::1", true},
      {"10.0.0.1", "010.0.0.1", false},  // a hop text that is no address
      {"10.0.0.1", "10.0.0.1 ", false},
      {"10.0.0.1", "", false},
      {"10.0.0.1", "unknown", false},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(std::string(m.entry) + " / " + m.peer);
    ServerSettings s;
    s.trusted_proxies = {m.entry};
    EXPECT_EQ(s.is_trusted_proxy(m.peer), m.trusted);
  }

  // A forwarded hop or a peer is the address it names, in one spelling.
  const std::pair<const char*, std::optional<std::string>> hops[] = {
      {"198.18.5.5", "198.18.5.5"},          {"198.18.5.5:4000", "198.18.5.5"},
      {"198.18.5.5:0", "198.18.5.5"},        {"198.18.5.5:65535", "198.18.5.5"},
      {"::ffff:198.18.5.5", "198.18.5.5"},   {"[::ffff:198.18.5.5]:80", "198.18.5.5"},
      {"2001:DB8:0::9", "2001:db8::9"},      {"[2001:db8::9]", "2001:db8::9"},
      {"[2001:db8::9]:4000", "2001:db8::9"}, {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:db8::9:80", "2001:db8::9:80"},  // no bracket: every colon is the address's
      {"fe80::1%1", "fe80::1"},
      {"198.18.5.5:65536", std::nullopt},    {"198.18.5.5:", std::nullopt},
      {"198.18.5.5:http", std::nullopt},     {"198.18.5.5:+80", std::nullopt},
      {"[198.18.5.5]:80", std::nullopt},     {"[2001:db8::9]:", std::nullopt},
      {"[2001:db8::9]x", std::nullopt},      {"[2001:db8::9", std::nullopt},
      {"host.example:80", std::nullopt},     {"unknown", std::nullopt},
      {"", std::nullopt},                    {" 198.18.5.5", std::nullopt},
  };
  for (const auto& [text, address] : hops) EXPECT_EQ(hop_address(text), address) << text;
}

// An API key travels in a request header, which holds no control byte and
// loses the blanks around a value: a key that no client can send is
// refused where it is given, as a blank one is. The refusal names the
// setting, never the key.
TEST(ServerSettings, ApiKeysThatNoClientCanSendAreRefused) {
  const std::string control = " holds a key that no client can send (it holds the control byte ";
  const std::string padded = " holds a key that no client can send (it begins or ends with a blank)";
  struct Case {
    const char* yaml;  // the item as the file writes it
    std::string refusal;  // after "api_keys"; empty: taken
  };
  const Case cases[] = {
      {"\"k\\r1\"", control + "0x0d)"}, {"\"k\\n1\"", control + "0x0a)"}, {"\"k\\x001\"", control + "0x00)"},
      {"\"k\\x1b1\"", control + "0x1b)"}, {"\"k\\x7f\"", control + "0x7f)"},   {"\"k1\\n\"", control + "0x0a)"},
      {"' k1'", padded},                {"'k1 '", padded},                     {"\"\\tk1\"", padded},
      {"'k 1'", ""},                    {"\"k\\t1\"", ""},                     {"'k\xc3\xa9'", ""},
      {"'~'", ""},                      {"'null'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(file_outcome(fmt::format("api_keys: [ok, {}]", c.yaml)), c.refusal.empty() ? "ok" : "api_keys" + c.refusal);
  }
  // A data folder is a path: a NUL in it is refused, never cut.
  EXPECT_EQ(file_outcome("data_roots: [/srv/a, \"/srv/b\\0/c\"]"),
            "data_roots must hold paths without a NUL character, got '/srv/b\\x00/c'");
  // A variable's items are trimmed at the separator; a control byte stays.
  EXPECT_EQ(variable_outcome("QORV_SERVER_API_KEYS", "a,k\r1"), "QORV_SERVER_API_KEYS" + control + "0x0d)");
  EXPECT_EQ(variable_outcome("QORV_SERVER_API_KEYS", "a,k\x01"), "QORV_SERVER_API_KEYS" + control + "0x01)");
  // The file's null words, and the quotes around nothing that an env file
  // keeping its quotes writes for an empty value, are no value from a
  // variable either, for every setting: the whole variable, or one item of
  // a list.
  for (const char* nothing : {"null", "~", " Null ", "NULL", "\"\"", "''", "\" \"", " '' ", "'\t'"}) {
    SCOPED_TRACE(nothing);
    for (const char* variable : {"QORV_SERVER_API_KEYS", "QORV_SERVER_DATA_ROOTS", "QORV_SERVER_TRUSTED_PROXIES",
                                 "QORV_SERVER_HOST", "QORV_SERVER_PORT"}) {
      EXPECT_EQ(variable_outcome(variable, nothing), std::string(variable) + " is empty");
    }
    EXPECT_EQ(variable_outcome("QORV_SERVER_API_KEYS", std::string("k1,") + nothing),
              "QORV_SERVER_API_KEYS holds an empty key");
    EXPECT_EQ(variable_outcome("QORV_SERVER_DATA_ROOTS", std::string("/srv:") + nothing),
              "QORV_SERVER_DATA_ROOTS holds an empty folder");
    EXPECT_EQ(variable_outcome("QORV_SERVER_TRUSTED_PROXIES", std::string(nothing) + ",10.0.0.1"),
              "QORV_SERVER_TRUSTED_PROXIES holds an empty address");
  }
  // Quotes around something are that text, as before.
  ServerSettings quoted;
  EXPECT_EQ(variable_outcome("QORV_SERVER_API_KEYS", "\"k\",'\"'", &quoted), "ok");
  EXPECT_EQ(quoted.api_keys, (std::vector<std::string>{"\"k\"", "'\"'"}));
  test::TempDir dir;
  EXPECT_EQ(validation_error(dir.path(), [](ServerSettings& v) { v.api_keys = {"k\n"}; }),
            "api_keys" + control + "0x0a)");
}

// The YAML reader keeps one of two equal keys and drops the other without
// a word: the settings file refuses a repeat by the key's name.
TEST(ServerSettings, AKeyGivenTwiceIsRefusedByName) {
  const std::pair<const char*, const char*> cases[] = {
      {"port: 1\nport: 2\n", "port is given twice"},
      {"port: 1\nhost: a\nport: 1\n", "port is given twice"},
      {"api_keys: [a]\napi_keys: [b]\n", "api_keys is given twice"},
      {"{port: 1, 'port': 2}", "port is given twice"},
      {"rate_limit: {limit: 1, limit: 3}\n", "rate_limit.limit is given twice"},
      {"rate_limit:\n  enabled: true\n  window_seconds: 5\n  enabled: false\n", "rate_limit.enabled is given twice"},
      {"rate_limit: {limit: 1}\nrate_limit: {window_seconds: 2}\n", "rate_limit is given twice"},
      {"unknown: 1\nunknown: 1\n", "unknown setting 'unknown'"},
      {"port: 1\nrate_limit: {limit: 1}\n", "ok"},
      // Nested and dotted are two spellings of one setting, in either order.
      {"rate_limit: {limit: 100}\nrate_limit.limit: 2\n", "rate_limit.limit is given twice"},
      {"rate_limit.limit: 2\nrate_limit: {limit: 100}\n", "rate_limit.limit is given twice"},
      {"rate_limit.window_seconds: 2\nport: 1\nrate_limit:\n  window_seconds: 2\n",
       "rate_limit.window_seconds is given twice"},
      {"rate_limit.limit: 2\nrate_limit: {window_seconds: 5}\nrate_limit.enabled: false\n", "ok"},
      // A second document would be dropped unread.
      {"port: 1\n---\nport: 2\n", "settings file holds 2 documents, not one (the second gives 'port')"},
      {"port: 1\n---\nhost: a\n---\n", "settings file holds 3 documents, not one (the second gives 'host')"},
      {"---\nport: 1\n...\n", "ok"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(file_outcome(text), outcome) << text;
  test::TempDir dir;
  const fs::path file = dir / "s.yaml";
  std::ofstream(file) << "host: 127.0.0.1\nhost: 0.0.0.0\n";
  EXPECT_EQ(test::error_of<core::ValueError>([&] { ServerSettings::from_yaml_file(file); }),
            file.string() + ": host is given twice");
}

// A settings file that cannot be read stops the start with one line
// naming the file and the system's reason, whether the open fails or a
// read does; nothing of it is taken as an empty file.
TEST(ServerSettings, ASettingsFileThatFailsToReadIsRefusedWithTheReason) {
  test::TempDir dir;
  const auto refusal = [](const fs::path& file) {
    return test::error_of<core::OSError>([&] { ServerSettings::from_yaml_file(file); });
  };
  const auto line = [](const fs::path& file, const char* reason) {
    return fmt::format("cannot read settings file '{}': {}", file.string(), reason);
  };
  // A regular file whose read fails (EIO at offset 0).
  EXPECT_EQ(refusal("/proc/self/mem"), line("/proc/self/mem", "Input/output error"));
  EXPECT_EQ(refusal(dir.path()), line(dir.path(), "Is a directory"));
  EXPECT_EQ(refusal(dir / "missing.yaml"), line(dir / "missing.yaml", "No such file or directory"));
  if (::geteuid() != 0) {  // root reads a mode-000 file; the program test runs that as another user
    const fs::path locked = dir / "locked.yaml";
    std::ofstream(locked) << "port: 1\n";
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(refusal(locked), line(locked, "Permission denied"));
  }
}

// A key travels in one field line of a request head, which max_header_bytes
// bounds with the request line and the other fields: a key too long to
// leave them room is refused, naming the bound, never the key.
TEST(ServerSettings, AKeyLongerThanARequestHeadCarriesIsRefused) {
  ServerVariablesCleared cleared;
  test::TempDir dir;
  EXPECT_EQ(longest_sendable_key(16384), 16384 - 512 - 13);
  const struct {
    std::int64_t head;
    std::size_t key;
    bool taken;
  } cases[] = {{16384, 15859, true}, {16384, 15860, false}, {16384, 100 * 1024, false},
               {1024, 499, true},    {1024, 500, false},     {1 << 20, 100 * 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.head, c.key));
    const std::string refusal = validation_error(dir.path(), [&](ServerSettings& v) {
      v.max_header_bytes = c.head;
      v.api_keys = {"short", std::string(c.key, 'k')};
    });
    EXPECT_EQ(refusal, c.taken ? "<no error>"
                               : fmt::format("api_keys holds a key that no client can send (it is {} bytes long; "
                                             "with max_header_bytes {} a key may be at most {} bytes)",
                                             c.key, c.head, longest_sendable_key(c.head)));
  }
  // Named as each was given.
  core::ScopedEnv keys("QORV_SERVER_API_KEYS", std::string(2000, 'k'));
  core::ScopedEnv head("QORV_SERVER_MAX_HEADER_BYTES", "2048");
  ServerSettings s;
  s.data_roots = {dir.path()};
  s.apply_environment();
  EXPECT_EQ(test::error_of<core::ValueError>([&] { s.validate(); }),
            "QORV_SERVER_API_KEYS holds a key that no client can send (it is 2000 bytes long; with "
            "QORV_SERVER_MAX_HEADER_BYTES 2048 a key may be at most 1523 bytes)");
}

// validate() names a setting as its source gave it: a host that resolves
// to nothing is refused as `host`, `QORV_SERVER_HOST` or `--host`, and the
// program's options read their text by the table's rule.
TEST(ServerSettings, EveryRefusalNamesTheSettingAsItWasGiven) {
  ServerVariablesCleared cleared;
  test::TempDir dir;
  const auto checked = [&](ServerSettings s) {
    s.development = true;
    s.data_roots = {dir.path()};
    return test::error_of<core::ValueError>([&] { s.validate(); });
  };
  const std::string unresolved = " 'a..b' cannot be resolved: ";
  EXPECT_EQ(checked(ServerSettings::from_yaml_text("host: a..b")).rfind("host" + unresolved, 0), 0u);
  {
    core::ScopedEnv host("QORV_SERVER_HOST", "a..b");
    ServerSettings s;
    s.apply_environment();
    EXPECT_EQ(checked(s).rfind("QORV_SERVER_HOST" + unresolved, 0), 0u);
  }
  ServerSettings s;
  s.apply_option("host", "--host", "a..b");
  EXPECT_EQ(checked(s).rfind("--host" + unresolved, 0), 0u);
  for (const char* host : {"127.0.0.1", "::1", "localhost", "0.0.0.0"}) {
    ServerSettings ok;
    ok.apply_option("host", "--host", host);
    EXPECT_EQ(checked(ok), "<no error>") << host;
  }

  // One rule for the port, whichever source gives it.
  struct Port {
    const char* text;
    std::optional<int> value;
  };
  for (const Port& p : {Port{"08080", 8080}, Port{"8080", 8080}, Port{" 0 ", 0}, Port{"0x1f90", 8080},
                        Port{"65536", {}}, Port{"-1", {}}, Port{"80.5", {}}, Port{"http", {}}}) {
    SCOPED_TRACE(p.text);
    ServerSettings from_option, from_variable;
    const std::string option =
        test::error_of<core::ValueError>([&] { from_option.apply_option("port", "--port", p.text); });
    const std::string variable = variable_outcome("QORV_SERVER_PORT", p.text, &from_variable);
    const std::string file = file_outcome(fmt::format("port: '{}'", p.text));
    if (p.value) {
      EXPECT_EQ(option, "<no error>");
      EXPECT_EQ(variable, "ok");
      EXPECT_EQ(file, "ok");
      EXPECT_EQ(from_option.port, *p.value);
      EXPECT_EQ(from_variable.port, *p.value);
    } else {
      EXPECT_EQ(option.substr(0, 7), "--port ");
      EXPECT_EQ(variable, "QORV_SERVER_PORT" + option.substr(6));
      EXPECT_EQ(file, "port" + option.substr(6));
    }
  }
  // A data folder that is not one is named by its setting.
  core::ScopedEnv roots("QORV_SERVER_DATA_ROOTS", (dir / "missing").string());
  ServerSettings r;
  r.development = true;
  r.apply_environment();
  EXPECT_EQ(test::error_of<core::ValueError>([&] { r.validate(); }),
            fmt::format("QORV_SERVER_DATA_ROOTS holds '{}', which is not a folder", (dir / "missing").string()));
}
