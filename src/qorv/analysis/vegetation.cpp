// Band indices. Every step runs in the bands' element type (float32 bands:
// float32 arithmetic, constants rounded to float32), in the written grouping,
// so results match the reference arithmetic bit for bit.
#include "qorv/analysis/vegetation.hpp"

#include <cmath>
#include <limits>

#include "qorv/analysis/broadcast.hpp"

namespace qorv::analysis {

namespace {

// The test comes after the division, so callers need no check of the denominator: 0/0 gives NaN,
// 1/0 gives infinity, and both leave here as quiet NaN.
template <typename T>
T finite_or_nan(T q) {
  return std::isfinite(q) ? q : std::numeric_limits<T>::quiet_NaN();
}

// a - b over (a + b) + eps.
template <typename T>
core::NdArray<T> normalized_difference(const core::NdArray<T>& a, const core::NdArray<T>& b) {
  // Two zero bands give 0 / 1e-8 = 0 rather than NaN. In float32 the constant vanishes in sums of
  // ordinary size (0.5 + 1e-8 is still 0.5), so it matters only near a zero sum.
  const T eps = static_cast<T>(kIndexEpsilon);
  return detail::broadcast_map<T, 2>({&a, &b}, [eps](T x, T y) {
    const T num = x - y;
    const T den = (x + y) + eps;
    return finite_or_nan<T>(num / den);
  });
}

}  // namespace

template <typename T>
core::NdArray<T> compute_ndvi(const core::NdArray<T>& red, const core::NdArray<T>& nir) {
  // The argument order sets the sign: red 0.1 and nir 0.5 give 0.4 / 0.6, about 0.667.
  return normalized_difference(nir, red);
}

template <typename T>
core::NdArray<T> compute_evi(const core::NdArray<T>& blue, const core::NdArray<T>& red, const core::NdArray<T>& nir,
                             const EviCoefficients& k) {
  // Narrowed before the lambda captures them, since one double left in the expression would
  // promote float bands to double and change the last bits.
  const T g = static_cast<T>(k.g), c1 = static_cast<T>(k.c1), c2 = static_cast<T>(k.c2), l = static_cast<T>(k.l);
  const T eps = static_cast<T>(kIndexEpsilon);
  return detail::broadcast_map<T, 3>({&blue, &red, &nir}, [=](T b, T r, T n) {
    const T num = g * (n - r);
    // With the default coefficients, blue 0.05, red 0.1 and nir 0.5 give 1.0 / (0.5 + 0.6 - 0.375
    // + 1), about 0.58. The blue term is subtracted, so a bright blue band can bring the
    // denominator to zero or below.
    const T den = (((n + c1 * r) - c2 * b) + l) + eps;
    return finite_or_nan<T>(num / den);
  });
}

template <typename T>
core::NdArray<T> compute_ndwi(const core::NdArray<T>& green, const core::NdArray<T>& nir) {
  // Here nir is the band subtracted: green 0.3 and nir 0.1 give 0.2 / 0.4 = 0.5.
  return normalized_difference(green, nir);
}

template <typename T>
core::NdArray<T> compute_ndmi(const core::NdArray<T>& nir, const core::NdArray<T>& swir) {
  return normalized_difference(nir, swir);
}

// The template bodies are visible only in this source file, so other translation units link
// against the instantiations made here; a further element type needs its own line below.
#define QORV_INSTANTIATE(T)                                                                                    \
  template core::NdArray<T> compute_ndvi<T>(const core::NdArray<T>&, const core::NdArray<T>&);               \
  template core::NdArray<T> compute_evi<T>(const core::NdArray<T>&, const core::NdArray<T>&,                 \
                                           const core::NdArray<T>&, const EviCoefficients&);                 \
  template core::NdArray<T> compute_ndwi<T>(const core::NdArray<T>&, const core::NdArray<T>&);               \
  template core::NdArray<T> compute_ndmi<T>(const core::NdArray<T>&, const core::NdArray<T>&);
QORV_INSTANTIATE(float)
QORV_INSTANTIATE(double)
#undef QORV_INSTANTIATE

}  // namespace qorv::analysis
