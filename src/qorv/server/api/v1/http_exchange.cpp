/*
 * Looks up request fields: header names match with letter case ignored and repeated lines are
 * joined, while query names must match exactly and the first one wins. The check for repeated
 * single-value fields uses the same name comparison as the header lookup, so both agree on which
 * lines belong to one field.
 */
#include "qorv/server/api/v1/http_exchange.hpp"

#include <algorithm>
#include <cctype>

namespace qorv::server::api::v1 {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // std::tolower is defined only for unsigned char values and EOF, so the lambda takes its
  // arguments as unsigned char; a negative plain char would be undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [k, v] : headers) {
    if (!same_name(k, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += v;
    } else {
      joined = v;
    }
  }
  return joined;
}

const std::vector<std::string_view>& single_fields() {
  static const std::vector<std::string_view> fields{"Host", "Content-Length", "X-API-Key", "X-Real-IP"};
  return fields;
}

std::optional<std::string_view> repeated_single_field(const FieldList& headers) {
  for (const std::string_view name : single_fields()) {
    std::size_t count = 0;
    for (const auto& [k, v] : headers) {
      if (!same_name(k, name)) continue;
      // A length is a number: "26, 26" is the length given twice on one
      // line, which the parser would take as one.
      count += name == "Content-Length" ? 1 + std::count(v.begin(), v.end(), ',') : 1;
    }
    if (count > 1) return name;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace qorv::server::api::v1
