// YAML reading and writing of configuration documents on yaml-cpp.
#include "qorv/encoder/planner/config_yaml.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/repeated_keys.hpp"

namespace qorv::encoder {

using core::Json;
namespace fs = std::filesystem;

namespace {

// Converts configuration documents between Json and YAML text. Writing runs from save_yaml_file
// through to_yaml to emit, which quotes strings that could be read as another type; reading runs
// from load_yaml_file through parse_yaml to to_json, which leaves unquoted scalars to
// resolve_plain. Both directions share the patterns and word tests below, so a change to one of
// them can alter both what gets quoted and what type a text is read as. Each pattern is compiled
// once, on first use.
const std::regex& int_re() {
  static const std::regex re(R"(^[-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F]+|0o[0-7]+)$)");
  return re;
}
const std::regex& float_re() {
  // Also matches whole numbers such as "12", so resolve_plain must try int_re first to keep them
  // integers.
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return re;
}
const std::regex& special_re() {
  static const std::regex re(R"(^([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
  return re;
}
// Texts a YAML 1.1 reader would take for a date or time.
const std::regex& date_re() {
  // Used for quoting only: resolve_plain does not test it, so an unquoted 2024-01-01 is read here
  // as text anyway.
  static const std::regex re(R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?$)");
  return re;
}
bool is_null_word(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
// Wider than what resolve_plain takes for a boolean: an unquoted "yes" is text to this reader, but
// a YAML 1.1 reader would make it true, so it is written in quotes.
bool is_bool_word(const std::string& s) {
  static const char* words[] = {"true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES",
                                "no",   "No",   "NO",   "on",    "On",    "ON",    "off", "Off", "OFF", "y", "n"};
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// Keeps a string a string across a save and a load: the text "12" is written as '12', and to_json
// returns quoted scalars without resolving them.
bool needs_quotes(const std::string& s) {
  return is_null_word(s) || is_bool_word(s) || std::regex_match(s, int_re()) || std::regex_match(s, float_re()) ||
         std::regex_match(s, special_re()) || std::regex_match(s, date_re());
}

void emit(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key;
      // The quoting style applies to the next scalar only, so it is set for each key just before
      // the key is written.
      if (needs_quotes(it.key())) out << YAML::SingleQuoted;
      out << it.key() << YAML::Value;
      emit(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& item : v) emit(out, item);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (needs_quotes(s)) {
      out << YAML::SingleQuoted << s;
    } else {
      out << s;
    }
  } else if (v.is_boolean()) {
    out << v.get<bool>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the infinities are written in the spellings special_re accepts, so they read back as
    // floats.
    if (std::isnan(d)) {
      out << ".nan";
    } else if (std::isinf(d)) {
      out << (d > 0 ? ".inf" : "-.inf");
    } else {
      out << core::float_repr(d);
    }
  } else {
    out << core::to_text(v);
  }
}

// A float as the configuration's language reads one: past a double's range
// it is infinite, below it zero, never an error.
double plain_float(const std::string& digits) { return std::strtod(digits.c_str(), nullptr); }

// The order of the tests decides the type: null and boolean words, then integers, the special
// floats, other floats, and text for whatever is left.
Json resolve_plain(const std::string& s) {
  if (is_null_word(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (std::regex_match(s, int_re())) {
    std::string digits;
    for (char ch : s) {
      if (ch != '_') digits += ch;
    }
    try {
      std::size_t pos = 0;
      const bool neg = digits[0] == '-';
      // The sign is taken off so that the base prefix stands at the start. "-0x1F" becomes "0x1F",
      // then "1F" in base 16, which is 31, and the sign makes it -31.
      std::string body = (digits[0] == '-' || digits[0] == '+') ? digits.substr(1) : digits;
      int base = 10;
      if (body.rfind("0x", 0) == 0) base = 16, body = body.substr(2);
      if (body.rfind("0o", 0) == 0) base = 8, body = body.substr(2);
      const long long value = std::stoll(body, &pos, base);
      return static_cast<std::int64_t>(neg ? -value : value);
    } catch (const std::out_of_range&) {
      // A decimal number too large for 64 bits becomes a float: 9223372036854775808, one past the
      // largest int64, gives about 9.22e18. The text in digits still has its sign.
      return plain_float(digits);
    }
  }
  if (std::regex_match(s, special_re())) {
    if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos) {
      return std::nan("");
    }
    return s[0] == '-' ? -INFINITY : INFINITY;
  }
  // Whole digits that int_re turned down because of a leading zero arrive here too, so "007" gives
  // 7.0.
  if (std::regex_match(s, float_re())) {
    std::string digits;
    for (char ch : s) {
      if (ch != '_') digits += ch;
    }
    return plain_float(digits);
  }
  return s;
}

// `where` is the dotted name of the mapping that holds `node` ("training."),
// for the refusal of a key given twice.
Json to_json(const YAML::Node& node, int depth, const std::string& where = "") {
  // The root has depth 0 and each mapping or sequence adds one, which bounds the recursion
  // whatever the input.
  if (depth > 64) throw core::ValueError("nesting too deep");
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      core::MappingKeys keys;
      for (const auto& kv : node) {
        const auto key = kv.first.as<std::string>();
        // Registered before the assignment below, which would otherwise replace the first value
        // without a word. For lr inside training the full name is "training.lr".
        keys.add(key, where + key);
        obj[key] = to_json(kv.second, depth + 1, where + key + ".");
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(to_json(item, depth + 1, where));
      return arr;
    }
    case YAML::NodeType::Scalar:
      // A quoted scalar (tag "!") is always text.
      if (node.Tag() == "!") return node.Scalar();
      return resolve_plain(node.Scalar());
    // Null and undefined nodes end here, which is how an empty document becomes a Json null.
    default:
      return nullptr;
  }
}

}  // namespace

std::string to_yaml(const Json& document) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, document);
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

Json parse_yaml(std::string_view text, std::string_view origin) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw core::ValueError(fmt::format("{}: invalid YAML: {}", origin, e.what()));
  }
  // A second document after "---" would be dropped unread, and what it
  // sets silently not taken.
  if (documents.size() > 1) {
    const std::string what =
        fmt::format("the file holds {} YAML documents, and one is read: what the others set would be dropped",
                    documents.size());
    throw core::ValueError(origin.empty() ? what : fmt::format("{}: {}", origin, what));
  }
  // Text without any document gives an empty node, hence a null result rather than an error.
  const YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
  // to_json knows the dotted key but not the file, so its errors are caught and thrown again with
  // the origin in front.
  try {
    return to_json(root, 0);
  } catch (const core::ValueError& e) {
    throw core::ValueError(origin.empty() ? std::string(e.what()) : fmt::format("{}: {}", origin, e.what()));
  }
}

Json load_yaml_file(const fs::path& path) {
  const core::Bytes bytes = core::read_file(path);
  // The view points into bytes, which must live until parse_yaml returns; the parser works on its
  // own copy.
  return parse_yaml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path.string());
}

void save_yaml_file(const Json& document, const fs::path& path, const core::WriterLock* held_lock) {
  // The whole text is made before the path is touched, so a failure while emitting leaves an
  // existing file as it was.
  const std::string text = to_yaml(document);
  if (held_lock != nullptr) {
    core::write_file_atomically(path, core::as_bytes(text), *held_lock);
  } else {
    core::write_file_atomically(path, core::as_bytes(text));
  }
}

}  // namespace qorv::encoder
