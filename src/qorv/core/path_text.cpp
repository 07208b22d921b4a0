// Paths taken from text: refused with a NUL in them, never cut.
#include "qorv/core/path_text.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

const std::string& path_text(const std::string& text, std::string_view setting) {
  if (holds_nul(text)) {
    throw ValueError(fmt::format("{} must be a path without a NUL character, got {}", setting, repr_prefix(text, 200)));
  }
  return text;
}

void check_no_nul(const std::filesystem::path& path) {
  if (holds_nul(path.native())) {
    throw ValueError(fmt::format("{} is no path: it holds a NUL character", repr_prefix(path.native(), 200)));
  }
}

}  // namespace qorv::core
