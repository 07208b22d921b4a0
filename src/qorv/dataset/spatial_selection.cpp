// Spatial and band selectors of a dataset: pixel windows, world boxes, pixel
// and world points, band indices and names, and the bands a frame's sensor
// did not observe.
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

namespace {

// A finite coordinate that fits an index; anything else has no pixel.
std::int64_t to_index(double v, const char* what) {
  // NaN has to be caught by isfinite, because it would pass the size comparison. The bound lies
  // below 2^53, so a double holds each whole number up to it exactly and the cast below cannot
  // overflow.
  if (!std::isfinite(v) || std::fabs(v) > 9.0e15) {
    throw core::ValueError(fmt::format("{} has no pixel equivalent: {}", what, core::float_repr(v)));
  }
  // The cast drops the fraction towards zero: 3.9 gives 3 and -0.5 gives 0. Callers that want the
  // pixel containing a coordinate apply floor first.
  return static_cast<std::int64_t>(v);
}

// Guards the divisions by a and e in the world-to-pixel maths. It hands back the reference it was
// given, so the result lives no longer than the caller's transform.
const format::Affine& usable_transform(const format::Affine& t) {
  if (t.a() == 0.0 || t.e() == 0.0 || !std::isfinite(t.a()) || !std::isfinite(t.e()) || !std::isfinite(t.c()) ||
      !std::isfinite(t.f())) {
    throw core::ValueError("the dataset's transform maps no pixel (a or e is zero or not finite)");
  }
  return t;
}

// Reads four elements unchecked; the caller has already refused boxes of another size.
std::string box_text(const std::vector<double>& b) {
  return fmt::format("({}, {}, {}, {})", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Reduces whichever selector is given to one row-first region, with the whole raster as the
// default. A window or point may lie outside the raster, while a bbox is clipped to it. The last
// field marks a point, for which _extract drops the row and column axes.
PixelRegion QORVDataset::_resolve_spatial(const SpatialSelector& where) const {
  const int given = int(where.window.has_value()) + int(where.bbox.has_value()) + int(where.rowcol.has_value()) +
                    int(where.latlng.has_value());
  if (given > 1) throw core::ValueError("Provide at most one spatial selector (window=, bbox=, rowcol=, or latlng=).");
  const std::int64_t H = height(), W = width();
  if (where.window) {
    const auto& w = *where.window;
    if (w.size() != 4) {
      throw core::ValueError(fmt::format("window must be (col_off, row_off, width, height), got {} values", w.size()));
    }
    // The caller's order is column first and the region's is row first, so element 1 feeds the row
    // offset and element 3 the height.
    const std::int64_t row_off = to_index(w[1], "window"), col_off = to_index(w[0], "window");
    const std::int64_t h = to_index(w[3], "window"), width_ = to_index(w[2], "window");
    // A window may reach past the raster (its uncovered cells get the
    // missing fill); only its size is bounded, so that a window cannot make
    // a read allocate without limit.
    if (width_ < 0 || h < 0) {
      throw core::ValueError(fmt::format("window (col_off={}, row_off={}, width={}, height={}) has a negative size",
                                         col_off, row_off, width_, h));
    }
    const std::int64_t limit = std::max(H * W, kMaxWindowCells);
    // Dividing avoids the overflow that width_ * h could hit. With a limit of 1000 and h of 3 the
    // quotient is 333: a width of 333 passes with 999 cells, and 334 is refused. A zero height
    // holds no cells and would divide by zero, so it skips the test.
    if (h != 0 && width_ > limit / h) {
      throw core::ValueError(fmt::format(
          "window (col_off={}, row_off={}, width={}, height={}) holds more than {} cells (the larger of the "
          "{}x{} raster and {})",
          col_off, row_off, width_, h, limit, H, W, kMaxWindowCells));
    }
    return {row_off, col_off, h, width_, false};
  }
  if (where.bbox) {
    const auto win = _bbox_to_pixel_window(*where.bbox);
    return {win[0], win[1], win[2], win[3], false};
  }
  if (where.rowcol || where.latlng) {
    const auto [row, col] = _resolve_point(where.rowcol, where.latlng);
    return {row, col, 1, 1, true};
  }
  return {0, 0, H, W, false};
}

std::pair<std::int64_t, std::int64_t> QORVDataset::_resolve_point(const std::optional<std::vector<double>>& rowcol,
                                                                  const std::optional<std::vector<double>>& latlng) const {
  // Equal flags mean that both or neither were given. _resolve_spatial has excluded both cases
  // before it calls, so this matters for direct calls.
  if (rowcol.has_value() == latlng.has_value()) throw core::ValueError("Provide exactly one of rowcol= or latlng=.");
  if (rowcol) {
    if (rowcol->size() < 2) throw core::IndexError("rowcol must hold (row, col)");
    // The pair is not checked against the raster, and a negative index is not counted from the
    // end.
    return {to_index((*rowcol)[0], "rowcol"), to_index((*rowcol)[1], "rowcol")};
  }
  if (latlng->size() != 2) {
    throw core::ValueError(fmt::format("latlng must be an (x, y) pair, got {} values", latlng->size()));
  }
  if (!meta_.transform) throw core::CoordinateError("dataset has no transform; latlng= unavailable");
  const auto& t = usable_transform(*meta_.transform);
  const double x = (*latlng)[0], y = (*latlng)[1];
  // The pixel that contains the point.
  const double col = std::floor((x - t.c()) / t.a());
  // With f = 100 and e = -10, y = 75 gives 2.5 and so row 2. Floor matters just outside the
  // raster: y = 105 gives -0.5, which must become row -1, where a plain cast would select row 0.
  const double row = std::floor((y - t.f()) / t.e());
  return {to_index(row, "latlng"), to_index(col, "latlng")};
}

std::array<std::int64_t, 4> QORVDataset::_bbox_to_pixel_window(const std::vector<double>& bbox) const {
  if (!meta_.transform) throw core::CoordinateError("dataset has no transform; bbox= unavailable");
  if (bbox.size() != 4) {
    throw core::ValueError(fmt::format("bbox must be (west, south, east, north), got {} values", bbox.size()));
  }
  const auto& t = usable_transform(*meta_.transform);
  const double west = bbox[0], south = bbox[1], east = bbox[2], north = bbox[3];
  // Each edge maps to the pixel that contains it, so a box beyond the raster
  // selects nothing rather than the edge row or column.
  std::int64_t col_min = to_index(std::floor((west - t.c()) / t.a()), "bbox");
  // The added one makes the end exclusive. With c = 0 and a = 10, a box from 5 to 25 gives columns
  // 0 to 3, that is 0, 1 and 2. An east edge at exactly 20 also falls in column 2 and includes it.
  std::int64_t col_max = to_index(std::floor((east - t.c()) / t.a()), "bbox") + 1;
  std::int64_t row_min = to_index(std::floor((north - t.f()) / t.e()), "bbox");
  std::int64_t row_max = to_index(std::floor((south - t.f()) / t.e()), "bbox") + 1;
  if (row_min > row_max) std::swap(row_min, row_max);
  if (col_min > col_max) std::swap(col_min, col_max);
  const std::int64_t H = height(), W = width();
  // Clamping both ends collapses a box that misses the raster. With H = 100, rows 120 to 131 both
  // become 100, and the test below then refuses the empty region.
  row_min = std::max<std::int64_t>(0, std::min(row_min, H));
  row_max = std::max<std::int64_t>(0, std::min(row_max, H));
  col_min = std::max<std::int64_t>(0, std::min(col_min, W));
  col_max = std::max<std::int64_t>(0, std::min(col_max, W));
  if (row_max <= row_min || col_max <= col_min) {
    throw core::CoordinateError("bbox " + box_text(bbox) + " maps to empty pixel region");
  }
  return {row_min, col_min, row_max - row_min, col_max - col_min};
}

namespace {

// An empty list counts as no names. Defaults count from one, so index 0 is "B1". Band selection
// and the sensor check both take their names from here, so they agree on what an index is called.
std::vector<std::string> names_or_default(const std::optional<std::vector<std::string>>& names, std::int64_t n) {
  if (names && !names->empty()) return *names;
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(fmt::format("B{}", i + 1));
  return out;
}

}  // namespace

// The result keeps the caller's order and duplicates, because output bands follow it position by
// position.
std::vector<std::int64_t> QORVDataset::_resolve_query_bands(const std::optional<BandSelector>& bands) const {
  const std::int64_t n = n_bands();
  std::vector<std::int64_t> out;
  if (!bands) {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  const auto names = names_or_default(band_names(), n);
  for (const auto& item : bands->items()) {
    if (const auto* name = std::get_if<std::string>(&item)) {
      // If two bands share a name, the first one is taken.
      const auto it = std::find(names.begin(), names.end(), *name);
      if (it == names.end()) {
        throw core::KeyError("unknown band " + core::repr_prefix(*name) + "; available bands: " +
                             core::repr_list_prefix(names, "bands"));
      }
      out.push_back(it - names.begin());
      continue;
    }
    // A fractional index is truncated, so 2.7 selects band 2, and to_index refuses NaN and
    // infinity. Negative indices do not count from the end.
    const std::int64_t idx = std::holds_alternative<std::int64_t>(item)
                                 ? std::get<std::int64_t>(item)
                                 : to_index(std::trunc(std::get<double>(item)), "band index");
    if (idx < 0 || idx >= n) refuse_band_index(idx, n);
    out.push_back(idx);
  }
  return out;
}

// The flags run parallel to band_indices, not to the dataset's bands. Nullopt covers both a frame
// whose sensor is unknown and one with nothing to mask, so a caller can test the optional alone.
std::optional<std::vector<bool>> QORVDataset::_unobserved_flags(std::int64_t t_idx,
                                                                const std::vector<std::int64_t>& band_indices) const {
  const auto ids = sensor_ids();
  if (!ids || !meta_.sensors || meta_.sensors->empty() || t_idx < 0 ||
      t_idx >= static_cast<std::int64_t>(ids->size())) {
    return std::nullopt;
  }
  const auto* sensor = meta_.sensor_by_id((*ids)[static_cast<std::size_t>(t_idx)]);
  if (!sensor) return std::nullopt;
  const auto names = names_or_default(band_names(), n_bands());
  std::vector<bool> flags;
  bool any = false;
  for (auto b : band_indices) {
    // An index without a name cannot be looked up at the sensor and counts as unobserved.
    const bool named = b >= 0 && b < static_cast<std::int64_t>(names.size());
    const bool unobserved = !named || !sensor->observes(names[static_cast<std::size_t>(b)]);
    flags.push_back(unobserved);
    any = any || unobserved;
  }
  if (!any) return std::nullopt;
  return flags;
}

// Writes into the caller's array and returns the same reference, so an array that is shared must
// be cloned before the call.
core::NdArray<float>& QORVDataset::_fill_unobserved_last_axis(core::NdArray<float>& arr, std::int64_t t_idx,
                                                              const std::vector<std::int64_t>& band_indices) const {
  const auto flags = _unobserved_flags(t_idx, band_indices);
  if (!flags || arr.ndim() == 0) return arr;
  const std::int64_t C = arr.shape().back();
  if (C != static_cast<std::int64_t>(flags->size())) {
    throw core::ValueError(fmt::format("array holds {} bands for {} band indices", C, flags->size()));
  }
  const float fill = fill_value();
  float* p = arr.data();
  // Zero bands would otherwise divide by zero. Bands vary fastest: with C = 3, band 1 of cell 2 is
  // element 7.
  const std::int64_t rows = C ? arr.size() / C : 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < C; ++c) {
      if ((*flags)[static_cast<std::size_t>(c)]) p[r * C + c] = fill;
    }
  }
  return arr;
}

}  // namespace qorv::dataset
