// Output element types named as text ("float32", "int16", "u1", ...): the
// GDAL data type each one is written as, and the conversion of float32
// frame values into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gdal.h>

#include "qorv/core/element_types.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::interop {

// The names' table lives in core, where the settings checks read it too.
using core::ElementType;
using core::parse_element_type;
GDALDataType gdal_type(ElementType type);
std::size_t element_size(ElementType type);

// Values of `frame` converted into `type`, packed band-sequential
// (band 0 plane, then band 1 ...) from an (H, W, C) frame. Floating values
// going to an integer type are truncated toward zero and saturated at the
// type's range; NaN becomes 0 there.
std::vector<std::uint8_t> convert_band_planes(const core::NdArray<float>& frame, ElementType type);

// How the physical values of a frame's bands map back to the values its
// source stored: physical = stored * scale + offset, per band.
struct StoredUnits {
  std::string source_dtype;          // the source's element type name; empty when unknown
  std::vector<double> scale;         // one per band of the frame
  std::vector<double> offset;        // one per band of the frame
  std::optional<double> fill;        // the source's nodata value, in stored units
};

// Whether `type` holds whole numbers only.
bool is_integer_type(ElementType type);

// Checks that an export in the integer `type` can hold the values of a
// source with `units` and `n_bands` bands, and returns the nodata value every
// file of that export declares: the source's fill when the type holds it,
// else the type's lowest value (highest for unsigned types; for uint64 the
// highest a double holds exactly). ValueError with
// the reason when the values cannot be written as integers without losing
// them: no stored units, a source of floating values, an unknown source
// type, a source type whose values `type` cannot hold (int16 into uint8), or
// a scale that is zero or not finite.
double check_integer_export(ElementType type, const std::optional<StoredUnits>& units, const std::string& type_name,
                            std::int64_t n_bands);

// The frame's values back in their source's stored units, for an integer
// output type: (v - offset) / scale, rounded half to even and saturated at
// the type's range, packed band-sequential; NaN cells get `nodata`, the value
// of check_integer_export, and a value with data that lands on it moves to
// its neighbour. Refused as check_integer_export refuses, before anything is
// converted.
std::vector<std::uint8_t> stored_band_planes(const core::NdArray<float>& frame, ElementType type,
                                             const std::optional<StoredUnits>& units, const std::string& type_name,
                                             double& nodata);

}  // namespace qorv::interop
