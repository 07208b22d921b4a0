// Affine transform: conversions between the stored, list and GDAL forms,
// pixel-to-world mapping and sub-window transforms.
#include "qorv/format/affine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::format {
namespace {

constexpr std::array<const char*, 6> kKeys = {"a", "b", "c", "d", "e", "f"};

// Unpacking six values out of a sequence, with the messages of tuple
// unpacking: too few reports the count found, too many stops at the seventh.
void check_count(std::size_t count) {
  if (count < 6) {
    throw core::ValueError(fmt::format("need more than {} value{} to unpack", count,
                                       count == 1 ? "" : "s"));
  }
  if (count > 6) throw core::ValueError("too many values to unpack (expected 6)");
}

// Converts the values a sequence yields, in order, up to the seventh (which
// is converted before the count is refused, as drawing it would do).
std::array<double, 6> draw_six(const core::Json& seq) {
  const core::Json items = core::list_copy(seq);
  std::array<double, 6> out{};
  const std::size_t drawn = std::min<std::size_t>(items.size(), 7);
  for (std::size_t i = 0; i < drawn; ++i) {
    const double v = core::to_float(items[i]);
    if (i < 6) out[i] = v;
  }
  check_count(items.size());
  return out;
}

std::array<double, 6> take_six(std::span<const double> values) {
  check_count(values.size());
  std::array<double, 6> out{};
  std::copy_n(values.begin(), 6, out.begin());
  return out;
}

Affine from_coefficients(const std::array<double, 6>& v) {
  return Affine(v[0], v[1], v[2], v[3], v[4], v[5]);
}

Affine from_gdal_order(const std::array<double, 6>& g) {
  return Affine(g[1], g[2], g[0], g[4], g[5], g[3]);
}

// Length of a text in characters (code points), as the coercion counts it.
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

Affine Affine::from_object(const core::Json& obj) {
  core::require_object(obj, "affine");
  std::array<double, 6> v{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) v[i] = core::to_float(core::require(obj, kKeys[i]));
  return from_coefficients(v);
}

Affine Affine::from_iterable(const core::Json& it) { return from_coefficients(draw_six(it)); }
Affine Affine::from_iterable(std::span<const double> values) {
  return from_coefficients(take_six(values));
}
Affine Affine::from_gdal(const core::Json& gt) { return from_gdal_order(draw_six(gt)); }
Affine Affine::from_gdal(std::span<const double> gt) { return from_gdal_order(take_six(gt)); }

core::Json Affine::to_object() const {
  core::Json obj = core::Json::object();
  const auto v = to_list();
  for (std::size_t i = 0; i < kKeys.size(); ++i) obj[kKeys[i]] = v[i];
  return obj;
}

std::pair<double, double> Affine::map_pixel_to_world(double col, double row) const {
  const double x = (a_ * col + b_ * row) + c_;
  const double y = (d_ * col + e_ * row) + f_;
  return {x, y};
}

Affine Affine::translate_pixel(double col_off, double row_off) const {
  // Constant term first: the grouping differs from map_pixel_to_world on
  // purpose, so results may differ from it in the last bit.
  const double c = (c_ + a_ * col_off) + b_ * row_off;
  const double f = (f_ + d_ * col_off) + e_ * row_off;
  return Affine(a_, b_, c, d_, e_, f);
}

std::string Affine::repr() const {
  return fmt::format("Affine(a={}, b={}, c={}, d={}, e={}, f={})", core::float_repr(a_),
                     core::float_repr(b_), core::float_repr(c_), core::float_repr(d_),
                     core::float_repr(e_), core::float_repr(f_));
}

Affine coerce_affine(const core::Json& obj) {
  if (obj.is_null()) throw core::ValueError("affine is None");
  if (obj.is_object()) return Affine::from_object(obj);
  if ((obj.is_array() && obj.size() == 6) ||
      (obj.is_string() && char_count(obj.get_ref<const std::string&>()) == 6)) {
    return Affine::from_iterable(obj);
  }
  throw core::TypeError("cannot coerce " + core::py_type_name(obj) + " to Affine");
}

Affine coerce_affine(std::span<const double> values) {
  if (values.size() != 6) throw core::TypeError("cannot coerce list to Affine");
  return Affine::from_iterable(values);
}

}  // namespace qorv::format

std::size_t std::hash<qorv::format::Affine>::operator()(
    const qorv::format::Affine& t) const noexcept {
  std::size_t h = 0;
  for (double v : t.to_list()) {
    h ^= std::hash<double>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
