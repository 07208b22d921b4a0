// JSON helpers shared by the document records (see record_json.hpp).
#include "qorv/format/record_json.hpp"

#include <fmt/format.h>

#include <string>

#include "qorv/core/errors.hpp"

namespace qorv::format::detail {

// Hands back a copy, so the result does not depend on `d` staying alive.
std::optional<core::Json> optional_member(const core::Json& d, std::string_view key) {
  const core::Json* v = core::find(d, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

// The result refers into `d` or to `fallback` itself, so whichever it is must outlive the use of
// it.
const core::Json& list_member(const core::Json& d, std::string_view key, const core::Json& fallback) {
  const core::Json* v = core::find(d, key);
  // Only an absent key takes the fallback; an explicit null goes on to the TypeError, unlike in
  // optional_member.
  if (v == nullptr) return fallback;
  if (!v->is_array()) {
    throw core::TypeError(std::string(key) + " must be a list, got " + core::py_type_name(*v));
  }
  return *v;
}

std::vector<std::int64_t> int_list(const core::Json& v, std::string_view what) {
  // The documents only ever hold arrays here, so texts and objects are
  // refused rather than iterated.
  if (!v.is_array()) {
    throw core::TypeError(std::string(what) + " must be a list, got " + core::py_type_name(v));
  }
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      out.push_back(core::to_int(v[i]));
    } catch (const core::Error& e) {
      // For `what` "shape" and a bad third item, the message starts with "shape[2]: ".
      e.raise_with(fmt::format("{}[{}]: {}", what, i, e.message()));
    }
  }
  return out;
}

core::Json int_array(const std::vector<std::int64_t>& v) {
  core::Json out = core::Json::array();
  for (std::int64_t x : v) out.push_back(x);
  return out;
}

bool json_equal(const core::Json& x, const core::Json& y) {
  if (x.is_object() && y.is_object()) {
    // With equal sizes, finding each key of x in y leaves no room for an extra member in y, so one
    // pass is enough. Recursing on the values ignores member order at every depth.
    if (x.size() != y.size()) return false;
    for (auto it = x.begin(); it != x.end(); ++it) {
      auto other = y.find(it.key());
      if (other == y.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (x.is_array() && y.is_array()) {
    if (x.size() != y.size()) return false;
    // Items are compared by position, so [1, 2] and [2, 1] differ.
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_equal(x[i], y[i])) return false;
    }
    return true;
  }
  // Scalars: the JSON type already compares integers and reals by value.
  return x == y;
}

bool json_equal(const std::optional<core::Json>& x, const std::optional<core::Json>& y) {
  if (x.has_value() != y.has_value()) return false;
  // Both are filled or both empty by now, so testing x alone guards both dereferences.
  return !x || json_equal(*x, *y);
}

}  // namespace qorv::format::detail
