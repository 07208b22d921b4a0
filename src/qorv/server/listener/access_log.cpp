/*
 * Builds log text from caller-chosen bytes: access_line passes method and path through log_safe,
 * which escapes them byte by byte, while answer_kind only formats a status.
 */
#include "qorv/server/listener/access_log.hpp"

#include <fmt/format.h>

namespace qorv::server::listener {

std::string log_safe(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(text.size(), limit);
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed; byte 0xE9 would then be formatted as a negative number.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The limit counts input bytes, so escaping can make the result up to four times longer.
  if (text.size() > limit) out += "...";
  return out;
}

std::string access_line(std::string_view method, std::string_view path, int status, double milliseconds) {
  return fmt::format("{} {} {} {:.1f}ms", method.empty() ? "-" : log_safe(method, 32),
                     path.empty() ? "-" : log_safe(path), status, milliseconds);
}

std::string answer_kind(int status) { return fmt::format("with status {}", status); }

}  // namespace qorv::server::listener
