// Element-type names and value conversion for exported rasters.
#include "qorv/interop/element_type.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <map>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::interop {

ElementType parse_element_type(const std::string& name) {
  static const std::map<std::string, ElementType> kNames = {
      {"uint8", ElementType::uint8},     {"u1", ElementType::uint8},      {"B", ElementType::uint8},
      {"ubyte", ElementType::uint8},     {"uint16", ElementType::uint16}, {"u2", ElementType::uint16},
      {"H", ElementType::uint16},        {"ushort", ElementType::uint16}, {"int16", ElementType::int16},
      {"i2", ElementType::int16},        {"h", ElementType::int16},       {"short", ElementType::int16},
      {"uint32", ElementType::uint32},   {"u4", ElementType::uint32},     {"I", ElementType::uint32},
      {"uintc", ElementType::uint32},    {"int32", ElementType::int32},   {"i4", ElementType::int32},
      {"i", ElementType::int32},         {"intc", ElementType::int32},    {"uint64", ElementType::uint64},
      {"u8", ElementType::uint64},       {"uint", ElementType::uint64},   {"int64", ElementType::int64},
      {"i8", ElementType::int64},        {"int", ElementType::int64},     {"float32", ElementType::float32},
      {"f4", ElementType::float32},      {"f", ElementType::float32},     {"single", ElementType::float32},
      {"float64", ElementType::float64}, {"f8", ElementType::float64},    {"d", ElementType::float64},
      {"double", ElementType::float64},  {"float", ElementType::float64},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) throw core::TypeError("data type " + core::repr_str(name) + " not understood");
  return it->second;
}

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
    if (std::isnan(v)) return U{0};
    const double t = std::trunc(static_cast<double>(v));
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

namespace {

void check_stored_units(const std::optional<StoredUnits>& units, std::int64_t C, const std::string& type_name) {
  const std::string head = "cannot write " + type_name + ": ";
  if (!units || units->source_dtype.empty()) {
    throw core::ValueError(head + "the container records no source element type and data scale, so its values "
                                  "cannot be put back into whole stored units; write float32 instead");
  }
  bool integer_source = false;
  try {
    integer_source = is_integer_type(parse_element_type(units->source_dtype));
  } catch (const core::TypeError&) {
    throw core::ValueError(head + "the container's source element type " + core::repr_str(units->source_dtype) +
                           " is unknown; write float32 instead");
  }
  if (!integer_source) {
    throw core::ValueError(head + "the source held " + units->source_dtype +
                           " values, which whole numbers would round away; write float32 instead");
  }
  if (static_cast<std::int64_t>(units->scale.size()) != C || static_cast<std::int64_t>(units->offset.size()) != C) {
    throw core::ValueError(head + "the container's data scale does not cover the frame's " + std::to_string(C) +
                           " bands; write float32 instead");
  }
  for (double s : units->scale) {
    if (!std::isfinite(s) || s == 0.0) {
      throw core::ValueError(head + "the container's data scale " + core::float_repr(s) +
                             " cannot be undone; write float32 instead");
    }
  }
}

// The nodata value of an integer frame with NaN cells: the source's fill
// when the type holds it, else the first value from the type's far end
// (lowest, or highest for unsigned types) that no cell holds.
template <typename U>
U choose_nodata(const std::optional<double>& fill, std::vector<U> used) {
  if (fill && std::isfinite(*fill) && *fill == std::nearbyint(*fill) &&
      *fill >= static_cast<double>(std::numeric_limits<U>::lowest()) &&
      *fill <= static_cast<double>(std::numeric_limits<U>::max())) {
    return static_cast<U>(*fill);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  if constexpr (std::is_signed_v<U>) {
    U v = std::numeric_limits<U>::lowest();
    for (U u : used) {
      if (u != v) break;
      ++v;
    }
    return v;
  } else {
    U v = std::numeric_limits<U>::max();
    for (auto it = used.rbegin(); it != used.rend(); ++it) {
      if (*it != v) break;
      --v;
    }
    return v;
  }
}

template <typename U>
void stored_planes(const core::NdArray<float>& frame, const StoredUnits& units, std::uint8_t* out,
                   std::optional<double>& nodata) {
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  const float* in = frame.data();
  U* planes = reinterpret_cast<U*>(out);
  std::vector<std::int64_t> missing;
  std::vector<U> used;
  used.reserve(static_cast<std::size_t>(frame.size()));
  for (std::int64_t b = 0; b < c; ++b) {
    U* plane = planes + b * h * w;
    const double scale = units.scale[static_cast<std::size_t>(b)], offset = units.offset[static_cast<std::size_t>(b)];
    for (std::int64_t p = 0; p < h * w; ++p) {
      const float v = in[p * c + b];
      if (std::isnan(v)) {
        missing.push_back(b * h * w + p);
        continue;
      }
      const double q = std::nearbyint((static_cast<double>(v) - offset) / scale);
      if (q <= static_cast<double>(std::numeric_limits<U>::lowest())) plane[p] = std::numeric_limits<U>::lowest();
      else if (q >= static_cast<double>(std::numeric_limits<U>::max())) plane[p] = std::numeric_limits<U>::max();
      else plane[p] = static_cast<U>(q);
      used.push_back(plane[p]);
    }
  }
  nodata.reset();
  if (missing.empty()) return;
  const U fill = choose_nodata<U>(units.fill, std::move(used));
  for (std::int64_t k : missing) planes[k] = fill;
  nodata = static_cast<double>(fill);
}

}  // namespace

std::vector<std::uint8_t> stored_band_planes(const core::NdArray<float>& frame, ElementType type,
                                             const std::optional<StoredUnits>& units, const std::string& type_name,
                                             std::optional<double>& nodata) {
  if (frame.ndim() != 3) throw core::ValueError("a frame must have (rows, columns, bands)");
  if (!is_integer_type(type)) throw core::ValueError(type_name + " is not an integer type");
  check_stored_units(units, frame.shape(2), type_name);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame.size()) * element_size(type));
  switch (type) {
    case ElementType::uint8: stored_planes<std::uint8_t>(frame, *units, out.data(), nodata); break;
    case ElementType::uint16: stored_planes<std::uint16_t>(frame, *units, out.data(), nodata); break;
    case ElementType::int16: stored_planes<std::int16_t>(frame, *units, out.data(), nodata); break;
    case ElementType::uint32: stored_planes<std::uint32_t>(frame, *units, out.data(), nodata); break;
    case ElementType::int32: stored_planes<std::int32_t>(frame, *units, out.data(), nodata); break;
    case ElementType::uint64: stored_planes<std::uint64_t>(frame, *units, out.data(), nodata); break;
    case ElementType::int64: stored_planes<std::int64_t>(frame, *units, out.data(), nodata); break;
    case ElementType::float32:
    case ElementType::float64: break;
  }
  return out;
}

}  // namespace qorv::interop
