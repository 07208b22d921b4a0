// Shared pieces of the field evaluation passes. Float32 arithmetic is kept
// exactly where the stored figures depend on it: thresholds and the physical
// conversion are rounded to float32 the way the trained targets were.
#include "qorv/encoder/quality/field_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/encoder/quality/decoded_error.hpp"
#include "qorv/reader/decoded_values.hpp"

namespace qorv::encoder {

using core::Json;

// Turns block queries into pixel positions, normalised values into physical units, and frame and
// block numbers into model inputs. The pair from block_size_of fits block_grid_of, whose grid
// block_slot_info reads to find the pixels of each query. PhysicalUnits builds per-column tables
// once in its constructor and its methods then rewrite rows in place. Targets and predictions take
// separate paths, in double and in the reader's float32, and must both be in the same units before
// errors_in_place subtracts them. Malformed metadata and mismatched lengths are reported by
// exceptions.
std::pair<std::int64_t, std::int64_t> block_size_of(const std::optional<Json>& config) {
  // No config, or one without a block size, means one pixel per query.
  if (!config) return {1, 1};
  const Json* bs = core::find(*config, "block_size");
  if (!bs) return {1, 1};
  const Json list = core::list_copy(*bs);
  if (list.size() != 2) {
    throw core::ValueError(list.size() < 2
                               ? fmt::format("not enough values to unpack (expected 2, got {})", list.size())
                               : "too many values to unpack (expected 2)");
  }
  return {core::to_int(list[0]), core::to_int(list[1])};
}

BlockGrid block_grid_of(const Json& meta_info, std::pair<std::int64_t, std::int64_t> block_size,
                        const core::NdArray<bool>& pixel_mask) {
  const Json& shape = core::require(meta_info, "original_shape");
  // Height and width are read from entries 1 and 2, so three entries are enough and the band count
  // may be absent.
  if (!shape.is_array() || shape.size() < 3) throw core::ValueError("\"original_shape\" must list [T, H, W, C]");
  BlockGrid g;
  g.bh = block_size.first;
  g.bw = block_size.second;
  g.height = core::to_int(shape[1]);
  g.width = core::to_int(shape[2]);
  g.grid_width = core::to_int(core::require(meta_info, "width"));
  // block_slot_info divides by the block width and the grid width, so zero must be stopped here.
  if (g.bh < 1 || g.bw < 1) throw core::ValueError(fmt::format("invalid block size [{}, {}]", g.bh, g.bw));
  if (g.grid_width < 1) throw core::ValueError(fmt::format("invalid block grid width {}", g.grid_width));
  // Only the address is kept, so the caller's mask must outlive the grid. With a null pointer the
  // raster bounds alone decide which slots are valid.
  g.pixel_mask = pixel_mask ? &pixel_mask : nullptr;
  return g;
}

// Gives one row per query and one column per pixel of the block, in row order within the block.
// The frame list sets the number of rows; surplus block indices are ignored.
SlotInfo block_slot_info(const BlockGrid& g, std::span<const std::int64_t> frame_indices,
                         std::span<const std::int64_t> block_spatial_indices) {
  const std::int64_t n = static_cast<std::int64_t>(frame_indices.size());
  if (static_cast<std::int64_t>(block_spatial_indices.size()) < n) {
    throw core::ValueError("block indices and frame indices differ in length");
  }
  const std::int64_t A = g.bh * g.bw;
  SlotInfo out{core::NdArray<bool>({n, A}, false), core::NdArray<std::int64_t>({n, A})};
  // An empty mask is treated as none, which also keeps the last index from becoming -1.
  const bool* mask = g.pixel_mask && !g.pixel_mask->empty() ? g.pixel_mask->data() : nullptr;
  const std::int64_t last = mask ? g.pixel_mask->size() - 1 : 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t b = block_spatial_indices[static_cast<std::size_t>(i)];
    const std::int64_t t = frame_indices[static_cast<std::size_t>(i)];
    // Blocks are numbered row by row: with a grid width of 5, block 12 is at row 2, column 2. For
    // 4 x 4 blocks its slot 6 is then pixel y = 9, x = 10.
    const std::int64_t brow = b / g.grid_width, bcol = b % g.grid_width;
    for (std::int64_t s = 0; s < A; ++s) {
      const std::int64_t y = brow * g.bh + s / g.bw;
      const std::int64_t x = bcol * g.bw + s % g.bw;
      // In a raster 10 pixels wide, x = 10 is padding, yet this index equals that of the first
      // pixel in the next row. The index is stored regardless, so valid must be consulted before
      // pixel_index is used.
      const std::int64_t flat = (t * g.height + y) * g.width + x;
      bool ok = y < g.height && x < g.width;
      // Padding slots past the end read the last flag; they are invalid anyway.
      if (mask) ok = ok && mask[std::clamp<std::int64_t>(flat, 0, last)];
      out.valid[i * A + s] = ok;
      out.pixel_index[i * A + s] = flat;
    }
  }
  return out;
}

namespace {

// The normaliser's denominator, (max - min) + 1e-6 rounded twice in its
// element type (band normalisation).
template <typename T>
double normaliser_denominator(float lo, float hi) {
  // Both ends are rounded to T before the subtraction. For a span of 1 the added 1e-6 is lost in
  // half precision, giving exactly 1, while float32 keeps a value slightly above 1.
  const T span = static_cast<T>(static_cast<T>(hi) - static_cast<T>(lo));
  return static_cast<double>(static_cast<float>(static_cast<T>(static_cast<float>(span) + 1e-6f)));
}

// Nested lists are flattened depth first, so [[1], [2]] and [1, 2] give the same vector.
void flatten_into(const Json& v, std::vector<float>& out) {
  if (v.is_array()) {
    for (const auto& item : v) flatten_into(item, out);
  } else {
    out.push_back(static_cast<float>(core::to_float(v)));
  }
}

}  // namespace

std::vector<float> threshold_vector(const Json& threshold, std::int64_t n_bands) {
  std::vector<float> t;
  if (threshold.is_array()) {
    flatten_into(threshold, t);
    // A list with a single value applies to all bands; any other length must match the band count.
    if (t.size() == 1) t.assign(static_cast<std::size_t>(n_bands), t.front());
    if (static_cast<std::int64_t>(t.size()) != n_bands) {
      throw core::ValueError(fmt::format("residual threshold has {} values for {} bands", t.size(), n_bands));
    }
    return t;
  }
  // A plain number is repeated for each band. A negative band count is raised to 0, because as an
  // unsigned size it would be enormous.
  return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0)),
                            static_cast<float>(core::to_float(threshold)));
}

// Keeps two sets of tables: float32 minimum and scale for predictions, and double minimum and span
// for targets. Both have one entry per output column.
PhysicalUnits::PhysicalUnits(const Json& data_range, std::int64_t n_bands, std::int64_t block_factor, bool use_log,
                             bool single_pair_ok, TargetRounding rounding)
    : use_log_(use_log), rounding_(rounding) {
  std::vector<float> lo, hi;
  std::vector<double> lo_d, hi_d;  // as stored, for the targets
  if (!data_range.is_array() || data_range.empty()) {
    throw core::ValueError("\"data_range\" must hold one [min, max] pair per band");
  }
  // The first entry decides the form: a list means one pair per band, a number means a single pair
  // shared by all bands, which the caller has to permit.
  if (data_range[0].is_array()) {
    for (const auto& pair : data_range) {
      if (!pair.is_array() || pair.size() < 2) throw core::ValueError("\"data_range\" entries must be [min, max] pairs");
      lo_d.push_back(core::to_float(pair[0]));
      hi_d.push_back(core::to_float(pair[1]));
      lo.push_back(static_cast<float>(lo_d.back()));
      hi.push_back(static_cast<float>(hi_d.back()));
    }
  } else {
    if (!single_pair_ok) throw core::ValueError("\"data_range\" must hold one [min, max] pair per band");
    if (data_range.size() < 2) throw core::IndexError("list index out of range");
    lo_d.assign(static_cast<std::size_t>(n_bands), core::to_float(data_range[0]));
    hi_d.assign(static_cast<std::size_t>(n_bands), core::to_float(data_range[1]));
    lo.assign(lo_d.size(), static_cast<float>(lo_d.front()));
    hi.assign(hi_d.size(), static_cast<float>(hi_d.front()));
  }
  if (static_cast<std::int64_t>(lo.size()) != n_bands) {
    throw core::ValueError(fmt::format("\"data_range\" holds {} pairs for {} bands", lo.size(), n_bands));
  }
  // The range the normaliser found, in the units it worked in.
  std::vector<float> norm_lo = lo, norm_hi = hi;
  // Moves the target tables into the load's units; lo and hi stay as they are, so the tables for
  // predictions remain in the stored range's units.
  if (rounding.load) {
    units_lo_ = rounding.load->lo;
    units_span_ = rounding.load->span;
    for (std::size_t c = 0; c < lo.size(); ++c) {
      norm_lo[c] = rounding.load->units_of(lo_d[c]);
      norm_hi[c] = rounding.load->units_of(hi_d[c]);
      lo_d[c] = norm_lo[c];
      hi_d[c] = norm_hi[c];
    }
  }
  // The band varies fastest within a row: 3 bands with 4 pixels per block give 12 columns, and
  // column 7 is pixel 2, band 1.
  for (std::int64_t k = 0; k < block_factor; ++k) {
    for (std::size_t c = 0; c < lo.size(); ++c) {
      dmin_.push_back(lo[c]);
      scale_.push_back(hi[c] - lo[c]);
      // Normalisation divided by (max - min + 1e-6); see band_normalization.
      target_min_.push_back(lo_d[c]);
      target_span_.push_back((hi_d[c] - lo_d[c]) + 1e-6);
      // The divisor as rounded in the element type is kept beside the double span, so that
      // recover_targets can account for the gap between them.
      denominator_.push_back(rounding.half ? normaliser_denominator<core::float16>(norm_lo[c], norm_hi[c])
                                           : normaliser_denominator<float>(norm_lo[c], norm_hi[c]));
    }
  }
}

// Undoes only the min-max step, so the result is still in log space or in the load's units where
// those apply.
double PhysicalUnits::inner_target(std::size_t column, float normalised) const {
  return target_min_[column] + static_cast<double>(normalised) * target_span_[column];
}

// expm1 inverts log1p; the load's offset and span are applied only when no log was used.
double PhysicalUnits::target(std::size_t column, float normalised) const {
  const double v = inner_target(column, normalised);
  return use_log_ ? std::expm1(v) : units_lo_ + v * units_span_;
}

// The column comes from the position modulo the row width, so the span must start at the beginning
// of a row. Arithmetic stays in double and is rounded to float32 once, at the end.
void PhysicalUnits::convert_targets(std::span<float> rows) const {
  const std::size_t cols = target_span_.size();
  if (cols == 0) return;
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(target(i % cols, rows[i]));
}

// Besides converting the rows, gives each target's value in double and an estimate of how far
// rounding may have moved it from the source. The slack adds up the half steps of the roundings
// made on the way in.
void PhysicalUnits::recover_targets(std::span<float> rows, std::span<double> reference, std::span<float> slack) const {
  const std::size_t cols = target_span_.size();
  if (cols == 0) return;
  if (reference.size() < rows.size() || slack.size() < rows.size()) {
    throw core::ValueError("fewer target slots than targets");
  }
  const int bits = rounding_.half ? 11 : 24;
  // The rounding step doubles at each power of two, so a value just below one could be charged
  // half the step it really had. The factor is 1 + 2^-10 for half precision and 1 + 2^-23 for
  // float32.
  const double grow = 1.0 + std::ldexp(1.0, 1 - bits);  // a recovered value may sit a binade low
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t j = i % cols;
    const double n = std::fabs(static_cast<double>(rows[i]));
    const double d = denominator_[j];
    // x - min, then its quotient by the denominator, each rounded in the
    // element type; the recovery multiplies by the range in double.
    const double difference = n * d * grow;
    // The terms are the rounded difference, the rounded quotient scaled back by the divisor, and
    // the mismatch between divisor and span. In float32 with n = 0.5 and d near 4, the first two
    // are about 2^-23 each.
    double off = half_step(difference, bits) + d * half_step(n, bits) + n * std::fabs(d - target_span_[j]);
    const double x = inner_target(j, rows[i]);
    const double v = target(j, rows[i]);
    // The slope is taken at x + off, the upper end of the interval, because e^x is steepest there.
    if (use_log_) {
      // log1p rounded in the element type; e^x - 1 spreads what the log
      // space holds by the slope e^x.
      off = (off + half_step(x, bits)) * std::exp(x + off) ;
    }
    if (rounding_.load) {
      // The normaliser's steps scale out of the load's units; the load took
      // v - lo and its quotient by the span in float32, then stored the
      // quotient in the element type.
      const double u = std::fabs(x) * grow;
      // A load in half precision rounds its quotient twice, to 24 bits and then to 11, so both
      // half steps are charged.
      off = off * units_span_ + half_step(std::fabs(v - units_lo_) * grow, 24) +
            units_span_ * (half_step(u, 24) + (rounding_.half ? half_step(u, 11) : 0.0));
    }
    // The load rounds to float32 (a scale factor adds its own float32 step).
    off += half_step(v, rounding_.load ? 24 : bits) * (rounding_.scaled_load ? 3.0 : 1.0);
    reference[i] = v;
    // Narrowing to float32 can round down by a relative 2^-24, about 6e-8; the larger factor keeps
    // the stored slack from falling below the computed one.
    slack[i] = static_cast<float>(off * (1.0 + 1e-6));
    rows[i] = static_cast<float>(v);
  }
}

// Predictions go through the reader's own functions with float32 tables, so that they carry the
// reader's rounding. Using the double tables here would give slightly different values.
void PhysicalUnits::convert(std::span<float> rows) const {
  const std::size_t cols = scale_.size();
  if (cols == 0) return;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t j = i % cols;
    const float v = reader::denormalised(rows[i], scale_[j], dmin_[j]);
    rows[i] = use_log_ ? reader::log_restored(v) : v;
  }
}

// Replaces each target with target minus prediction, keeping the sign.
void errors_in_place(std::span<float> targets, std::span<const float> prediction) {
  if (prediction.size() < targets.size()) throw core::ValueError("fewer predictions than targets");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const float t = targets[i];
    // A target that is not finite has nothing to be measured against and becomes NaN, whatever the
    // prediction.
    if (!std::isfinite(t)) {
      targets[i] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const float d = t - prediction[i];
    // A finite target with an unusable prediction becomes +inf, which exceeds any finite
    // threshold, whereas NaN would fail each such comparison.
    targets[i] = std::isfinite(d) ? d : std::numeric_limits<float>::infinity();
  }
}

// Returns ascending frame numbers without repeats. Asking for more frames than exist gives all T,
// and asking for one gives frame 0.
std::vector<std::int64_t> evenly_spaced_frames(std::int64_t n_frames, std::int64_t T) {
  const std::int64_t n = std::min(n_frames, T);
  if (n < 0) throw core::ValueError(fmt::format("cannot space {} frames evenly", n));
  std::vector<std::int64_t> frames;
  if (n == 0) return frames;
  if (n == 1) return {0};
  // Both ends are included: 5 frames out of 10 use a step of 2.25, and the points 0, 2.25, 4.5,
  // 6.75 and 9 become 0, 2, 4, 7 and 9 under the default rounding of halves to even.
  const double step = static_cast<double>(T - 1) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    // The last point is set directly, so rounding in the product cannot move it off the final
    // frame.
    const double point = i == n - 1 ? static_cast<double>(T - 1) : static_cast<double>(i) * step;
    frames.push_back(static_cast<std::int64_t>(std::nearbyint(point)));
  }
  std::sort(frames.begin(), frames.end());
  // unique removes only neighbouring repeats, so it relies on the sort before it.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

void require_positive_batch(std::int64_t batch_size) {
  if (batch_size < 1) throw core::ValueError(fmt::format("batch_size must be at least 1, got {}", batch_size));
}

// Row i joins the spatial coordinates of blocks[i] with the time of frames[i]. The block list sets
// the number of rows, so frames must be at least as long.
core::NdArray<float> block_coords(const core::NdArray<float>& xyz_cache, const core::NdArray<float>& time_lut,
                                  std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks) {
  const std::int64_t n = static_cast<std::int64_t>(blocks.size());
  // Two spatial columns (pixel or planar coordinates) or three (the sphere).
  const std::int64_t d = xyz_cache.ndim() == 2 ? xyz_cache.shape(1) : 0;
  // A table that is not two-dimensional was given d = 0 above, so it is refused here too.
  if (d != 2 && d != 3) throw core::ValueError("the spatial coordinate table must have two or three columns");
  const std::int64_t n_blocks = xyz_cache.shape(0);
  core::NdArray<float> coords({n, d + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t b = blocks[static_cast<std::size_t>(i)];
    const std::int64_t t = frames[static_cast<std::size_t>(i)];
    // The tables are read by flat index below, where a bad block number could land on another row
    // or outside the data.
    if (b < 0 || b >= n_blocks) throw core::IndexError(fmt::format("block {} is outside the coordinate table", b));
    if (t < 0 || t >= time_lut.size()) throw core::IndexError(fmt::format("frame {} is outside the time table", t));
    // Rows are d + 1 wide with time last: for two spatial columns, row 3 starts at index 9 and its
    // time is at 11.
    for (std::int64_t k = 0; k < d; ++k) coords[(d + 1) * i + k] = xyz_cache[d * b + k];
    coords[(d + 1) * i + d] = time_lut[t];
  }
  return coords;
}

core::NdArray<float> evaluate(const ForwardFn& forward, const core::NdArray<float>& coords, std::int64_t columns) {
  core::NdArray<float> out = forward(coords);
  const std::int64_t rows = coords.shape(0);
  // Only the total number of values is compared, so the model may return them in another shape;
  // they are then viewed as one row per query.
  if (out.size() != rows * columns) {
    throw core::ValueError(fmt::format("the model returned {} values for {} rows of {} outputs", out.size(), rows,
                                       columns));
  }
  return out.reshape({rows, columns});
}

}  // namespace qorv::encoder
