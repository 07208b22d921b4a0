// Environment variables, read as text with a default and parsed with
// Python's int()/float() rules (surrounding blanks, sign, underscores).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::core {

// The variable's text, or nullopt when unset.
std::optional<std::string> env_text(const char* name);
// The variable's text, or `fallback` when unset.
std::string env_text(const char* name, std::string_view fallback);
// int(value): nullopt when unset or not an integer text.
std::optional<std::int64_t> env_int(const char* name);
// float(value): nullopt when unset or not a number text.
std::optional<double> env_float(const char* name);
// Unset or unparsable gives `fallback`.
std::int64_t env_int(const char* name, std::int64_t fallback);
double env_float(const char* name, double fallback);
// Sets or (when value is nullopt) removes a variable of this process.
void set_env(const char* name, const std::optional<std::string>& value);

// Restores a variable on scope exit; for tests.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qorv::core
