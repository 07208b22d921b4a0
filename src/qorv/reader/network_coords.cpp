// Spatial inputs of the "tcnn_cuda" network, per normalisation mode. The
// arithmetic is float32 in the order the GPU compressor's coordinate cache
// uses, so a stored cell meets the coordinates it was trained at.
#include "qorv/reader/network_coords.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

float number(const core::Json& map, const char* key) { return static_cast<float>(core::to_float(core::require(map, key))); }

}  // namespace

core::NdArray<float> network_spatial_coords(const core::Json& meta, std::span<const std::int64_t> rows,
                                            std::span<const std::int64_t> cols, std::int64_t div_h,
                                            std::int64_t div_w) {
  const auto n = static_cast<std::int64_t>(rows.size());
  const core::Json* nm = core::find(meta, "norm_mode");
  const std::int64_t mode = nm != nullptr && !nm->is_null() ? core::to_int(*nm) : 2;
  if (mode == 3) {
    // Computed in double and rounded once, as the native engine's windows.
    core::NdArray<float> out({n, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      out(i, 0) = clamp01(static_cast<float>((static_cast<double>(cols[i]) + 0.5) / static_cast<double>(div_w)));
      out(i, 1) = clamp01(static_cast<float>((static_cast<double>(rows[i]) + 0.5) / static_cast<double>(div_h)));
    }
    return out;
  }
  const core::Json* tr = core::find(meta, "transform");
  if (tr == nullptr || tr->is_null()) throw core::RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  if (!tr->is_array() || tr->size() < 6) throw core::IndexError("transform holds fewer than six values");
  const auto a = static_cast<float>(core::to_float((*tr)[0])), c = static_cast<float>(core::to_float((*tr)[2]));
  const auto e = static_cast<float>(core::to_float((*tr)[4])), f = static_cast<float>(core::to_float((*tr)[5]));
  std::vector<float> lon(static_cast<std::size_t>(n)), lat(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    lon[i] = (static_cast<float>(cols[i]) + 0.5f) * a + c;
    lat[i] = (static_cast<float>(rows[i]) + 0.5f) * e + f;
  }
  if (mode == 2) {
    const core::Json* pp = core::find(meta, "local_planar_params");
    if (pp == nullptr || pp->is_null()) throw core::RuntimeError("local_planar_params are required for norm_mode=2");
    const float lon_min = number(*pp, "lon_min"), lon_span = number(*pp, "lon_span");
    const float lat_min = number(*pp, "lat_min"), lat_span = number(*pp, "lat_span");
    core::NdArray<float> out({n, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      out(i, 0) = clamp01((lon[i] - lon_min) / lon_span);
      out(i, 1) = clamp01((lat[i] - lat_min) / lat_span);
    }
    return out;
  }
  const core::Json* xyz = core::find(meta, "local_xyz_params");
  const bool local = mode == 1 && xyz != nullptr && !xyz->is_null();
  float mins[3] = {0, 0, 0}, spans[3] = {1, 1, 1};
  if (local) {
    const char* keys[3][2] = {{"x_min", "x_span"}, {"y_min", "y_span"}, {"z_min", "z_span"}};
    for (int k = 0; k < 3; ++k) {
      mins[k] = number(*xyz, keys[k][0]);
      spans[k] = number(*xyz, keys[k][1]);
    }
  }
  const auto deg = static_cast<float>(std::numbers::pi / 180.0);
  core::NdArray<float> out({n, 3});
  for (std::int64_t i = 0; i < n; ++i) {
    const float lon_rad = lon[i] * deg, lat_rad = lat[i] * deg;
    const float cos_lat = std::cos(lat_rad);
    const float raw[3] = {cos_lat * std::cos(lon_rad), cos_lat * std::sin(lon_rad), std::sin(lat_rad)};
    for (int k = 0; k < 3; ++k) out(i, k) = local ? clamp01((raw[k] - mins[k]) / spans[k]) : (raw[k] + 1.0f) * 0.5f;
  }
  return out;
}

}  // namespace qorv::reader
