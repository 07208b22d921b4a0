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

}  // namespace qorv::interop
