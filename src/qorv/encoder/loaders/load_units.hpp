// The [0, 1] units a load puts physical values into by a valid range
// [lo, hi]: u = (v - lo) / ((hi - lo) + 1e-6), with the lower end and the
// denominator held in float32 and each step rounded to float32. The load,
// the ranges preparation reports and the recovery of training targets all
// use this one arithmetic, so the targets are the values as loaded.
#pragma once

#include "qorv/encoder/loaders/meta_info.hpp"

namespace qorv::encoder {

struct LoadUnits {
  float lo = 0.0f;
  float span = 1.0f;  // float32 of (hi - lo) + 1e-6, the epsilon in physical units

  static LoadUnits of(const ValueRange& range) {
    return {static_cast<float>(range.first), static_cast<float>((range.second - range.first) + 1e-6)};
  }
  // The load's two float32 roundings.
  float normalised(float v) const { return (v - lo) / span; }
  // A value in load units back in physical units, in double.
  double physical(double u) const { return static_cast<double>(lo) + u * static_cast<double>(span); }
  // The inverse of physical(), rounded to float32: a range preparation
  // reported through physical() back in the load units it was found in.
  float units_of(double v) const {
    return static_cast<float>((v - static_cast<double>(lo)) / static_cast<double>(span));
  }
};

}  // namespace qorv::encoder
