// The one rule for a declared no-data value: a band value equal to it is a
// missing value of that band, exactly as NaN is. Every reader of source
// values (the in-memory folder loaders, the Zarr cube, the windowed sources
// and the chunk reader of the tiled encoder) asks this rule, so a value is
// missing or data the same way on every path.
//
// Values compare by equivalence at the element type the source stores, not
// by the bits of numbers of different widths: a float32 file declaring
// 1e20 holds float32(1e20), which is not the double 1e20, so the declared
// number is first taken to the stored type. Integer and float64 values
// compare exactly. A NaN declaration matches nothing (NaN is missing
// already).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorv::encoder {

class NodataValue {
 public:
  // Nothing declared: no value matches.
  NodataValue() = default;
  // `dtype` names the stored element type ("uint16", "float32", ...).
  NodataValue(std::optional<double> declared, std::string_view dtype);

  // Whether any value can match.
  bool declared() const { return active_; }

  // A stored value read at full precision.
  bool matches(double stored) const { return active_ && stored == at_type_; }
  // A stored value carried as float32 (the windowed reads): the declared
  // number at the stored type, then at float32, the precision left.
  bool matches(float stored) const { return active_ && stored == at_float_; }

  // Sets every matching value to NaN; returns how many there were.
  template <typename T>
  std::int64_t mark_missing(std::span<T> values) const {
    if (!active_) return 0;
    std::int64_t n = 0;
    for (T& v : values) {
      if (matches(v)) {
        v = std::numeric_limits<T>::quiet_NaN();
        ++n;
      }
    }
    return n;
  }

 private:
  bool active_ = false;
  double at_type_ = 0.0;
  float at_float_ = 0.0f;
};

// A pixel one of whose bands is missing is masked whole, so the other
// bands' valid values there go with it; the one line a run says that in:
// "91 valid values masked with their pixel (another band holds its no-data
// value there)"; `why` says what masks the pixel when it is not a no-data
// value ("another band has no log(1 + x) there").
std::string masked_with_pixel_line(std::int64_t count,
                                   std::string_view why = "another band holds its no-data value there");

}  // namespace qorv::encoder
