// Element-type names and value conversion for exported rasters.
#include "qorv/interop/element_type.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::interop {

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

// The smallest and largest value of a type, and the two as text.
struct ValueRange {
  double low = 0.0, high = 0.0;
  std::string text;
};

ValueRange value_range(ElementType type) {
  const auto of = [](auto v) {
    using U = decltype(v);
    constexpr U low = std::numeric_limits<U>::lowest(), high = std::numeric_limits<U>::max();
    return ValueRange{static_cast<double>(low), static_cast<double>(high), fmt::format("{} to {}", low, high)};
  };
  switch (type) {
    case ElementType::uint8: return of(std::uint8_t{});
    case ElementType::uint16: return of(std::uint16_t{});
    case ElementType::int16: return of(std::int16_t{});
    case ElementType::uint32: return of(std::uint32_t{});
    case ElementType::int32: return of(std::int32_t{});
    case ElementType::uint64: return of(std::uint64_t{});
    case ElementType::int64: return of(std::int64_t{});
    case ElementType::float32: return of(float{});
    case ElementType::float64: return of(double{});
  }
  return {};
}

// The nodata value of every file of an integer export: the source's fill
// when the type holds it, else the type's far end (its lowest value, or the
// highest for unsigned types). It depends on the type and the source only,
// so all files of one export declare the same value.
double export_nodata(ElementType type, const std::optional<double>& fill) {
  const auto [low, high, text] = value_range(type);
  // int64's and uint64's highest values round up to 2^63 and 2^64 as
  // doubles, which the types cannot hold; such a fill is not taken.
  if (fill && std::isfinite(*fill) && *fill == std::nearbyint(*fill) && *fill >= low &&
      (high < 9007199254740992.0 ? *fill <= high : *fill < high)) {
    return *fill;
  }
  if (low < 0) return low;
  // uint64's highest value has no double; 2^64 is what `high` holds then.
  return high < 18446744073709551616.0 ? high : std::nextafter(high, 0.0);
}

}  // namespace

double check_integer_export(ElementType type, const std::optional<StoredUnits>& units, const std::string& type_name,
                            std::int64_t n_bands) {
  const std::string head = "cannot write " + type_name + ": ";
  if (!is_integer_type(type)) throw core::ValueError(type_name + " is not an integer type");
  if (!units || units->source_dtype.empty()) {
    throw core::ValueError(head + "the container records no source element type and data scale, so its values "
                                  "cannot be put back into whole stored units; write float32 instead");
  }
  std::optional<ElementType> source;
  try {
    source = parse_element_type(units->source_dtype);
  } catch (const core::TypeError&) {
    throw core::ValueError(head + "the container's source element type " + core::repr_str(units->source_dtype) +
                           " is unknown; write float32 instead");
  }
  if (!is_integer_type(*source)) {
    throw core::ValueError(head + "the source held " + units->source_dtype +
                           " values, which whole numbers would round away; write float32 instead");
  }
  const ValueRange target = value_range(type), held = value_range(*source);
  if (held.low < target.low || held.high > target.high) {
    throw core::ValueError(fmt::format("{}the source held {} values ({}), which {} ({}) cannot hold; write {} or "
                                       "float32 instead",
                                       head, units->source_dtype, held.text, type_name, target.text,
                                       units->source_dtype));
  }
  if (static_cast<std::int64_t>(units->scale.size()) != n_bands ||
      static_cast<std::int64_t>(units->offset.size()) != n_bands) {
    throw core::ValueError(head + "the container's data scale does not cover the frame's " + std::to_string(n_bands) +
                           " bands; write float32 instead");
  }
  for (double s : units->scale) {
    if (!std::isfinite(s) || s == 0.0) {
      throw core::ValueError(head + "the container's data scale " + core::float_repr(s) +
                             " cannot be undone; write float32 instead");
    }
  }
  return export_nodata(type, units->fill);
}

namespace {

template <typename U>
void stored_planes(const core::NdArray<float>& frame, const StoredUnits& units, std::uint8_t* out, U nodata) {
  constexpr double low = static_cast<double>(std::numeric_limits<U>::lowest());
  constexpr double high = static_cast<double>(std::numeric_limits<U>::max());
  // A value with data that lands on the nodata value moves to its
  // neighbour, so no cell with data reads back as missing.
  const U beside = nodata == std::numeric_limits<U>::max() ? static_cast<U>(nodata - 1) : static_cast<U>(nodata + 1);
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  const float* in = frame.data();
  U* planes = reinterpret_cast<U*>(out);
  for (std::int64_t b = 0; b < c; ++b) {
    U* plane = planes + b * h * w;
    const double scale = units.scale[static_cast<std::size_t>(b)], offset = units.offset[static_cast<std::size_t>(b)];
    for (std::int64_t p = 0; p < h * w; ++p) {
      const float v = in[p * c + b];
      if (std::isnan(v)) {
        plane[p] = nodata;
        continue;
      }
      const double q = std::nearbyint((static_cast<double>(v) - offset) / scale);
      const U stored = q <= low ? std::numeric_limits<U>::lowest()
                                : (q >= high ? std::numeric_limits<U>::max() : static_cast<U>(q));
      plane[p] = stored == nodata ? beside : stored;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> stored_band_planes(const core::NdArray<float>& frame, ElementType type,
                                             const std::optional<StoredUnits>& units, const std::string& type_name,
                                             double& nodata) {
  if (frame.ndim() != 3) throw core::ValueError("a frame must have (rows, columns, bands)");
  nodata = check_integer_export(type, units, type_name, frame.shape(2));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame.size()) * element_size(type));
  const auto fill = [&](auto tag) {
    using U = decltype(tag);
    stored_planes<U>(frame, *units, out.data(), static_cast<U>(nodata));
  };
  switch (type) {
    case ElementType::uint8: fill(std::uint8_t{}); break;
    case ElementType::uint16: fill(std::uint16_t{}); break;
    case ElementType::int16: fill(std::int16_t{}); break;
    case ElementType::uint32: fill(std::uint32_t{}); break;
    case ElementType::int32: fill(std::int32_t{}); break;
    case ElementType::uint64: fill(std::uint64_t{}); break;
    case ElementType::int64: fill(std::int64_t{}); break;
    case ElementType::float32:
    case ElementType::float64: break;
  }
  return out;
}

}  // namespace qorv::interop
