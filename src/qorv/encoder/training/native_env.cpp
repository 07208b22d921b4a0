/*
 * Fetches environment text and turns it into integers, floats or normalised switch words; the
 * numeric defaults are text too and pass through the same strict parsers, so a malformed setting
 * or default raises at the call that reads it.
 */
#include "qorv/encoder/training/native_env.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::encoder::detail {

std::int64_t parse_int_text(std::string_view text) {
  if (auto v = core::parse_py_int(text)) return *v;
  throw core::ValueError("invalid literal for int() with base 10: " + core::repr_str(text));
}

double parse_float_text(std::string_view text) {
  if (auto v = core::parse_py_float(text)) return *v;
  throw core::ValueError("could not convert string to float: " + core::repr_str(text));
}

std::int64_t env_int_or(const char* name, std::string_view default_text) {
  return parse_int_text(core::env_text(name, default_text));
}

double env_float_or(const char* name, std::string_view default_text) {
  return parse_float_text(core::env_text(name, default_text));
}

std::string env_switch(const char* name, std::string_view default_text) {
  std::string text = core::env_text(name, default_text);
  // The unsigned char parameter matters: std::isspace is undefined for negative char values other
  // than EOF.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For all-blank text, first is the end and last the beginning; the comparison yields an empty
  // string instead of building one from a reversed range.
  std::string out = first < last ? std::string(first, last) : std::string();
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::int64_t cpu_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<std::int64_t>(n);
}

}  // namespace qorv::encoder::detail
