#include "qorv/server/server_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <cctype>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "qorv/core/env.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/repeated_keys.hpp"
#include "qorv/server/trusted_proxies.hpp"

namespace qorv::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVariablePrefix = "QORV_SERVER_";
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

enum class Kind { text, texts, flag, integer, seconds };
using Value = std::variant<std::string, std::vector<std::string>, bool, std::int64_t, double>;

// One setting: its key in the file, its variable, its kind and the values a
// part of the server gives a meaning to. Every source (the file, the
// variable, the program's own options) is read and checked through it, in
// the width the value was given, before it is narrowed to its member.
struct Setting {
  const char* key;
  const char* variable;
  Kind kind;
  std::int64_t low = 0;  // integers: both bounds included
  std::int64_t high = 0;
  const char* item = "";  // lists: what one item is, for the refusal
  char separator = ',';   // lists given by a variable
  // The rate limiter takes a real as its integer truncated toward zero (a
  // limit of 2.9 is 2); every other integer setting refuses a real.
  bool truncates_reals = false;
  // Lists: the refusal of an item that no part of the server can use,
  // after "<name> " (empty when the item is fine).
  std::string (*item_fault)(std::string_view item) = nullptr;
  void (*put)(ServerSettings&, Value&&) = nullptr;
  Value (*get)(const ServerSettings&) = nullptr;
};

std::string path_with_nul(std::string_view path) {
  if (!core::holds_nul(path)) return {};
  return fmt::format("must hold paths without a NUL character, got {}", core::repr_prefix(path, 200));
}

// Timeouts and grace periods, in seconds: above 0 and at most a day.
constexpr double kMaxSeconds = 86400;

// A key goes in a request header, which carries no control byte and loses
// the blanks around its value: a key holding one could never match.
std::string unsendable_key(std::string_view key) {
  for (const unsigned char c : key) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fmt::format("holds a key that no client can send (it holds the control byte 0x{:02x})", c);
    }
  }
  if (key.front() == ' ' || key.front() == '\t' || key.back() == ' ' || key.back() == '\t') {
    return "holds a key that no client can send (it begins or ends with a blank)";
  }
  return {};
}

std::string unparsable_proxy(std::string_view entry) {
  if (proxy_network(entry)) return {};
  return fmt::format("holds {}, which is neither an address nor a network", core::repr_prefix(entry));
}

template <class T>
T take(Value&& v) {
  return std::get<T>(std::move(v));
}

const Setting kSettings[] = {
    {.key = "host",
     .variable = "QORV_SERVER_HOST",
     .kind = Kind::text,
     .put = [](ServerSettings& s, Value&& v) { s.host = take<std::string>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.host; }},
    // 0 asks the system for any free port.
    {.key = "port",
     .variable = "QORV_SERVER_PORT",
     .kind = Kind::integer,
     .low = 0,
     .high = 65535,
     .put = [](ServerSettings& s, Value&& v) { s.port = static_cast<int>(take<std::int64_t>(std::move(v))); },
     .get = [](const ServerSettings& s) -> Value { return std::int64_t{s.port}; }},
    {.key = "api_keys",
     .variable = "QORV_SERVER_API_KEYS",
     .kind = Kind::texts,
     .item = "key",
     .item_fault = unsendable_key,
     .put = [](ServerSettings& s, Value&& v) { s.api_keys = take<std::vector<std::string>>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.api_keys; }},
    {.key = "data_roots",
     .variable = "QORV_SERVER_DATA_ROOTS",
     .kind = Kind::texts,
     .item = "folder",
     .separator = ':',
     .item_fault = path_with_nul,
     .put =
         [](ServerSettings& s, Value&& v) {
           s.data_roots.clear();
           for (auto& r : take<std::vector<std::string>>(std::move(v))) s.data_roots.emplace_back(std::move(r));
         },
     .get =
         [](const ServerSettings& s) -> Value {
           std::vector<std::string> out;
           for (const auto& r : s.data_roots) out.push_back(r.string());
           return out;
         }},
    {.key = "rate_limit.enabled",
     .variable = "QORV_SERVER_RATE_LIMIT_ENABLED",
     .kind = Kind::flag,
     .put = [](ServerSettings& s, Value&& v) { s.rate_limit.enabled = take<bool>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.rate_limit.enabled; }},
    {.key = "rate_limit.limit",
     .variable = "QORV_SERVER_RATE_LIMIT_LIMIT",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .truncates_reals = true,
     .put = [](ServerSettings& s, Value&& v) { s.rate_limit.limit = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.rate_limit.limit; }},
    {.key = "rate_limit.window_seconds",
     .variable = "QORV_SERVER_RATE_LIMIT_WINDOW_SECONDS",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .truncates_reals = true,
     .put = [](ServerSettings& s, Value&& v) { s.rate_limit.window_seconds = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.rate_limit.window_seconds; }},
    {.key = "rate_limit.auth_failure_limit",
     .variable = "QORV_SERVER_AUTH_FAILURE_LIMIT",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .put = [](ServerSettings& s, Value&& v) { s.rate_limit.auth_failure_limit = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.rate_limit.auth_failure_limit; }},
    {.key = "trusted_proxies",
     .variable = "QORV_SERVER_TRUSTED_PROXIES",
     .kind = Kind::texts,
     .item = "address",
     .item_fault = unparsable_proxy,
     .put = [](ServerSettings& s, Value&& v) { s.trusted_proxies = take<std::vector<std::string>>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.trusted_proxies; }},
    {.key = "max_loaded",
     .variable = "QORV_SERVER_MAX_LOADED",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .put = [](ServerSettings& s, Value&& v) { s.max_loaded = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.max_loaded; }},
    // 0 takes one per hardware thread.
    {.key = "workers",
     .variable = "QORV_SERVER_WORKERS",
     .kind = Kind::integer,
     .low = 0,
     .high = 1024,
     .put = [](ServerSettings& s, Value&& v) { s.workers = static_cast<int>(take<std::int64_t>(std::move(v))); },
     .get = [](const ServerSettings& s) -> Value { return std::int64_t{s.workers}; }},
    {.key = "io_threads",
     .variable = "QORV_SERVER_IO_THREADS",
     .kind = Kind::integer,
     .low = 1,
     .high = 64,
     .put = [](ServerSettings& s, Value&& v) { s.io_threads = static_cast<int>(take<std::int64_t>(std::move(v))); },
     .get = [](const ServerSettings& s) -> Value { return std::int64_t{s.io_threads}; }},
    {.key = "max_connections",
     .variable = "QORV_SERVER_MAX_CONNECTIONS",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .put = [](ServerSettings& s, Value&& v) { s.max_connections = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.max_connections; }},
    {.key = "max_connections_per_client",
     .variable = "QORV_SERVER_MAX_CONNECTIONS_PER_CLIENT",
     .kind = Kind::integer,
     .low = 1,
     .high = kNoLimit,
     .put = [](ServerSettings& s, Value&& v) { s.max_connections_per_client = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.max_connections_per_client; }},
    {.key = "header_timeout_seconds",
     .variable = "QORV_SERVER_HEADER_TIMEOUT_SECONDS",
     .kind = Kind::seconds,
     .put = [](ServerSettings& s, Value&& v) { s.header_timeout_seconds = take<double>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.header_timeout_seconds; }},
    {.key = "keep_alive_timeout_seconds",
     .variable = "QORV_SERVER_KEEP_ALIVE_TIMEOUT_SECONDS",
     .kind = Kind::seconds,
     .put = [](ServerSettings& s, Value&& v) { s.keep_alive_timeout_seconds = take<double>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.keep_alive_timeout_seconds; }},
    {.key = "body_timeout_seconds",
     .variable = "QORV_SERVER_BODY_TIMEOUT_SECONDS",
     .kind = Kind::seconds,
     .put = [](ServerSettings& s, Value&& v) { s.body_timeout_seconds = take<double>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.body_timeout_seconds; }},
    {.key = "shutdown_grace_seconds",
     .variable = "QORV_SERVER_SHUTDOWN_GRACE_SECONDS",
     .kind = Kind::seconds,
     .put = [](ServerSettings& s, Value&& v) { s.shutdown_grace_seconds = take<double>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.shutdown_grace_seconds; }},
    // The listener counts a head's bytes in 32 bits.
    {.key = "max_header_bytes",
     .variable = "QORV_SERVER_MAX_HEADER_BYTES",
     .kind = Kind::integer,
     .low = 1024,
     .high = std::numeric_limits<std::uint32_t>::max(),
     .put = [](ServerSettings& s, Value&& v) { s.max_header_bytes = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.max_header_bytes; }},
    {.key = "max_header_count",
     .variable = "QORV_SERVER_MAX_HEADER_COUNT",
     .kind = Kind::integer,
     .low = 8,
     .high = kNoLimit,
     .put = [](ServerSettings& s, Value&& v) { s.max_header_count = take<std::int64_t>(std::move(v)); },
     .get = [](const ServerSettings& s) -> Value { return s.max_header_count; }},
};

const Setting* setting_by_key(std::string_view key) {
  for (const auto& s : kSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string_view trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

[[noreturn]] void refuse_empty(const std::string& name) { throw core::ValueError(fmt::format("{} is empty", name)); }

void check_text(const std::string& name, const std::string& text) {
  if (blank(text)) refuse_empty(name);
}

void check_items(const Setting& setting, const std::string& name, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (blank(item)) throw core::ValueError(fmt::format("{} holds an empty {}", name, setting.item));
  }
  if (!setting.item_fault) return;
  for (const auto& item : items) {
    if (const std::string fault = setting.item_fault(item); !fault.empty()) {
      throw core::ValueError(fmt::format("{} {}", name, fault));
    }
  }
}

// What the file reads as no value (a null: "~", "null"), a variable means
// the same way: no value, never a text of those letters.
bool null_word(std::string_view text) {
  const std::string_view word = trimmed(text);
  return word == "~" || word == "null" || word == "Null" || word == "NULL";
}

// A variable's value that is only quotes around blanks ("", '', " "):
// what an env file that keeps its quotes writes for an empty value, which
// the file reads as an empty text. No value either.
bool quoted_blank(std::string_view text) {
  const std::string_view word = trimmed(text);
  return word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front() &&
         blank(word.substr(1, word.size() - 2));
}

// What a variable, or one item of a list variable, gives as no value.
bool no_variable_value(std::string_view text) { return null_word(text) || quoted_blank(text); }

[[noreturn]] void refuse_range(const Setting& setting, const std::string& name, bool below, std::string_view shown) {
  if (below && setting.high == kNoLimit) {
    throw core::ValueError(fmt::format("{} must be at least {}, got {}", name, setting.low, core::text_prefix(shown)));
  }
  throw core::ValueError(
      fmt::format("{} must be between {} and {}, got {}", name, setting.low, setting.high, core::text_prefix(shown)));
}

// An integer text's value at any width: a sign, then decimal digits or
// 0x / 0o digits, single underscores between digits, blanks around it.
// Magnitudes beyond 2^64 are held as 2^64 + 1, past every range here.
std::optional<__int128> wide_integer(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O')) {
    base = (s[1] == 'x' || s[1] == 'X') ? 16 : 8;
    s.remove_prefix(2);
  }
  constexpr unsigned __int128 kCap = (static_cast<unsigned __int128>(1) << 64) + 1;
  unsigned __int128 magnitude = 0;
  bool digit_before = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_' && digit_before && i + 1 < s.size() && s[i + 1] != '_') continue;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && lower >= 'a' && lower <= 'f') {
      d = lower - 'a' + 10;
    }
    if (d < 0 || d >= base) return std::nullopt;
    digit_before = true;
    magnitude = std::min(kCap, magnitude * base + static_cast<unsigned>(d));
  }
  if (!digit_before) return std::nullopt;
  const auto value = static_cast<__int128>(magnitude);
  return negative ? -value : value;
}

// A decimal real's value truncated toward zero, for a setting that takes
// one; nullopt for any other text or a value that is not finite.
std::optional<double> truncated_real(std::string_view text) {
  const std::string s(trimmed(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(x)) return std::nullopt;
  return std::trunc(x);
}

std::int64_t integer_value(const Setting& setting, const std::string& name, const std::string& text) {
  auto value = wide_integer(text);
  if (!value && setting.truncates_reals) {
    if (const auto real = truncated_real(text)) {
      // Judged as a real, before it is narrowed: 2^63 and past stay past
      // every range here.
      if (*real < static_cast<double>(setting.low) || *real >= 0x1p63 ||
          (setting.high != kNoLimit && *real > static_cast<double>(setting.high))) {
        refuse_range(setting, name, *real < static_cast<double>(setting.low), trimmed(text));
      }
      return static_cast<std::int64_t>(*real);
    }
  }
  if (!value) throw core::ValueError(fmt::format("{} must be an integer, got {}", name, core::repr_prefix(text)));
  if (*value < setting.low || *value > setting.high) refuse_range(setting, name, *value < setting.low, trimmed(text));
  return static_cast<std::int64_t>(*value);
}

void check_integer(const Setting& setting, const std::string& name, std::int64_t value) {
  if (value < setting.low || value > setting.high) {
    refuse_range(setting, name, value < setting.low, std::to_string(value));
  }
}

[[noreturn]] void refuse_seconds(const std::string& name, std::string_view shown) {
  throw core::ValueError(
      fmt::format("{} must be above 0 and at most {}, got {}", name, static_cast<int>(kMaxSeconds), shown));
}

void check_seconds(const std::string& name, double value) {
  if (!(value > 0 && value <= kMaxSeconds)) refuse_seconds(name, core::float_text(value));
}

double seconds_value(const std::string& name, const std::string& text) {
  std::string word(trimmed(text));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  // The YAML forms of infinity and not-a-number are numbers out of range.
  if (word == ".inf" || word == "+.inf" || word == "-.inf" || word == ".nan") {
    refuse_seconds(name, core::text_prefix(trimmed(text)));
  }
  const auto value = core::parse_py_float(text);
  if (!value) throw core::ValueError(fmt::format("{} must be a number, got {}", name, core::repr_prefix(text)));
  if (!(*value > 0 && *value <= kMaxSeconds)) refuse_seconds(name, core::text_prefix(trimmed(text)));
  return *value;
}

bool flag_value(const std::string& name, const std::string& text) {
  std::string word(trimmed(text));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"1", "true", "yes", "on", "y"}) {
    if (word == w) return true;
  }
  for (const char* w : {"0", "false", "no", "off", "n"}) {
    if (word == w) return false;
  }
  throw core::ValueError(fmt::format("{} must be true or false, got {}", name, core::repr_prefix(text)));
}

// A single value given as text, by the file or by a variable.
Value scalar_value(const Setting& setting, const std::string& name, const std::string& text) {
  if (blank(text)) refuse_empty(name);
  switch (setting.kind) {
    case Kind::text: return text;
    case Kind::flag: return flag_value(name, text);
    case Kind::integer: return integer_value(setting, name, text);
    case Kind::seconds: return seconds_value(name, text);
    case Kind::texts: break;
  }
  throw core::ValueError(fmt::format("{} must be a list", name));
}

// A value of the file. A null node (nothing after the key or the dash, "~")
// gives no value: yaml-cpp would read it as the text "null".
Value node_value(const Setting& setting, const std::string& name, const YAML::Node& node) {
  if (node.IsNull()) refuse_empty(name);
  if (setting.kind == Kind::texts) {
    if (!node.IsSequence()) throw core::ValueError(fmt::format("{} must be a list", name));
    std::vector<std::string> items;
    for (const auto& item : node) {
      if (item.IsNull()) throw core::ValueError(fmt::format("{} holds an empty {}", name, setting.item));
      if (!item.IsScalar()) throw core::ValueError(fmt::format("{} must be a list of texts", name));
      items.push_back(item.Scalar());
    }
    check_items(setting, name, items);
    return items;
  }
  if (!node.IsScalar()) throw core::ValueError(fmt::format("{} has a value of the wrong kind", name));
  return scalar_value(setting, name, node.Scalar());
}

// A value of a variable; a list's items are cut at the separator and
// trimmed.
Value variable_value(const Setting& setting, const std::string& text) {
  const std::string name = setting.variable;
  if (no_variable_value(text)) refuse_empty(name);
  if (setting.kind != Kind::texts) return scalar_value(setting, name, text);
  if (blank(text)) refuse_empty(name);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(setting.separator, start);
    items.emplace_back(trimmed(std::string_view(text).substr(start, end - start)));
    if (no_variable_value(items.back())) items.back().clear();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  check_items(setting, name, items);
  return items;
}

// What validate() holds of a value however it was set.
void check_value(const Setting& setting, const std::string& name, const Value& value) {
  switch (setting.kind) {
    case Kind::text: check_text(name, std::get<std::string>(value)); break;
    case Kind::texts: check_items(setting, name, std::get<std::vector<std::string>>(value)); break;
    case Kind::flag: break;
    case Kind::integer: check_integer(setting, name, std::get<std::int64_t>(value)); break;
    case Kind::seconds: check_seconds(name, std::get<double>(value)); break;
  }
}

void read_node(ServerSettings& s, const std::string& key, const YAML::Node& node) {
  const Setting* setting = setting_by_key(key);
  if (!setting) throw core::ValueError(fmt::format("unknown setting {}", core::repr_prefix(key)));
  setting->put(s, node_value(*setting, key, node));
}

std::string key_text(const YAML::Node& node, const std::string& where) {
  if (!node.IsScalar()) throw core::ValueError(fmt::format("{} key must be a text", where));
  return node.Scalar();
}

bool known_variable(std::string_view name) {
  return std::any_of(std::begin(kSettings), std::end(kSettings), [&](const Setting& s) { return name == s.variable; });
}

// Variables of the server's prefix that name no setting, sorted, so a
// misspelt one is refused rather than silently ignored.
std::vector<std::string> unknown_variables() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name.substr(0, kVariablePrefix.size()) == kVariablePrefix && !known_variable(name)) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The address the listener would bind, looked up as it will be: a name
// that resolves to nothing stops the start naming its setting.
void check_host_resolves(const std::string& name, const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  (void)resolver.resolve(host, "0", boost::asio::ip::tcp::resolver::passive, ec);
  if (ec) {
    throw core::ValueError(
        fmt::format("{} {} cannot be resolved: {}", name, core::repr_prefix(host), ec.message()));
  }
}

// A key travels in its own field line of a request head, which
// max_header_bytes bounds together with the request line and the other
// fields: a key whose line leaves too little room for those is one no
// client can send (every request carrying it would be answered 431).
void check_keys_fit_a_head(const ServerSettings& s) {
  const std::int64_t room = longest_sendable_key(s.max_header_bytes);
  for (const auto& key : s.api_keys) {
    if (static_cast<std::int64_t>(key.size()) > room) {
      throw core::ValueError(fmt::format(
          "{} holds a key that no client can send (it is {} bytes long; with {} {} a key may be at most {} bytes)",
          s.name_of("api_keys"), key.size(), s.name_of("max_header_bytes"), s.max_header_bytes, room));
    }
  }
}

constexpr const char* kOutsideDataFolders = "Access denied: the path lies outside the server's data folders.";

bool inside_data_roots(const std::vector<fs::path>& roots, const fs::path& resolved) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return core::is_within(r, resolved); });
}

bool ends_with_qorv(const std::string& s) {
  return s.size() > 5 && s.compare(s.size() - 5, 5, ".qorv") == 0;
}

}  // namespace

std::int64_t longest_sendable_key(std::int64_t max_header_bytes) {
  return max_header_bytes - kHeadRoomBesideKey - static_cast<std::int64_t>(std::string_view("X-API-Key: \r\n").size());
}

std::vector<std::string> ServerSettings::variable_names() {
  std::vector<std::string> out;
  for (const auto& s : kSettings) out.emplace_back(s.variable);
  return out;
}

ServerSettings ServerSettings::from_yaml_text(const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw core::ValueError(fmt::format("settings file is not valid YAML: {}", e.what()));
  }
  // The reader would take the first document and drop the rest unread.
  if (documents.size() > 1) {
    const YAML::Node& second = documents[1];
    std::string gives;
    if (second.IsMap() && second.size() > 0 && second.begin()->first.IsScalar()) {
      gives = fmt::format(" (the second gives {})", core::repr_prefix(second.begin()->first.Scalar()));
    }
    throw core::ValueError(
        fmt::format("settings file holds {} documents, not one{}", documents.size(), gives));
  }
  ServerSettings s;
  if (documents.empty() || documents.front().IsNull()) return s;
  const YAML::Node& root = documents.front();
  if (!root.IsMap()) throw core::ValueError("settings file must hold a mapping of settings");
  // Keys of each mapping as written, and the settings they name: nested
  // under rate_limit and dotted at the top ("rate_limit.limit") are two
  // spellings of one setting, which the file gives once.
  core::MappingKeys keys;
  core::MappingKeys settings_named;
  const auto read_setting = [&](const std::string& name, const YAML::Node& node) {
    settings_named.add(name, name);
    read_node(s, name, node);
    s.file_keys.insert(name);
  };
  for (const auto& item : root) {
    const std::string key = key_text(item.first, "a setting's");
    keys.add(key, key);
    const YAML::Node& v = item.second;
    if (key != "rate_limit") {
      read_setting(key, v);
      continue;
    }
    if (v.IsNull()) refuse_empty(key);
    if (!v.IsMap()) throw core::ValueError("rate_limit must be a mapping");
    core::MappingKeys rate_keys;
    for (const auto& r : v) {
      const std::string name = "rate_limit." + key_text(r.first, "a rate_limit");
      rate_keys.add(name, name);
      read_setting(name, r.second);
    }
  }
  return s;
}

namespace {

// A settings file is written by hand: more than this is no settings file.
constexpr std::size_t kMaxSettingsBytes = 16 << 20;

// The whole text of the settings file; every failure, of the open or of a
// read, stops the start naming the file and the system's reason.
std::string settings_text(const fs::path& path) {
  const auto refuse = [&](const std::string& reason) {
    throw core::OSError(fmt::format("cannot read settings file '{}': {}", path.string(), reason));
  };
  core::InputOpen opened = core::try_open_input(path);
  if (!opened.fd) {
    // What is no file to read (a pipe, a device, a link that leads nowhere
    // or round a loop) is said as every named input says it, led by the
    // file; any other failure is the system's reason.
    std::error_code ec;
    const bool link = fs::is_symlink(path, ec);
    if (opened.not_regular || opened.err == ELOOP || (opened.err == ENOENT && link)) {
      try {
        core::raise_input_failure(opened, path);
      } catch (const core::Error& e) {
        e.raise_with(core::about_path(path, e.message()));
      }
    }
    refuse(std::strerror(opened.err));
  }
  std::string text;
  char block[65536];
  while (true) {
    const ssize_t got = ::read(opened.fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse(std::strerror(errno));
    if (got == 0) return text;
    if (text.size() + static_cast<std::size_t>(got) > kMaxSettingsBytes) {
      refuse(fmt::format("it holds more than {} MiB", kMaxSettingsBytes >> 20));
    }
    text.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace

ServerSettings ServerSettings::from_yaml_file(const fs::path& path) {
  const std::string text = settings_text(path);
  ServerSettings settings;
  try {
    settings = from_yaml_text(text);
  } catch (const core::Error& e) {
    e.raise_with(core::about_path(path, e.what()));
  }
  settings.settings_file = path;
  return settings;
}

void ServerSettings::apply_environment() {
  if (const auto unknown = unknown_variables(); !unknown.empty()) {
    throw core::ValueError(fmt::format("unknown setting variable {}", core::repr_prefix(unknown.front())));
  }
  for (const auto& setting : kSettings) {
    if (const auto text = core::env_text(setting.variable)) {
      setting.put(*this, variable_value(setting, *text));
      given_as[setting.key] = setting.variable;
    }
  }
}

void ServerSettings::apply_option(const std::string& key, const std::string& option, const std::string& text) {
  const Setting* setting = setting_by_key(key);
  if (!setting || setting->kind == Kind::texts) {
    throw core::ValueError(fmt::format("{} is not a setting an option gives", core::repr_prefix(key)));
  }
  setting->put(*this, scalar_value(*setting, option, text));
  given_as[setting->key] = option;
}

std::string ServerSettings::name_of(const std::string& key) const {
  const auto it = given_as.find(key);
  return it == given_as.end() ? key : it->second;
}

void ServerSettings::validate() {
  // Where the file gave the value refused, the line is led by the file, as
  // the file's own refusals are.
  const auto about = [this](const std::string& key, const auto& check) {
    try {
      check();
    } catch (const core::Error& e) {
      if (settings_file.empty() || !file_keys.count(key) || given_as.count(key)) throw;
      e.raise_with(core::about_path(settings_file, e.message()));
    }
  };
  for (const auto& setting : kSettings) {
    about(setting.key, [&] { check_value(setting, name_of(setting.key), setting.get(*this)); });
  }
  about("host", [&] { check_host_resolves(name_of("host"), host); });
  about("api_keys", [&] { check_keys_fit_a_head(*this); });
  if (api_keys.empty() && !development) {
    throw core::ValueError(
        "no API keys configured: set api_keys (or QORV_SERVER_API_KEYS), or start with --dev to serve without keys");
  }
  if (data_roots.empty()) {
    throw core::ValueError("no data folders configured: set data_roots (or QORV_SERVER_DATA_ROOTS)");
  }
  for (auto& root : data_roots) {
    about("data_roots", [&] {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) {
        throw core::ValueError(
            fmt::format("{} holds {}, which is not a folder", name_of("data_roots"), core::repr_prefix(root.string())));
      }
    });
    root = core::real_path(root);
  }
  if (workers == 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool ServerSettings::is_trusted_proxy(const std::string& address) const {
  return std::any_of(trusted_proxies.begin(), trusted_proxies.end(), [&](const std::string& entry) {
    const auto network = proxy_network(entry);
    return network && network_holds(*network, address);
  });
}

fs::path ServerSettings::validate_file_path(const std::string& path) const {
  if (path.empty()) throw InvalidPathError("Invalid file path: the path is empty.");
  if (path.find('\0') != std::string::npos) throw InvalidPathError("Invalid file path: the path holds a NUL character.");
  if (!ends_with_qorv(path)) throw InvalidPathError("Invalid file path: only .qorv containers can be loaded.");

  const fs::path requested(path);
  std::vector<fs::path> candidates;
  if (requested.is_absolute()) {
    candidates.push_back(requested);
  } else {
    for (const auto& root : data_roots) candidates.push_back(root / requested);
  }
  // Each candidate is resolved once, every link followed (also one whose
  // target does not exist yet), and the loader opens exactly that resolved
  // path: what lies outside the folders cannot be reached through a link,
  // not even one made to point there after this check. The first existing
  // candidate inside a folder wins; else a path that leads outside is
  // refused, and only one that stays inside is answered "not found", so
  // nothing is told about places outside.
  bool leads_outside = false;
  std::optional<fs::path> inside;
  for (const auto& c : candidates) {
    fs::path resolved;
    try {
      resolved = core::real_path(c);
    } catch (const core::OSError&) {
      // Links that go round lead nowhere: judged by the path's own letters,
      // and the open tells what the path names (services::names_nothing).
      resolved = core::normal_path(c);
    }
    if (!inside_data_roots(data_roots, resolved)) {
      leads_outside = true;
      continue;
    }
    std::error_code ec;
    if (fs::exists(resolved, ec)) {
      if (!ends_with_qorv(resolved.filename().string())) {
        throw InvalidPathError("Invalid file path: only .qorv containers can be loaded.");
      }
      if (!fs::is_regular_file(resolved, ec)) throw InvalidPathError("Invalid file path: not a file.");
      return resolved;
    }
    if (!inside) inside = resolved;
  }
  if (leads_outside || !inside) throw PermissionError(kOutsideDataFolders);
  return *inside;
}

void ServerSettings::check_opened_path(const fs::path& opened) const {
  if (!inside_data_roots(data_roots, core::real_path(opened))) throw PermissionError(kOutsideDataFolders);
}

}  // namespace qorv::server
