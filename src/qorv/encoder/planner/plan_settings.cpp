// The settings checks of a run.
#include "qorv/encoder/planner/plan_settings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/element_types.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/chunk_contract.hpp"

namespace qorv::encoder {

namespace {

// A number the scale rule of every source and record takes as one.
bool positive_finite(const core::Json& v) {
  // Text, null and booleans are turned away first, so the conversion to double below only meets
  // numbers.
  if (!v.is_number() || v.is_boolean()) return false;
  // Only the not-positive-or-not-finite fault counts here. A number that is fine in itself but
  // that single precision cannot hold returns true and is left to single_precision_fault, so the
  // two kinds of fault get different messages.
  return format::value_scale_fault(v.get<double>()) != format::ScaleFault::not_positive_finite;
}

// A quantity that may be 0 but has no meaning below it or when not finite.
void check_finite_at_least_zero(double v, std::string_view name) {
  // The condition is a negated conjunction, so NaN is refused along with infinities and negative
  // numbers; 0 passes.
  if (!(std::isfinite(v) && v >= 0.0)) {
    throw core::ValueError(fmt::format("{} must be a finite number of at least 0, not {}", name, core::float_repr(v)));
  }
}

// What is wrong with a finite scale above 0, named by `setting`, that
// single precision, which the chunk readers scale values in, cannot hold;
// nullopt when it holds it.
std::optional<std::string> single_precision_fault(double x, std::string_view setting, std::string_view name) {
  // Expects a value that positive_finite has accepted: the third fault, not positive or not
  // finite, is not tested here and would come back as nullopt, as if the scale were fine. Callers
  // therefore run positive_finite first.
  const auto fault = format::value_scale_fault(x);
  if (fault == format::ScaleFault::past_single_precision) {
    // `setting` carries the value and opens the line, while the bare `name` closes it. For 1e+39
    // under "data_scale" the text starts with "data_scale 1e+39 scales every value past single
    // precision" and ends with "give a smaller data_scale".
    return fmt::format("{}: every value would be infinite; give a smaller {}",
                       scaled_past_single_precision(setting, "every value"), name);
  }
  if (fault == format::ScaleFault::below_single_precision) {
    return fmt::format("{} is below the smallest single-precision number (1.4e-45), which values are scaled in: "
                       "every value would be 0",
                       setting);
  }
  return std::nullopt;
}

}  // namespace

std::string scaled_past_single_precision(std::string_view setting, std::string_view which) {
  return fmt::format("{} scales {} past single precision (+-3.4e38), which values are scaled in", setting, which);
}

std::string scale_setting_text(std::string_view name, const core::Json& scale) {
  return fmt::format("{} {}", name, core::repr_prefix(scale));
}

core::DateTime plus_day(core::DateTime d) {
  // days_after gives no value when the next day cannot be held, and that becomes the error below.
  // The time of day is kept: 2015-07-11T10:30 becomes 2015-07-12T10:30.
  if (auto next = core::days_after(d, 1)) return *next;
  throw core::ValueError(fmt::format("date {} is out of the range the format can hold: the day after it is past "
                                     "{}-12-31",
                                     d.date_str(), core::kMaxYear));
}

void check_data_scale(const core::Json& scale, std::optional<std::int64_t> n_bands, std::string_view name) {
  // A single number applies to every band, so this branch returns without looking at n_bands.
  if (!scale.is_array()) {
    if (!positive_finite(scale)) {
      throw core::ValueError(fmt::format("{} must be a finite number above 0, not {}", name, core::repr_prefix(scale)));
    }
    if (auto fault = single_precision_fault(scale.get<double>(), scale_setting_text(name, scale), name)) {
      throw core::ValueError(*fault);
    }
    return;
  }
  // An empty list has no element for the loop below to refuse, and without n_bands its length
  // would not be tested either, so it is caught here.
  if (scale.empty()) throw core::ValueError(fmt::format("{} must hold one number or one per band, not []", name));
  // Bands are counted from 1 in the messages: [1.0, 0] is refused for its second entry as "(band
  // 2)".
  for (std::size_t b = 0; b < scale.size(); ++b) {
    if (!positive_finite(scale[b])) {
      throw core::ValueError(
          fmt::format("{} must be finite numbers above 0, not {} (band {})", name, core::repr_prefix(scale[b]), b + 1));
    }
    // The band number goes into the setting's text only; the closing advice still uses the plain
    // name, which is what the user can change.
    const std::string setting = fmt::format("{} (band {})", scale_setting_text(name, scale[b]), b + 1);
    if (auto fault = single_precision_fault(scale[b].get<double>(), setting, name)) throw core::ValueError(*fault);
  }
  // The length is tested after the values, so a list with both faults is reported for its first
  // bad value. One entry serves any number of bands; 3 entries for 4 bands are refused, and
  // without n_bands any length above 0 passes.
  if (n_bands && scale.size() != 1 && static_cast<std::int64_t>(scale.size()) != *n_bands) {
    throw core::ValueError(fmt::format("{} has {} values for {} bands", name, scale.size(), *n_bands));
  }
}

void check_valid_range(double low, double high, std::string_view name) {
  // Written so that a NaN bound fails too.
  if (!(low <= high)) {
    throw core::ValueError(fmt::format("{} must be two numbers [low, high] with low not above high (a bound may be "
                                       "infinite), not [{}, {}]",
                                       name, core::float_repr(low), core::float_repr(high)));
  }
}

std::optional<std::string> check_mask_mode(std::string_view mode, std::string_view name) {
  // The comparison is exact, case included, so "Static" is outside the list and gets the line. The
  // result is a message to print, not an exception: the run goes on.
  if (std::find(std::begin(MASK_MODES), std::end(MASK_MODES), mode) != std::end(MASK_MODES)) return std::nullopt;
  return fmt::format("{} {} is none of {}: each frame keeps its own mask, as with dynamic", name,
                     core::repr_prefix(mode), fmt::join(MASK_MODES, ", "));
}

std::optional<core::DateTime> inclusive_end(const std::optional<core::DateTime>& value) {
  if (!value) return std::nullopt;
  const core::DateTime& v = *value;
  // Midnight is read from the value's own clock fields. The result, 23:59:59, is no longer
  // midnight, so applying this function twice changes nothing; the window functions rely on that
  // when they pass an end on to one another. Example: 2015-08-20T00:00:00 becomes
  // 2015-08-20T23:59:59, while 2015-08-20T06:00:00 stays as it is.
  if (v.hour() == 0 && v.minute() == 0 && v.second() == 0 && v.microsecond() == 0) {
    core::DateTime out = v;
    out.local += std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59);
    return out;
  }
  return v;
}

void check_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& given_end,
                       std::string_view start_name, std::string_view end_name) {
  // The end is widened before the comparison. A start of 2015-08-20T10:00 with the end 2015-08-20
  // is therefore a valid window, ending at 23:59:59, although the end as given lies before the
  // start.
  const std::optional<core::DateTime> end = inclusive_end(given_end);
  if (start && end && *end < *start) {
    throw core::ValueError(fmt::format("{} {} is before {} {}: the date window runs backwards", end_name,
                                       end->isoformat(), start_name, start->isoformat()));
  }
}

bool window_takes(const core::DateTime& date, const std::optional<core::DateTime>& start,
                  const std::optional<core::DateTime>& end) {
  if (start && date < *start) return false;
  // The end may be passed as given or already widened; both give the same answer.
  const std::optional<core::DateTime> last = inclusive_end(end);
  return !(last && date > *last);
}

WindowFrames frames_in_window(const std::vector<core::DateTime>& dates, const std::optional<core::DateTime>& start,
                              const std::optional<core::DateTime>& end) {
  WindowFrames frames;
  // Each index goes into exactly one of the two lists, in rising order, so their sizes add up to
  // the number of dates.
  for (std::size_t i = 0; i < dates.size(); ++i) {
    (window_takes(dates[i], start, end) ? frames.taken : frames.left_out).push_back(i);
  }
  return frames;
}

namespace {

// The refusal of a window that takes none of `dates` (not empty).
[[noreturn]] void refuse_empty_window(const std::vector<core::DateTime>& dates,
                                      const std::optional<core::DateTime>& start,
                                      const std::optional<core::DateTime>& given_end, std::string_view start_name,
                                      std::string_view end_name) {
  // Needs at least one date, since both iterators are dereferenced, and at least one end of the
  // window, since the last message reads start and end without a test. A window with neither end
  // takes every frame, so it does not lead here.
  const std::optional<core::DateTime> end = inclusive_end(given_end);
  const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
  // With only a start, taking no frame means that every date lies before it, so the latest date
  // shows how far off the window is. The case below mirrors this with the earliest date.
  if (start && !end) {
    throw core::ValueError(fmt::format("{} {} is after the last frame's date {}", start_name, start->isoformat(),
                                       last->isoformat()));
  }
  if (end && !start) {
    throw core::ValueError(fmt::format("{} {} is before the first frame's date {}", end_name, end->isoformat(),
                                       first->isoformat()));
  }
  // With both ends given, the frames may lie before the window, after it or on both sides: frames
  // of 1 and 31 July miss a window from 10 to 20 July. The message therefore gives their whole
  // span.
  throw core::ValueError(fmt::format("{} {} to {} {} holds none of the frames, dated {} to {}", start_name,
                                     start->isoformat(), end_name, end->isoformat(), first->isoformat(),
                                     last->isoformat()));
}

// "The date window 2015-07-11T00:00:00 to 2015-08-20T23:59:59", "... from
// <start>", "... up to <end>".
std::string window_text(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& given_end) {
  const std::optional<core::DateTime> end = inclusive_end(given_end);
  if (start && end) return fmt::format("The date window {} to {}", start->isoformat(), end->isoformat());
  if (start) return fmt::format("The date window from {}", start->isoformat());
  // Reached when there is no start, so the end must be present; callers ask for this text only
  // when a frame was left out, which takes at least one end.
  return fmt::format("The date window up to {}", end->isoformat());
}

}  // namespace

std::optional<std::string> left_out_line(const std::vector<core::DateTime>& dates, const WindowFrames& frames,
                                         const std::optional<core::DateTime>& start,
                                         const std::optional<core::DateTime>& end) {
  std::vector<core::DateTime> left_out;
  // The indices in `frames` must come from this same `dates` vector, as they are used without a
  // range check.
  for (std::size_t i : frames.left_out) left_out.push_back(dates[i]);
  return left_out_line(frames.taken.size(), left_out, start, end);
}

std::optional<std::string> left_out_line(std::size_t n_taken, const std::vector<core::DateTime>& left_out,
                                         const std::optional<core::DateTime>& start,
                                         const std::optional<core::DateTime>& end) {
  // This return also protects the lines below: the first and last date exist only in a list that
  // is not empty.
  if (left_out.empty()) return std::nullopt;
  const auto [first, last] = std::minmax_element(left_out.begin(), left_out.end());
  const std::string dated = left_out.size() == 1
                                ? fmt::format("dated {}", first->isoformat())
                                : fmt::format("the first dated {}, the last {}", first->isoformat(), last->isoformat());
  // The total is rebuilt from the two parts: 10 frames taken and 2 left out read "takes 10 of the
  // 12 frames and leaves out 2".
  return fmt::format("{} takes {} of the {} frames and leaves out {}, {}", window_text(start, end), n_taken,
                     n_taken + left_out.size(), left_out.size(), dated);
}

std::vector<std::size_t> take_window_frames(const std::vector<core::DateTime>& dates,
                                            const std::optional<core::DateTime>& start,
                                            const std::optional<core::DateTime>& end, std::string_view start_name,
                                            std::string_view end_name) {
  // Checked first because a backwards window takes no frame either and would otherwise be reported
  // as one that merely holds none.
  check_date_window(start, end, start_name, end_name);
  WindowFrames frames = frames_in_window(dates, start, end);
  // Leaving here when nothing was left out covers an empty `dates` and a window without ends, the
  // two inputs refuse_empty_window cannot handle. It has to stay ahead of that call. The explicit
  // move is needed because a member of a local object is not moved from implicitly on return.
  if (frames.left_out.empty()) return std::move(frames.taken);
  if (frames.taken.empty()) refuse_empty_window(dates, start, end, start_name, end_name);
  // The optional is dereferenced untested: left_out is not empty at this point, so left_out_line
  // returns a text.
  std::cout << *left_out_line(dates, frames, start, end) << "\n" << std::flush;
  return std::move(frames.taken);
}

DateWindow resolve_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& given_end,
                               const std::vector<core::DateTime>& dates, std::string_view start_name,
                               std::string_view end_name) {
  check_date_window(start, given_end, start_name, end_name);
  const std::optional<core::DateTime> end = inclusive_end(given_end);
  // Must precede the search for the first and last date, whose results are dereferenced.
  if (dates.empty()) throw core::IndexError("the input has no frames");
  const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
  DateWindow w{start.value_or(*first), end.value_or(*last)};
  // A single frame at 2015-07-11T10:30 with no ends given makes start and end equal, so the end
  // moves to 2015-07-12T10:30. The test also holds when a lone start lies after the last frame, or
  // a lone end before the first; the check below then refuses the window.
  if (!(w.end > w.start)) w.end = plus_day(w.start);
  // Tests the ends as the caller gave them, not `w`, whose missing ends were filled in and whose
  // end may have been stretched.
  const bool holds_one =
      std::any_of(dates.begin(), dates.end(), [&](const core::DateTime& d) { return window_takes(d, start, end); });
  if (!holds_one) refuse_empty_window(dates, start, end, start_name, end_name);
  return w;
}

void check_block_size(std::int64_t bh, std::int64_t bw, const std::optional<std::string>& train_mode,
                      std::optional<std::int64_t> n_bands, std::string_view name) {
  // This lower limit holds for every train mode, so it comes before the mode is looked at.
  if (bh < 1 || bw < 1) throw core::ValueError(fmt::format("{} must be at least 1, got ({}, {})", name, bh, bw));
  // The resolved name is what the comparison below needs: an absent mode has become the default
  // one and an alias its own name.
  const std::string mode = resolve_train_mode(train_mode);
  // The LibTorch network that reads this mode's containers takes any block.
  if (mode == "tcnn_cuda") return;
  using L = engine::ConfigLimits;
  // The sides are tested before the number of outputs, because the product further down relies on
  // their upper limit.
  if (!engine::decodes_block(bh, bw)) {
    throw core::ValueError(fmt::format("{} must be at most {} in train mode {}, whose containers the native engine "
                                       "reads, got ({}, {})",
                                       name, L::kMaxBlockSide, mode, bh, bw));
  }
  // Sides are bounded above, so the product cannot overflow.
  if (n_bands && *n_bands > 0 && *n_bands * bh * bw > L::kMaxOutputs) {
    // The count is bands times rows times columns: 10 bands with a (4, 4) block ask for 160 values
    // per query. An absent band count, or one below 1, skips this test.
    throw core::ValueError(fmt::format("{} ({}, {}) with {} bands asks the decoder for {} values per query; the "
                                       "engine takes at most {}",
                                       name, bh, bw, *n_bands, *n_bands * bh * bw, L::kMaxOutputs));
  }
}

void check_only_tiles(const std::vector<std::vector<std::int64_t>>& tiles, std::optional<TileGrid> grid,
                      std::string_view name) {
  if (tiles.empty()) throw core::ValueError(fmt::format("{} selects no tile: nothing to encode", name));
  // Without a grid, only an empty selection can be refused.
  if (!grid) return;
  for (const auto& tile : tiles) {
    // The size is tested first so that tile[0] and tile[1] exist when they are read. In a grid of
    // 2 x 3 tiles, [1, 2] is the last valid entry; [2, 0], [0, -1] and [0, 1, 0] are refused.
    const bool inside = tile.size() == 2 && tile[0] >= 0 && tile[0] < grid->rows && tile[1] >= 0 && tile[1] < grid->cols;
    if (!inside) {
      throw core::ValueError(fmt::format("{} names the tile [{}], outside the grid of {} x {} spatial tiles (row 0 "
                                         "to {}, column 0 to {})",
                                         name, fmt::join(tile, ", "), grid->rows, grid->cols, grid->rows - 1,
                                         grid->cols - 1));
    }
  }
}

void check_only_tiles_tiling(bool has_selection, bool tiling, std::string_view name, std::string_view switch_name) {
  // What counts is that a selection was given, not what it holds; an empty one is the concern of
  // check_only_tiles.
  if (has_selection && !tiling) {
    throw core::ValueError(fmt::format("{} selects tiles, but {} is false, so the input is one tile; enable tiling or "
                                       "remove {}",
                                       name, switch_name, name));
  }
}

void check_out_dtype(const std::string& dtype, std::string_view name) {
  if (!core::is_element_type_name(dtype)) {
    throw core::ValueError(fmt::format("{} {} is not a data type (float32, float64, int16, uint8, ...)", name,
                                       core::repr_prefix(dtype)));
  }
}

void check_overlap(std::int64_t overlap, std::string_view name) {
  if (overlap < 0) throw core::ValueError(fmt::format("{} must be >= 0", name));
}

void check_gpu_mem_gb(const std::optional<double>& gpu_mem_gb, std::string_view name) {
  if (gpu_mem_gb) check_finite_at_least_zero(*gpu_mem_gb, name);
}

void check_residual_threshold(const std::vector<double>& thresholds, std::optional<std::int64_t> n_bands,
                              std::string_view name) {
  for (double t : thresholds) check_finite_at_least_zero(t, name);
  const std::size_t n = thresholds.size();
  // An empty list passes the loop above, so only a known band count refuses it, as "0 values for 3
  // bands". A single threshold goes with any number of bands.
  if (n_bands && n != 1 && static_cast<std::int64_t>(n) != *n_bands) {
    throw core::ValueError(fmt::format("{} has {} values for {} bands", name, n, *n_bands));
  }
}

void check_learning_rate(double lr, std::string_view name) { check_finite_at_least_zero(lr, name); }

void check_count(std::int64_t value, std::string_view name) {
  if (value < 1) throw core::ValueError(fmt::format("{} must be at least 1, got {}", name, value));
}

void check_band_names(std::int64_t n_names, std::int64_t n_bands, std::string_view whose) {
  // Only a shortage is refused: 3 names for 4 bands throw, 5 names pass. `whose` is joined
  // directly to "band_names", so it must bring its own trailing space.
  if (n_names < n_bands) {
    throw core::ValueError(fmt::format("{}band_names has {} names for {} bands", whose, n_names, n_bands));
  }
}

}  // namespace qorv::encoder
