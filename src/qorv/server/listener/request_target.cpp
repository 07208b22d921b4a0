/*
 * Splits a request target at its first "?" and decodes each piece only after splitting, so an
 * encoded "&" or "=" stays inside its name or value.
 */
#include "qorv/server/listener/request_target.hpp"

namespace qorv::server::listener {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text: a trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%2541"
        // becomes "%41", not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

bool split_target(std::string_view target, RequestTarget& out) {
  if (target.empty() || target[0] != '/') return false;
  const auto mark = target.find('?');
  out.path = decode(target.substr(0, mark), false);
  out.query.clear();
  if (mark == std::string_view::npos) return true;
  std::string_view rest = target.substr(mark + 1);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
    // value. Repeated names are all kept.
    out.query.emplace_back(decode(piece.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string{} : decode(piece.substr(eq + 1), true));
  }
  return true;
}

}  // namespace qorv::server::listener
