// The pixel-to-world transform of a raster grid: x = a*col + b*row + c and
// y = d*col + e*row + f. Documents store it as the object {"a": .., "f": ..}
// so no reader has to guess between coefficient order (a..f) and GDAL's
// geotransform order (c, a, b, f, d, e).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::format {

// Immutable: the coefficients are read through accessors and every derived
// transform is a new value.
class Affine {
 public:
  constexpr Affine(double a, double b, double c, double d, double e, double f)
      : a_(a), b_(b), c_(c), d_(d), e_(e), f_(f) {}

  constexpr double a() const { return a_; }
  constexpr double b() const { return b_; }
  constexpr double c() const { return c_; }
  constexpr double d() const { return d_; }
  constexpr double e() const { return e_; }
  constexpr double f() const { return f_; }

  // Members "a".."f" (others ignored), each a number or numeric text. The
  // first missing key raises KeyError naming it.
  static Affine from_object(const core::Json& obj);
  // Six values in coefficient order. A JSON array or text (its characters);
  // fewer values: ValueError "need more than N values to unpack", more:
  // "too many values to unpack (expected 6)".
  static Affine from_iterable(const core::Json& it);
  static Affine from_iterable(std::span<const double> values);
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, double>
  static Affine from_iterable(const R& values) {
    return from_iterable(std::span<const double>(std::ranges::data(values), std::ranges::size(values)));
  }
  static Affine from_iterable(std::initializer_list<double> values) {
    return from_iterable(std::span<const double>(values.begin(), values.size()));
  }
  // Six values in GDAL geotransform order (c, a, b, f, d, e); same errors.
  static Affine from_gdal(const core::Json& gt);
  static Affine from_gdal(std::span<const double> gt);
  template <std::ranges::contiguous_range R>
    requires std::same_as<std::ranges::range_value_t<R>, double>
  static Affine from_gdal(const R& gt) {
    return from_gdal(std::span<const double>(std::ranges::data(gt), std::ranges::size(gt)));
  }
  static Affine from_gdal(std::initializer_list<double> gt) {
    return from_gdal(std::span<const double>(gt.begin(), gt.size()));
  }

  // {"a": a, ..., "f": f}, always reals.
  core::Json to_object() const;
  // a, b, c, d, e, f.
  std::array<double, 6> to_list() const { return {a_, b_, c_, d_, e_, f_}; }
  // c, a, b, f, d, e: what GDALDataset::SetGeoTransform takes.
  std::array<double, 6> to_gdal() const { return {c_, a_, b_, f_, d_, e_}; }

  // World position of a (fractional) pixel position.
  std::pair<double, double> map_pixel_to_world(double col, double row) const;
  // The transform of the sub-window whose pixel (0, 0) is pixel
  // (col_off, row_off) of this grid.
  Affine translate_pixel(double col_off, double row_off) const;

  // "Affine(a=2.0, b=0.0, c=100.0, d=0.0, e=-2.0, f=50.0)".
  std::string repr() const;

  friend bool operator==(const Affine&, const Affine&) = default;

 private:
  double a_, b_, c_, d_, e_, f_;
};

// Any accepted form of a geotransform as an Affine: null is ValueError
// "affine is None"; an object is read by key; an array (or a text) of length
// six in coefficient order; anything else TypeError
// "cannot coerce <type> to Affine".
Affine coerce_affine(const core::Json& obj);
inline const Affine& coerce_affine(const Affine& obj) { return obj; }
// Six values in coefficient order; any other count is the TypeError above.
Affine coerce_affine(std::span<const double> values);
inline Affine coerce_affine(const std::vector<double>& values) {
  return coerce_affine(std::span<const double>(values));
}
inline Affine coerce_affine(const std::array<double, 6>& values) {
  return coerce_affine(std::span<const double>(values));
}

}  // namespace qorv::format

template <>
struct std::hash<qorv::format::Affine> {
  std::size_t operator()(const qorv::format::Affine& t) const noexcept;
};
