#include "qorv/core/stored_dates.hpp"

#include <cctype>
#include <chrono>
#include <string>

#include <fmt/format.h>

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
  throw ValueError("Invalid isoformat string: " + repr_prefix(text));
}

std::optional<std::string> date_range_problem(const DateTime& dt) {
  const auto outside = [](int year) { return year < kMinYear || year > kMaxYear; };
  const std::string range = fmt::format("({:04d}-01-01 to {}-12-31)", kMinYear, kMaxYear);
  if (outside(dt.year())) {
    return fmt::format("date {} is out of the range the format can hold {}", dt.isoformat(), range);
  }
  if (const DateTime utc = DateTime::from_utc(dt.utc()); outside(utc.year())) {
    return fmt::format("date {} is out of the range the format can hold {}: it is {} in UTC", dt.isoformat(), range,
                       utc.isoformat());
  }
  return std::nullopt;
}

std::optional<DateTime> days_after(const DateTime& d, std::int64_t days) {
  // Days from the first storable day to the day after the last: no step
  // longer than that lands inside the range from anywhere.
  constexpr std::int64_t kSpanDays = 3652059;
  if (days > kSpanDays || days < -kSpanDays) return std::nullopt;
  const DateTime moved{d.local + std::chrono::days(days), d.offset};
  if (date_range_problem(moved)) return std::nullopt;
  return moved;
}

namespace {

// `dt` as isoformat gives it, refused when no reader could read it back.
std::string checked_isoformat(const DateTime& dt, char sep) {
  if (auto problem = date_range_problem(dt)) throw ValueError(*problem);
  return dt.isoformat(sep);
}

// Whether the fraction of a second in `text` has a digit past the sixth
// that is not 0. The fraction follows the seconds, past the date's ten
// characters.
bool finer_than_microsecond(std::string_view text) {
  const std::size_t point = text.size() > 10 ? text.find_first_of(".,", 10) : std::string_view::npos;
  if (point == std::string_view::npos) return false;
  std::size_t end = point + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  const std::string_view past = end > point + 7 ? text.substr(point + 7, end - point - 7) : std::string_view();
  return past.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

std::string stored_date_text(const DateTime& dt) {
  std::string text = checked_isoformat(dt, 'T');
  if (!dt.has_offset()) text += 'Z';
  return text;
}

std::string description_date_text(const DateTime& dt) { return checked_isoformat(dt, ' '); }

namespace {

std::string finer_problem(const DateTime& dt) {
  return fmt::format(" is finer than a microsecond, the finest time a container stores: it would be read as {}",
                     dt.isoformat());
}

}  // namespace

std::optional<std::string> date_text_problem(std::string_view text, const DateTime& dt) {
  if (finer_than_microsecond(text)) return finer_problem(dt);
  if (auto problem = date_range_problem(dt)) return ": " + *problem;
  return std::nullopt;
}

void check_date_fraction(std::string_view text, const DateTime& dt, std::string_view what) {
  if (finer_than_microsecond(text)) throw ValueError(fmt::format("{} {}{}", what, repr_prefix(text), finer_problem(dt)));
}

void check_writable_date(std::string_view text, const DateTime& dt, std::string_view what) {
  if (auto problem = date_text_problem(text, dt)) throw ValueError(fmt::format("{} {}{}", what, repr_prefix(text), *problem));
}

DateTime writable_date(std::string_view text, std::string_view what) {
  const DateTime dt = from_isoformat(text);
  check_writable_date(text, dt, what);
  return dt;
}

}  // namespace qorv::core
