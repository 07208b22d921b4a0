// Output element types named as text ("float32", "int16", "u1", ...): the
// GDAL data type each one is written as, and the conversion of float32
// frame values into it.
#pragma once

#include <cstdint>
#include <string>

#include <gdal.h>

#include "qorv/core/ndarray.hpp"

namespace qorv::interop {

enum class ElementType { uint8, uint16, int16, uint32, int32, uint64, int64, float32, float64 };

// TypeError "data type '<name>' not understood" for names outside the table
// (canonical names, one-letter codes and their sized forms such as "f4").
ElementType parse_element_type(const std::string& name);
GDALDataType gdal_type(ElementType type);
std::size_t element_size(ElementType type);

// Values of `frame` converted into `type`, packed band-sequential
// (band 0 plane, then band 1 ...) from an (H, W, C) frame. Floating values
// going to an integer type are truncated toward zero and saturated at the
// type's range; NaN becomes 0 there.
std::vector<std::uint8_t> convert_band_planes(const core::NdArray<float>& frame, ElementType type);

}  // namespace qorv::interop
