// Element-type names and value conversion for exported rasters.
#include "qorv/interop/element_type.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace qorv::interop {

// Turns float32 frame values into the sample type an exported raster stores, and gives that type's
// GDAL equivalent and byte size. convert_band_planes sizes one byte buffer, then picks the
// template instance that splits interleaved pixels into band planes and converts each value. The
// size comes from GDAL's type while the writes use the C++ type, so the two switches must pair
// each element type with the same width.
GDALDataType gdal_type(ElementType type) {
  switch (type) {
    case ElementType::uint8: return GDT_Byte;
    case ElementType::uint16: return GDT_UInt16;
    case ElementType::int16: return GDT_Int16;
    case ElementType::uint32: return GDT_UInt32;
    case ElementType::int32: return GDT_Int32;
    case ElementType::uint64: return GDT_UInt64;
    case ElementType::int64: return GDT_Int64;
    case ElementType::float32: return GDT_Float32;
    case ElementType::float64: return GDT_Float64;
  }
  return GDT_Unknown;
}

std::size_t element_size(ElementType type) {
  return static_cast<std::size_t>(GDALGetDataTypeSizeBytes(gdal_type(type)));
}

namespace {

template <typename U>
U convert_value(float v) {
  if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(v);
  } else {
    // NaN compares false with both limits and would reach the cast, which is undefined for it, so
    // it is handled first.
    if (std::isnan(v)) return U{0};
    const double t = std::trunc(static_cast<double>(v));
    // The limits are compared as doubles before the cast, because casting an out-of-range value is
    // undefined. For uint8, 300.7 truncates to 300 and gives 255, and -3.9 gives 0. The 64-bit
    // maxima round up to a power of two as doubles, so >= also catches that first unrepresentable
    // value.
    if (t <= static_cast<double>(std::numeric_limits<U>::lowest())) return std::numeric_limits<U>::lowest();
    if (t >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
    return static_cast<U>(t);
  }
}

template <typename U>
void convert_planes(const core::NdArray<float>& frame, std::uint8_t* out) {
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  const float* in = frame.data();
  for (std::int64_t b = 0; b < c; ++b) {
    U* plane = reinterpret_cast<U*>(out) + b * h * w;
    // Sample b of pixel p sits at p * c + b. With c = 3, pixel 2 of band 1 is read from index 7
    // and lands at index 2 of the second plane.
    for (std::int64_t p = 0; p < h * w; ++p) plane[p] = convert_value<U>(in[p * c + b]);
  }
}

}  // namespace

std::vector<std::uint8_t> convert_band_planes(const core::NdArray<float>& frame, ElementType type) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame.size()) * element_size(type));
  switch (type) {
    case ElementType::uint8: convert_planes<std::uint8_t>(frame, out.data()); break;
    case ElementType::uint16: convert_planes<std::uint16_t>(frame, out.data()); break;
    case ElementType::int16: convert_planes<std::int16_t>(frame, out.data()); break;
    case ElementType::uint32: convert_planes<std::uint32_t>(frame, out.data()); break;
    case ElementType::int32: convert_planes<std::int32_t>(frame, out.data()); break;
    case ElementType::uint64: convert_planes<std::uint64_t>(frame, out.data()); break;
    case ElementType::int64: convert_planes<std::int64_t>(frame, out.data()); break;
    case ElementType::float32: convert_planes<float>(frame, out.data()); break;
    case ElementType::float64: convert_planes<double>(frame, out.data()); break;
  }
  return out;
}

bool is_integer_type(ElementType type) { return type != ElementType::float32 && type != ElementType::float64; }

}  // namespace qorv::interop
