// The selector types of dataset queries: times (frame index, normalised
// time, ISO-8601 text, date-time), multi-time selections (one time, a list,
// an inclusive slice of observed frames), spatial selectors and band
// selectors (indices or names), and the world bounding box record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv/core/datetime.hpp"

namespace qorv::dataset {

// A frame index, a dataset-normalised time, an ISO-8601 text or an instant.
using TimeValue = std::variant<std::int64_t, double, std::string, core::DateTime>;

// Observed frames from `start` to `stop`, both included, by `step`; an
// absent bound means the first or last frame.
struct TimeSlice {
  std::optional<TimeValue> start{};
  std::optional<TimeValue> stop{};
  std::optional<double> step{};
};

// The `time` of multi-time operations: one time, a list of times or a slice.
class TimeSelection {
 public:
  TimeSelection(std::int64_t v) : value_(TimeValue(v)) {}
  TimeSelection(int v) : value_(TimeValue(std::int64_t{v})) {}
  TimeSelection(double v) : value_(TimeValue(v)) {}
  TimeSelection(std::string v) : value_(TimeValue(std::move(v))) {}
  TimeSelection(const char* v) : value_(TimeValue(std::string(v))) {}
  TimeSelection(core::DateTime v) : value_(TimeValue(v)) {}
  TimeSelection(TimeValue v) : value_(std::move(v)) {}
  TimeSelection(std::vector<TimeValue> v) : value_(std::move(v)) {}
  TimeSelection(TimeSlice v) : value_(std::move(v)) {}

  const std::variant<TimeValue, std::vector<TimeValue>, TimeSlice>& value() const { return value_; }

 private:
  std::variant<TimeValue, std::vector<TimeValue>, TimeSlice> value_;
};

// Printed form of a time in messages: texts quoted, instants in ISO form.
std::string time_repr(const TimeValue& t);
// The selector's kind as messages name it: "int", "float", "str", "datetime".
const char* time_type_name(const TimeValue& t);

// At most one of these is given per call; none means the whole raster.
//  window = (col_off, row_off, width, height) in pixels
//  bbox   = (west, south, east, north) in CRS units
//  rowcol = (row, col) in pixels
//  latlng = (x, y) world point, x first despite the name
struct SpatialSelector {
  std::optional<std::vector<double>> window{};
  std::optional<std::vector<double>> bbox{};
  std::optional<std::vector<double>> rowcol{};
  std::optional<std::vector<double>> latlng{};
};

// The most cells a pixel window may hold when the raster is smaller: a
// window may reach past the raster (uncovered cells get the missing fill)
// up to the larger of the raster's own cell count and this, about 16.8
// million cells (256 MiB of float32 values for four bands).
inline constexpr std::int64_t kMaxWindowCells = std::int64_t{1} << 24;

// A resolved pixel region; a point region is 1 x 1. A window region may lie
// partly or wholly outside the raster.
struct PixelRegion {
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t h = 0;
  std::int64_t w = 0;
  bool is_point = false;
  bool operator==(const PixelRegion&) const = default;
};

// One band by position (a real is truncated) or by name.
using BandItem = std::variant<std::int64_t, double, std::string>;

// The `bands` of `query`: one index, one name, or a list of either.
class BandSelector {
 public:
  BandSelector(std::int64_t v) : items_{BandItem(v)}, single_(true) {}
  BandSelector(int v) : items_{BandItem(std::int64_t{v})}, single_(true) {}
  BandSelector(std::string v) : items_{BandItem(std::move(v))}, single_(true) {}
  BandSelector(const char* v) : items_{BandItem(std::string(v))}, single_(true) {}
  BandSelector(std::vector<BandItem> v) : items_(std::move(v)) {}
  BandSelector(const std::vector<std::int64_t>& v) {
    for (auto i : v) items_.emplace_back(i);
  }
  BandSelector(const std::vector<std::string>& v) {
    for (const auto& s : v) items_.emplace_back(s);
  }

  const std::vector<BandItem>& items() const { return items_; }
  bool single() const { return single_; }

 private:
  std::vector<BandItem> items_;
  bool single_ = false;
};

// World extent (west, south, east, north) in the dataset's CRS units.
struct BoundingBox {
  double left = 0.0;
  double bottom = 0.0;
  double right = 0.0;
  double top = 0.0;

  double operator[](std::size_t i) const { return std::array<double, 4>{left, bottom, right, top}.at(i); }
  std::array<double, 4> as_array() const { return {left, bottom, right, top}; }
  // "BoundingBox(left=..., bottom=..., right=..., top=...)"
  std::string repr() const;
  bool operator==(const BoundingBox&) const = default;
};

// The one refusal of a band index that names no band of `n_bands`, by every
// selection of a dataset or a collection: IndexError "band index 9 out of
// range for 4 bands (0 to 3)".
[[noreturn]] void refuse_band_index(std::int64_t index, std::int64_t n_bands);

}  // namespace qorv::dataset
