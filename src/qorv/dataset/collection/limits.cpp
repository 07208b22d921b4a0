// The collection's limits: the available-memory probe, the parser of memory
// and cache limits given as byte counts or texts with units, and the one
// way byte counts are shown to users.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/dataset/collection/limits.hpp"

namespace qorv::dataset {

namespace {

// Free physical pages times page size. sysconf reports failure as -1, so a result of zero or less
// from either call falls back to 4 GiB; both factors are widened first so that the product is
// computed in 64 bits.
std::int64_t system_available_memory() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 4 * _GIB;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page_size);
}

// The probe lives in a function-local static, so it is set on first use, and it is returned by
// reference so that _set_memory_probe can replace it in place.
MemoryProbe& memory_probe() {
  static MemoryProbe probe = &system_available_memory;
  return probe;
}

[[noreturn]] void not_positive() { throw core::ValueError("memory_limit must be positive"); }

// Suffixes are stored in lower case because they are compared with lowered text. "b" has to stay
// last: the others all end in it and would match it first.
struct Unit {
  const char* suffix;
  std::int64_t factor;
};

// Longest first, so "4kb" is four kilobytes and never "4k" bytes.
constexpr Unit kUnits[] = {{"kib", 1024},          {"mib", 1 << 20}, {"gib", std::int64_t{1} << 30},
                           {"kb", 1000},           {"mb", 1000000},  {"gb", 1000000000},
                           {"b", 1}};

// Trims, lowers and drops inner spaces before looking for a unit: " 4 KiB " becomes "4kib",
// matches "kib", and 4 * 1024 gives 4096. `shown` is the caller's spelling, kept for error
// messages.
std::int64_t parse_limit_text(const std::string& text, const std::string& shown) {
  std::string s = text;
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());

  // The first matching suffix decides, since its branch either returns or throws. Text without a
  // unit leaves the loop and goes to the integer parser.
  for (const auto& unit : kUnits) {
    const std::string_view suffix(unit.suffix);
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string number_text = s.substr(0, s.size() - suffix.size());
    const auto number = core::parse_py_float(number_text);
    if (!number) throw core::ValueError("could not convert string to float: " + core::repr_prefix(number_text));
    // NaN compares false here and passes on to its own check below.
    if (*number <= 0) not_positive();
    if (std::isnan(*number)) throw core::ValueError("cannot convert float NaN to integer");
    const double bytes = std::trunc(*number * static_cast<double>(unit.factor));
    if (std::isinf(bytes)) throw core::ValueError("cannot convert float infinity to integer");
    // The bound is 2^63, the first double past the int64 range, so it must be tested before the
    // cast.
    if (bytes >= 9.2233720368547758e18) throw core::ValueError("memory_limit is too large: " + shown);
    // A fraction of a byte would make a limit of nothing.
    if (bytes < 1) not_positive();
    return static_cast<std::int64_t>(bytes);
  }
  const auto whole = core::parse_py_int(s);
  if (!whole) throw core::ValueError("invalid memory_limit: " + shown);
  if (*whole <= 0) not_positive();
  return *whole;
}

}  // namespace

// The returned pointer is never null, because null is replaced before it is stored; handing it
// back restores the earlier probe.
MemoryProbe _set_memory_probe(MemoryProbe probe) {
  auto previous = memory_probe();
  memory_probe() = probe ? probe : &system_available_memory;
  return previous;
}

std::int64_t _available_memory_bytes() {
  try {
    const auto value = memory_probe()();
    return value > 0 ? value : 4 * _GIB;
  } catch (...) {
    return 4 * _GIB;
  }
}

std::int64_t _parse_memory_limit(const std::optional<MemoryLimit>& value) {
  // A quarter of the available memory, kept between 256 MiB and 8 GiB: 16 GiB available gives 4
  // GiB, 512 MiB gives 256 MiB, and 64 GiB gives 8 GiB.
  if (!value) return std::max<std::int64_t>(std::int64_t{1} << 28, std::min(_available_memory_bytes() / 4, 8 * _GIB));
  if (std::holds_alternative<bool>(*value)) {
    throw core::TypeError("memory_limit must be a byte count or a string such as '4 GiB'");
  }
  if (const auto* n = std::get_if<std::int64_t>(&*value)) {
    if (*n <= 0) not_positive();
    return *n;
  }
  // A double goes through its text form, so it meets the same checks as a string.
  if (const auto* x = std::get_if<double>(&*value)) {
    const auto text = core::float_repr(*x);
    return parse_limit_text(text, text);
  }
  const auto& text = std::get<std::string>(*value);
  return parse_limit_text(text, core::repr_str(text));
}

void _check_workers(std::int64_t workers) {
  if (workers <= 0) throw core::ValueError("workers must be positive");
  if (workers > MAX_COLLECTION_WORKERS) {
    throw core::ValueError(fmt::format("workers must be at most {}, got {}", MAX_COLLECTION_WORKERS, workers));
  }
}

std::string _format_bytes(std::int64_t value) { return core::format_bytes(value); }

}  // namespace qorv::dataset
