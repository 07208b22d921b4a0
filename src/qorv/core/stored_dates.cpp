#include "qorv/core/stored_dates.hpp"

#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

std::optional<DateTime> parse_stored_date(std::string_view text) {
  std::string s(text);
  for (std::size_t p = s.find('Z'); p != std::string::npos; p = s.find('Z', p)) s.replace(p, 1, "+00:00");
  if (s.find('T') == std::string::npos) {
    if (const std::size_t blank = s.find(' '); blank != std::string::npos) s[blank] = 'T';
  }
  // The offset sign comes after the date's own hyphens (at 4 and 7 in
  // "YYYY-MM-DD"; none in "YYYYMMDD").
  const std::size_t sign = s.size() > 8 ? s.find_first_of("+-", 8) : std::string::npos;
  if (sign != std::string::npos) {
    std::size_t cut = sign;
    while (cut > 0 && s[cut - 1] == ' ') --cut;
    s.erase(cut, sign - cut);
    const std::size_t head = cut > 0 && (s[cut - 1] == 'T' || s[cut - 1] == 't') ? cut - 1 : cut;
    if (head == 8 || head == 10) s.replace(head, cut - head, "T00:00");
  }
  return parse_isoformat(s);
}

DateTime from_stored_date(std::string_view text) {
  if (auto dt = parse_stored_date(text)) return *dt;
  throw ValueError("Invalid isoformat string: " + repr_str(text));
}

}  // namespace qorv::core
