// Reading the PYQORV_NATIVE_* settings: text with a built-in default, read
// again at every call, parsed like Python's int()/float(); text that does not
// parse is a ValueError with the conversion's own wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::encoder::detail {

std::int64_t parse_int_text(std::string_view text);   // ValueError when not an integer
double parse_float_text(std::string_view text);       // ValueError when not a number
std::int64_t env_int_or(const char* name, std::string_view default_text);
double env_float_or(const char* name, std::string_view default_text);
// Trimmed, lower-cased text of a switch-like variable.
std::string env_switch(const char* name, std::string_view default_text);
// Logical processors; 1 when the system reports none.
std::int64_t cpu_count();

}  // namespace qorv::encoder::detail
