/*
 * Reads environment variables as text or numbers, with the numeric readers built on env_text, and
 * lets a scope change one and put it back.
 */
#include "qorv/core/env.hpp"

#include <cstdlib>

#include "qorv/core/json.hpp"

namespace qorv::core {

std::optional<std::string> env_text(const char* name) {
  // Copied at once, since a later setenv may invalidate the pointer. A variable set to nothing
  // yields an empty string, not nullopt, so it does not trigger the text fallback.
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::string env_text(const char* name, std::string_view fallback) {
  auto v = env_text(name);
  return v ? *v : std::string(fallback);
}

std::optional<std::int64_t> env_int(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  try {
    return parse_py_int(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> env_float(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return parse_py_float(*v);
}

std::int64_t env_int(const char* name, std::int64_t fallback) { return env_int(name).value_or(fallback); }
double env_float(const char* name, double fallback) { return env_float(name).value_or(fallback); }

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The old value is read in the initialiser list, before the body overwrites it. When the variable
// was unset, old_ is nullopt and the destructor removes it again.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(env_text(name)) {
  set_env(name, value);
}
ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), old_); }

}  // namespace qorv::core
