// Normalised-difference band indices (vegetation, water, moisture) and the
// enhanced vegetation index over decoded band planes. Pure functions: inputs
// broadcast together, the result is a new array of their element type, and a
// value that is not finite (a zero denominator, NaN or infinite inputs)
// comes out as NaN. Results are not clipped to [-1, 1].
#pragma once

#include "qorv/core/ndarray.hpp"

namespace qorv::analysis {

// Added to every denominator, after the band terms.
inline constexpr double kIndexEpsilon = 1e-8;

struct EviCoefficients {
  double g = 2.5;   // gain factor
  double c1 = 6.0;  // red coefficient
  double c2 = 7.5;  // blue coefficient
  double l = 1.0;   // canopy background adjustment
};

// (nir - red) / ((nir + red) + 1e-8)
template <typename T>
core::NdArray<T> compute_ndvi(const core::NdArray<T>& red, const core::NdArray<T>& nir);
// EVI = G * (NIR - RED) / (NIR + C1*RED - C2*BLUE + L), plus 1e-8 in the
// denominator.
template <typename T>
core::NdArray<T> compute_evi(const core::NdArray<T>& blue, const core::NdArray<T>& red, const core::NdArray<T>& nir,
                             const EviCoefficients& k = {});
// (green - nir) / ((green + nir) + 1e-8)
template <typename T>
core::NdArray<T> compute_ndwi(const core::NdArray<T>& green, const core::NdArray<T>& nir);
// (nir - swir) / ((nir + swir) + 1e-8)
template <typename T>
core::NdArray<T> compute_ndmi(const core::NdArray<T>& nir, const core::NdArray<T>& swir);

}  // namespace qorv::analysis
