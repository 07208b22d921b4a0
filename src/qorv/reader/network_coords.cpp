// Spatial inputs of the "tcnn_cuda" network, per normalisation mode. One
// cell rule serves the compressor's coordinate cache and every decode, in
// double precision rounded to float once: a coordinate in float32 arithmetic
// drifts by up to a few 1e-5 of the grid from one formula order to another,
// which a fine hash grid turns into visible value differences.
#include "qorv/reader/network_coords.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/format/norm_mode.hpp"

namespace qorv::reader {

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;
// Keeps a span above zero when the grid has one row or column, where first and last centre
// coincide and the division in CellCoords::cell would otherwise be by 0.
constexpr double kSpanPad = 1e-6;

// Clamps while still in double, so the narrowing to float is the single rounding step.
float unit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

double number(const core::Json& map, const char* key) { return core::to_float(core::require(map, key)); }

// The four terms of the transform the coordinates use: the grid is taken as
// axis-aligned, x = a*col + c and y = e*row + f at cell centres.
struct CellTransform {
  double a = 0, c = 0, e = 0, f = 0;

  // The half puts the position at the cell's centre: with a = 0.5 and c = 10, column 3 lies at 3.5
  // * 0.5 + 10 = 11.75.
  double lon(std::int64_t col) const { return (static_cast<double>(col) + 0.5) * a + c; }
  double lat(std::int64_t row) const { return (static_cast<double>(row) + 0.5) * e + f; }
};

// Entries 1 and 3, the rotation terms, are skipped, in line with the axis-aligned grid assumed
// above. All six values must still be present, though only four are read.
CellTransform cell_transform(const core::Json* tr) {
  if (tr == nullptr || tr->is_null()) throw core::RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  if (!tr->is_array() || tr->size() < 6) throw core::IndexError("transform holds fewer than six values");
  return {core::to_float((*tr)[0]), core::to_float((*tr)[2]), core::to_float((*tr)[4]), core::to_float((*tr)[5])};
}

// The point of the unit sphere at a longitude and latitude in degrees,
// from the cosines and sines of both angles.
struct Angle {
  // Keeping cosine and sine together lets local_xyz_params compute each longitude once and combine
  // it with every row.
  double cos, sin;
};
Angle angle(double degrees) {
  const double rad = degrees * kDegree;
  return {std::cos(rad), std::sin(rad)};
}
// The axes follow the usual convention: longitude 0 on the equator is (1, 0, 0) and the north pole
// is (0, 0, 1).
std::array<double, 3> sphere_point(Angle lon, Angle lat) {
  return {lat.cos * lon.cos, lat.cos * lon.sin, lat.sin};
}

// The coordinate rule of one chunk, read once from its metadata.
class CellCoords {
 public:
  // Reads all that the mode needs up front, so missing metadata throws here, before any output is
  // allocated, and cell() has nothing left to look up.
  explicit CellCoords(const core::Json& meta) {
    mode_ = format::norm_mode_in(meta);
    // Pixel mode depends on the grid size alone, so such a chunk needs no transform.
    if (mode_ == format::kPixelMode) return;
    tf_ = cell_transform(core::find(meta, "transform"));
    if (mode_ == 2) {
      const core::Json* pp = core::find(meta, "local_planar_params");
      if (pp == nullptr || pp->is_null()) throw core::RuntimeError("local_planar_params are required for norm_mode=2");
      const char* keys[4] = {"lon_min", "lon_span", "lat_min", "lat_span"};
      // The order of the keys fixes the meaning of planar_: 0 and 1 are the longitude's minimum
      // and span, 2 and 3 the latitude's. cell() relies on it.
      for (int k = 0; k < 4; ++k) planar_[k] = number(*pp, keys[k]);
      return;
    }
    const core::Json* xyz = core::find(meta, "local_xyz_params");
    // Mode 1 without its parameters is not an error; it falls back to the mapping of the whole
    // sphere.
    local_ = mode_ == 1 && xyz != nullptr && !xyz->is_null();
    if (local_) {
      const char* keys[3][2] = {{"x_min", "x_span"}, {"y_min", "y_span"}, {"z_min", "z_span"}};
      for (int k = 0; k < 3; ++k) {
        mins_[k] = number(*xyz, keys[k][0]);
        spans_[k] = number(*xyz, keys[k][1]);
      }
    }
  }

  // Must equal the number of floats cell() writes, because callers allocate and step through their
  // output by it.
  std::int64_t size() const { return mode_ == 2 || mode_ == 3 ? 2 : 3; }

  // Writes size() floats to out. div_h and div_w matter in pixel mode only; the other modes place
  // the cell by the transform.
  void cell(std::int64_t row, std::int64_t col, std::int64_t div_h, std::int64_t div_w, float* out) const {
    if (mode_ == 3) {
      // Centres never reach the borders: with div_w = 4 the columns land on 0.125, 0.375, 0.625
      // and 0.875.
      out[0] = unit((static_cast<double>(col) + 0.5) / static_cast<double>(div_w));
      out[1] = unit((static_cast<double>(row) + 0.5) / static_cast<double>(div_h));
      return;
    }
    const double lon = tf_.lon(col), lat = tf_.lat(row);
    if (mode_ == 2) {
      out[0] = unit((lon - planar_[0]) / planar_[1]);
      out[1] = unit((lat - planar_[2]) / planar_[3]);
      return;
    }
    const std::array<double, 3> raw = sphere_point(angle(lon), angle(lat));
    for (int k = 0; k < 3; ++k) {
      // The local form stretches the grid's own bounding box over [0, 1]. The global form maps a
      // component of 0 to 0.5 and needs no clamp, as a sphere component already lies between -1
      // and 1.
      out[k] = local_ ? unit((raw[k] - mins_[k]) / spans_[k]) : static_cast<float>((raw[k] + 1.0) * 0.5);
    }
  }

 private:
  std::int64_t mode_ = 2;
  CellTransform tf_;
  double planar_[4] = {0, 1, 0, 1};
  bool local_ = false;
  double mins_[3] = {0, 0, 0}, spans_[3] = {1, 1, 1};
};

}  // namespace

// The number of cells is taken from rows, and cols must supply a column for each of them. Cells
// may come in any order and may repeat, since each output row depends on its own pair alone.
core::NdArray<float> network_spatial_coords(const core::Json& meta, std::span<const std::int64_t> rows,
                                            std::span<const std::int64_t> cols, std::int64_t div_h,
                                            std::int64_t div_w) {
  const CellCoords coords(meta);
  const auto n = static_cast<std::int64_t>(rows.size());
  const std::int64_t s = coords.size();
  core::NdArray<float> out({n, s});
  for (std::int64_t i = 0; i < n; ++i) coords.cell(rows[i], cols[i], div_h, div_w, out.data() + i * s);
  return out;
}

// Uses the same per-cell rule as network_spatial_coords, so a cell gets identical floats whether
// it is asked for alone or as part of the grid.
core::NdArray<float> network_grid_coords(const core::Json& meta, std::int64_t H, std::int64_t W) {
  const CellCoords coords(meta);
  const std::int64_t s = coords.size();
  core::NdArray<float> out({H * W, s});
  for (std::int64_t r = 0; r < H; ++r) {
    for (std::int64_t c = 0; c < W; ++c) coords.cell(r, c, H, W, out.data() + (r * W + c) * s);
  }
  return out;
}

core::Json local_planar_params(const core::Json& transform, std::int64_t H, std::int64_t W) {
  const CellTransform tf = cell_transform(&transform);
  const double lon_start = tf.lon(0), lon_end = tf.lon(W - 1);
  const double lat_start = tf.lat(0), lat_end = tf.lat(H - 1);
  const double lon_min = std::min(lon_start, lon_end), lat_min = std::min(lat_start, lat_end);
  return core::Json{{"lon_min", lon_min},
                    {"lon_span", (std::max(lon_start, lon_end) - lon_min) + kSpanPad},
                    {"lat_min", lat_min},
                    {"lat_span", (std::max(lat_start, lat_end) - lat_min) + kSpanPad}};
}

// Scans every cell, unlike local_planar_params, because sphere components do not change in one
// direction only: a grid spanning longitude 0 has its largest x inside, not at a corner.
core::Json local_xyz_params(const core::Json& transform, std::int64_t H, std::int64_t W) {
  const CellTransform tf = cell_transform(&transform);
  // An empty grid would leave the starting infinities in place as minimum and range.
  if (H < 1 || W < 1) throw core::ValueError("local_xyz_params need a grid of at least one cell");
  std::vector<Angle> lons(static_cast<std::size_t>(W));
  for (std::int64_t c = 0; c < W; ++c) lons[static_cast<std::size_t>(c)] = angle(tf.lon(c));
  std::array<double, 3> lo, hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (std::int64_t r = 0; r < H; ++r) {
    const Angle lat = angle(tf.lat(r));
    for (const Angle& lon : lons) {
      const std::array<double, 3> p = sphere_point(lon, lat);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    }
  }
  const char* keys[3][2] = {{"x_min", "x_span"}, {"y_min", "y_span"}, {"z_min", "z_span"}};
  core::Json out = core::Json::object();
  for (int k = 0; k < 3; ++k) {
    out[keys[k][0]] = lo[k];
    // With the pad, the cell at the maximum maps to just under 1 and a flat axis still has a
    // usable span.
    out[keys[k][1]] = (hi[k] - lo[k]) + kSpanPad;
  }
  return out;
}

}  // namespace qorv::reader
