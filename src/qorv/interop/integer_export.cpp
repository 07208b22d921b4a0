// Integer exports: stored units, the census of an export's values and the
// nodata value its files declare.
#include "qorv/interop/integer_export.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::interop {

namespace {

// The smallest and largest value of a type, and the two as text.
struct TypeRange {
  double low = 0.0, high = 0.0;
  std::string text;
};

TypeRange type_range(ElementType type) {
  const auto of = [](auto v) {
    using U = decltype(v);
    constexpr U low = std::numeric_limits<U>::lowest(), high = std::numeric_limits<U>::max();
    return TypeRange{static_cast<double>(low), static_cast<double>(high), fmt::format("{} to {}", low, high)};
  };
  switch (type) {
    case ElementType::uint8: return of(std::uint8_t{});
    case ElementType::uint16: return of(std::uint16_t{});
    case ElementType::int16: return of(std::int16_t{});
    case ElementType::uint32: return of(std::uint32_t{});
    case ElementType::int32: return of(std::int32_t{});
    case ElementType::uint64: return of(std::uint64_t{});
    case ElementType::int64: return of(std::int64_t{});
    case ElementType::float32: return of(float{});
    case ElementType::float64: return of(double{});
  }
  return {};
}

// Calls f with a value of the integer type `type` names.
template <typename F>
decltype(auto) with_integer_type(ElementType type, F&& f) {
  switch (type) {
    case ElementType::uint8: return f(std::uint8_t{});
    case ElementType::uint16: return f(std::uint16_t{});
    case ElementType::int16: return f(std::int16_t{});
    case ElementType::uint32: return f(std::uint32_t{});
    case ElementType::int32: return f(std::int32_t{});
    case ElementType::uint64: return f(std::uint64_t{});
    case ElementType::int64: return f(std::int64_t{});
    case ElementType::float32:
    case ElementType::float64: break;
  }
  throw core::ValueError("not an integer type");
}

// A type of 16 bits or fewer has every value followed; a wider one the
// values of a window at each end, where a free fill is looked for.
template <typename U>
constexpr bool kEveryValue = sizeof(U) <= 2;
constexpr std::uint64_t kEndWindow = 65536;

template <typename U>
std::size_t slot_count() {
  if constexpr (kEveryValue<U>) {
    return std::size_t{1} << (8 * sizeof(U));
  } else {
    return 2 * kEndWindow;
  }
}

// The slot that follows value v: its distance from the type's lowest value,
// or, for a wide type, kEndWindow plus its distance from the highest.
// Unsigned arithmetic wraps, so the distances hold for signed types too.
template <typename U>
std::optional<std::size_t> slot_of(U v) {
  const std::uint64_t from_low =
      static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(std::numeric_limits<U>::lowest());
  if constexpr (kEveryValue<U>) {
    return static_cast<std::size_t>(from_low);
  } else {
    if (from_low < kEndWindow) return static_cast<std::size_t>(from_low);
    const std::uint64_t to_high =
        static_cast<std::uint64_t>(std::numeric_limits<U>::max()) - static_cast<std::uint64_t>(v);
    if (to_high < kEndWindow) return static_cast<std::size_t>(kEndWindow + to_high);
    return std::nullopt;
  }
}

// The value a slot follows.
template <typename U>
U value_of_slot(std::size_t slot) {
  const auto low = static_cast<std::uint64_t>(std::numeric_limits<U>::lowest());
  if (kEveryValue<U> || slot < kEndWindow) return static_cast<U>(low + slot);
  return static_cast<U>(static_cast<std::uint64_t>(std::numeric_limits<U>::max()) - (slot - kEndWindow));
}

// Whether a double holds v exactly (the nodata value travels as one), and
// that double.
template <typename U>
std::optional<double> exact_double(U v) {
  const double d = static_cast<double>(v);
  if constexpr (sizeof(U) == 8) {
    // int64's and uint64's highest values round up to 2^63 and 2^64, which
    // the types cannot hold.
    constexpr double past = std::is_signed_v<U> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (d >= past || static_cast<U>(d) != v) return std::nullopt;
  }
  return d;
}

// A number as the value of U it names, when it names one exactly.
template <typename U>
std::optional<U> as_value(double x) {
  if (!std::isfinite(x) || x != std::nearbyint(x)) return std::nullopt;
  if (x < static_cast<double>(std::numeric_limits<U>::lowest())) return std::nullopt;
  if constexpr (sizeof(U) == 8) {
    constexpr double past = std::is_signed_v<U> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (x >= past) return std::nullopt;
  } else {
    if (x > static_cast<double>(std::numeric_limits<U>::max())) return std::nullopt;
  }
  return static_cast<U>(x);
}

// The stored number of a physical value, rounded half to even as every
// integer export rounds it.
double stored_number(float v, double scale, double offset) {
  return std::nearbyint((static_cast<double>(v) - offset) / scale);
}

// Whether a stored number lies below or above what U holds.
template <typename U>
bool below_type(double q) {
  return q < static_cast<double>(std::numeric_limits<U>::lowest());
}
template <typename U>
bool above_type(double q) {
  const double high = static_cast<double>(std::numeric_limits<U>::max());
  // A 64-bit type's highest value is no double: the double above it is past.
  return sizeof(U) == 8 ? q >= high : q > high;
}

// A stored number as U, saturated at the type's ends.
template <typename U>
U saturated(double q) {
  if (below_type<U>(q)) return std::numeric_limits<U>::lowest();
  if (above_type<U>(q)) return std::numeric_limits<U>::max();
  return static_cast<U>(q);
}

// The value a valid cell on the nodata value is written as.
template <typename U>
U beside(U nodata) {
  return nodata == std::numeric_limits<U>::max() ? static_cast<U>(nodata - 1) : static_cast<U>(nodata + 1);
}

std::string number_text(double x) {
  return std::isfinite(x) && std::fabs(x) < 1e16 ? fmt::format("{:.0f}", x + 0.0) : core::float_text(x);
}

}  // namespace

void check_integer_export(ElementType type, const std::optional<StoredUnits>& units, const std::string& type_name,
                          std::int64_t n_bands) {
  const std::string head = "cannot write " + type_name + ": ";
  if (!is_integer_type(type)) throw core::ValueError(type_name + " is not an integer type");
  if (!units || units->source_dtype.empty()) {
    throw core::ValueError(head + "the container records no source element type and data scale, so its values "
                                  "cannot be put back into whole stored units; write float32 instead");
  }
  std::optional<ElementType> source;
  try {
    source = parse_element_type(units->source_dtype);
  } catch (const core::TypeError&) {
    throw core::ValueError(head + "the container's source element type " + core::repr_str(units->source_dtype) +
                           " is unknown; write float32 instead");
  }
  if (!is_integer_type(*source)) {
    throw core::ValueError(head + "the source held " + units->source_dtype +
                           " values, which whole numbers would round away; write float32 instead");
  }
  const TypeRange target = type_range(type), held = type_range(*source);
  if (held.low < target.low || held.high > target.high) {
    throw core::ValueError(fmt::format("{}the source held {} values ({}), which {} ({}) cannot hold; write {} or "
                                       "float32 instead",
                                       head, units->source_dtype, held.text, type_name, target.text,
                                       units->source_dtype));
  }
  if (static_cast<std::int64_t>(units->scale.size()) != n_bands ||
      static_cast<std::int64_t>(units->offset.size()) != n_bands) {
    throw core::ValueError(head + "the container's data scale does not cover the frame's " + std::to_string(n_bands) +
                           " bands; write float32 instead");
  }
  for (double s : units->scale) {
    if (!std::isfinite(s) || s == 0.0) {
      throw core::ValueError(head + "the container's data scale " + core::float_repr(s) +
                             " cannot be undone; write float32 instead");
    }
  }
}

IntegerCensus::IntegerCensus(ElementType type, const std::optional<StoredUnits>& units, std::string type_name,
                             std::int64_t n_bands)
    : type_(type), type_name_(std::move(type_name)) {
  check_integer_export(type, units, type_name_, n_bands);
  units_ = *units;
  slots_.assign(with_integer_type(type, [](auto tag) { return slot_count<decltype(tag)>(); }), 0);
  bands_.resize(static_cast<std::size_t>(n_bands));
}

void IntegerCensus::add(const core::NdArray<float>& frame) {
  const std::int64_t h = frame.shape(0), w = frame.ndim() > 1 ? frame.shape(1) : 1;
  const std::int64_t c = frame.ndim() > 2 ? frame.shape(2) : 1;
  if (c != static_cast<std::int64_t>(bands_.size())) {
    throw core::ValueError(fmt::format("a frame of {} bands in an export of {}", c, bands_.size()));
  }
  with_integer_type(type_, [&](auto tag) {
    using U = decltype(tag);
    const std::optional<U> fill = units_.fill ? as_value<U>(*units_.fill) : std::nullopt;
    const float* in = frame.data();
    for (std::int64_t b = 0; b < c; ++b) {
      BandCount& band = bands_[static_cast<std::size_t>(b)];
      const double scale = units_.scale[static_cast<std::size_t>(b)];
      const double offset = units_.offset[static_cast<std::size_t>(b)];
      for (std::int64_t p = 0; p < h * w; ++p) {
        const float v = in[p * c + b];
        if (std::isnan(v)) {
          ++missing_;
          continue;
        }
        ++band.valid;
        const double q = stored_number(v, scale, offset);
        if (below_type<U>(q) || above_type<U>(q)) {
          band.past_low = band.past == 0 ? q : std::min(band.past_low, q);
          band.past_high = band.past == 0 ? q : std::max(band.past_high, q);
          ++band.past;
        }
        const U stored = saturated<U>(q);
        if (const auto slot = slot_of(stored)) ++slots_[*slot];
        if (fill && stored == *fill) ++at_fill_;
      }
    }
  });
}

std::optional<std::int64_t> IntegerCensus::cells_at(double value) const {
  return with_integer_type(type_, [&](auto tag) -> std::optional<std::int64_t> {
    using U = decltype(tag);
    const auto v = as_value<U>(value);
    if (!v) return std::nullopt;
    if (const auto slot = slot_of(*v)) return slots_[*slot];
    if (units_.fill && as_value<U>(*units_.fill) == v) return at_fill_;
    return std::nullopt;
  });
}

namespace {

// The values a fill may take, in the order the rule prefers them: the
// source's fill, the far end, the other end, then inward from the far end
// and from the other end. Stops at the first for which `take` is true.
void for_each_fill(const IntegerCensus& census, const std::function<bool(double)>& take) {
  with_integer_type(census.type(), [&](auto tag) {
    using U = decltype(tag);
    if (census.units().fill) {
      if (const auto fill = as_value<U>(*census.units().fill)) {
        if (const auto d = exact_double(*fill); d && take(*d)) return;
      }
    }
    // Slots from the lowest value up (or the low window), and from the
    // highest value down (the high window of a wide type).
    const std::size_t n = slot_count<U>();
    std::vector<std::size_t> low_up, high_down;
    if constexpr (kEveryValue<U>) {
      for (std::size_t s = 0; s < n; ++s) low_up.push_back(s);
      for (std::size_t s = n; s-- > 0;) high_down.push_back(s);
    } else {
      for (std::size_t s = 0; s < kEndWindow; ++s) low_up.push_back(s);
      for (std::size_t s = kEndWindow; s < n; ++s) high_down.push_back(s);
    }
    const bool far_is_low = std::is_signed_v<U>;
    const std::vector<std::size_t>& far = far_is_low ? low_up : high_down;
    const std::vector<std::size_t>& other = far_is_low ? high_down : low_up;
    const auto offer = [&](std::size_t slot) {
      const auto d = exact_double(value_of_slot<U>(slot));
      return d && take(*d);
    };
    if (offer(far.front()) || offer(other.front())) return;
    for (std::size_t s : far)
      if (offer(s)) return;
    for (std::size_t s : other)
      if (offer(s)) return;
  });
}

std::string past_line(const IntegerCensus& census) {
  std::int64_t total = 0;
  std::vector<std::string> parts;
  for (std::size_t b = 0; b < census.bands().size(); ++b) {
    const IntegerCensus::BandCount& band = census.bands()[b];
    if (band.past == 0) continue;
    total += band.past;
    parts.push_back(fmt::format("band {}: {} of {} (stored numbers {} to {})", b + 1, core::group_thousands(band.past),
                                core::group_thousands(band.valid), number_text(band.past_low),
                                number_text(band.past_high)));
  }
  if (total == 0) return "";
  return fmt::format("Warning: {} valid {} past {}'s range ({}) in the source's stored units and {} written as its "
                     "nearest end (write float32 to keep them): {}",
                     core::group_thousands(total), total == 1 ? "value lies" : "values lie", census.type_name(),
                     type_range(census.type()).text, total == 1 ? "is" : "are", fmt::join(parts, "; "));
}

}  // namespace

IntegerFill integer_export_fill(const IntegerCensus& census) {
  IntegerFill out;
  if (std::string line = past_line(census); !line.empty()) out.lines.push_back(std::move(line));
  if (census.missing() == 0 && !census.units().fill) return out;
  std::optional<double> first;
  for_each_fill(census, [&](double value) {
    if (!first) first = value;
    if (census.cells_at(value).value_or(1) != 0) return false;
    out.nodata = value;
    return true;
  });
  if (out.nodata || census.missing() == 0 || !first) return out;
  // No value is free: the missing cells are told apart at the cost of the
  // valid ones on the fill, and the line says how many.
  out.nodata = first;
  out.moved = census.cells_at(*first).value_or(0);
  const double moved_to = with_integer_type(census.type(), [&](auto tag) {
    using U = decltype(tag);
    return static_cast<double>(beside(static_cast<U>(*first)));
  });
  const std::string every =
      with_integer_type(census.type(), [](auto tag) { return kEveryValue<decltype(tag)>; })
          ? fmt::format("every value of {} ({})", census.type_name(), type_range(census.type()).text)
          : fmt::format("every value of {} within 65,536 of its ends", census.type_name());
  out.lines.push_back(fmt::format("Warning: {} holds data in this export, so its {} missing {} written as {}, and the "
                                  "{} valid {} of that value as {}",
                                  every, core::group_thousands(census.missing()),
                                  census.missing() == 1 ? "cell is" : "cells are", number_text(*first),
                                  core::group_thousands(out.moved), out.moved == 1 ? "cell" : "cells",
                                  number_text(moved_to)));
  return out;
}

namespace {

template <typename U>
void stored_planes(const core::NdArray<float>& frame, const StoredUnits& units, std::uint8_t* out,
                   const std::optional<double>& nodata) {
  const std::optional<U> fill = nodata ? std::optional<U>(static_cast<U>(*nodata)) : std::nullopt;
  const U moved_to = fill ? beside(*fill) : U{};
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  const float* in = frame.data();
  U* planes = reinterpret_cast<U*>(out);
  for (std::int64_t b = 0; b < c; ++b) {
    U* plane = planes + b * h * w;
    const double scale = units.scale[static_cast<std::size_t>(b)], offset = units.offset[static_cast<std::size_t>(b)];
    for (std::int64_t p = 0; p < h * w; ++p) {
      const float v = in[p * c + b];
      if (std::isnan(v)) {
        if (!fill) {
          throw core::RuntimeError("a frame holds missing cells, but the export found none when it chose its nodata "
                                   "value: the frame did not decode as it did then");
        }
        plane[p] = *fill;
        continue;
      }
      const U stored = saturated<U>(stored_number(v, scale, offset));
      plane[p] = fill && stored == *fill ? moved_to : stored;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> stored_band_planes(const core::NdArray<float>& frame, ElementType type,
                                             const std::optional<StoredUnits>& units, const std::string& type_name,
                                             const IntegerFill& fill) {
  if (frame.ndim() != 3) throw core::ValueError("a frame must have (rows, columns, bands)");
  check_integer_export(type, units, type_name, frame.shape(2));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame.size()) * element_size(type));
  with_integer_type(type, [&](auto tag) { stored_planes<decltype(tag)>(frame, *units, out.data(), fill.nodata); });
  return out;
}

void tell_integer_fill(const IntegerFill& fill) {
  for (const std::string& line : fill.lines) std::cout << line << "\n";
  std::cout << std::flush;
}

}  // namespace qorv::interop
