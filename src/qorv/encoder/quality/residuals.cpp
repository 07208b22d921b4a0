// The residual passes. Every batch goes through one selection routine (the
// one-pixel case is the block case with one slot per row), except all-finite
// one-pixel batches, which the engine's residual filter may take whole.
#include "qorv/encoder/quality/residuals.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/encoder/quality/decoded_error.hpp"
#include "qorv/encoder/quality/quality_metrics.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::encoder {

namespace {

using core::Json;

constexpr std::int64_t kMaxRowsPerCall = 65536;

// Statistics before and after correction, and the outliers, of one pass.
struct ErrorSums {
  ErrorSums(std::int64_t C, std::vector<double> requested)
      : model_sse(C, 0.0), model_sae(C, 0.0), model_max(C, 0.0), resid_sse(C, 0.0), resid_sae(C, 0.0),
        resid_max(C, 0.0), beyond(C, 0), band_n(C, 0.0), requested(std::move(requested)) {
    track.kept_error.assign(static_cast<std::size_t>(C), 0.0);
    track.kept_past.assign(static_cast<std::size_t>(C), 0);
    track.kept_worst.assign(static_cast<std::size_t>(C), 0.0);
    track.kept_single.assign(static_cast<std::size_t>(C), 0);
    track.kept_single_at.assign(static_cast<std::size_t>(C), 0.0);
  }
  std::vector<double> model_sse, model_sae, model_max, resid_sse, resid_sae, resid_max;
  // Per band, the valid values the field decodes to no finite number, or so
  // far off that their correction leaves single precision.
  std::vector<std::int64_t> beyond;
  std::vector<double> band_n;  // finite errors per band
  std::vector<double> requested;  // per band, the threshold the run asks for
  std::int64_t valid_total = 0;
  OutlierTrack track;

  // A value the pass leaves to the field, as a reader will decode it.
  // `least` gives the error it surely has (against the source's own value
  // where the pass holds it, else least_decoded_error), what the threshold
  // warning counts. It never exceeds `error`, so it is worked out only
  // where `error` is past the asked threshold: most values of a pass skip
  // it, and the worst error of the values past the threshold, the one the
  // warning gives, is the worst of all whenever any value is past it.
  // `source`: the source's value, NaN when unknown.
  template <typename Least>
  void keep(std::size_t c, double error, Least&& least, double source) {
    track.kept_error[c] = std::max(track.kept_error[c], error);
    if (!(error > requested[c])) return;
    const double surely = least();
    track.kept_worst[c] = std::max(track.kept_worst[c], surely);
    if (!(surely > requested[c])) return;
    ++track.kept_past[c];
    if (single_precision_error(source) > requested[c]) {
      ++track.kept_single[c];
      track.kept_single_at[c] = std::max(track.kept_single_at[c], std::fabs(source));
    }
  }
};

void flatten_reals(const Json& v, std::vector<double>& out) {
  if (!v.is_array()) {
    out.push_back(core::to_float(v));
    return;
  }
  for (const auto& item : v) flatten_reals(item, out);
}

// Per band, the threshold the run asks for, in double (a float32 rounding
// up would hide a value just past it): `requested`, or the selection
// threshold when there is none. The residual-threshold length error
// otherwise.
std::vector<double> requested_per_band(const Json& requested, const std::vector<float>& selection) {
  if (requested.is_null()) return {selection.begin(), selection.end()};
  std::vector<double> t;
  flatten_reals(requested, t);
  if (t.size() == 1) t.assign(selection.size(), t.front());
  if (t.size() != selection.size()) {
    throw core::ValueError(fmt::format("residual threshold has {} values for {} bands", t.size(), selection.size()));
  }
  return t;
}

// One batch as a reader will decode it, value by value (n*A*C): the
// field's physical value, the target in double and its slack. With
// `exact`, the targets are the source's own values, and slack only allows
// for another reader's field.
struct BatchDecoding {
  const float* field = nullptr;
  const double* reference = nullptr;
  const float* slack = nullptr;
  bool exact = false;
  double error(std::size_t i) const { return decoded_error(reference[i], field[i], 0.0f, slack[i]); }
  double least_error(std::size_t i) const {
    return exact ? decoded_error(reference[i], field[i], 0.0f, 0.0f)
                 : least_decoded_error(reference[i], field[i], 0.0f, slack[i]);
  }
  double source(std::size_t i) const { return exact ? reference[i] : std::numeric_limits<double>::quiet_NaN(); }
  // The field's value as a reader decodes it, against the reference in
  // double: what every figure of the pass measures.
  double field_error(std::size_t i) const { return std::fabs(reference[i] - static_cast<double>(field[i])); }
  // A valid value (its reference is a number) that decodes to none.
  bool unreachable(std::size_t i) const { return !std::isfinite(field[i]) && std::isfinite(reference[i]); }
};

// The selection rule: a value the field leaves as it is.
bool within_threshold(float d, float threshold, bool zero_error_kept) {
  return std::fabs(d) < threshold || (zero_error_kept && d == 0.0f);
}

void add_outlier(ErrorSums& sums, std::int64_t index, float d, const BatchDecoding& decoding, std::size_t i) {
  sums.track.indices.push_back(index);
  sums.track.values.push_back(d);
  sums.track.field.push_back(decoding.field[i]);
  sums.track.reference.push_back(decoding.reference[i]);
  sums.track.slack.push_back(decoding.slack[i]);
}

// Selection and statistics of one batch of n rows x A slots x C bands.
// `valid` (n*A, or null for all valid) and `pixel` (n*A flat pixel indices)
// place the slots; the batch is reduced per band before it joins the totals.
void select_batch(ErrorSums& sums, const float* diff, const BatchDecoding& decoding, const bool* valid,
                  const std::int64_t* pixel, std::int64_t n, std::int64_t A, std::span<const float> thresholds,
                  bool zero_error_kept = false) {
  const std::size_t C = thresholds.size();
  std::vector<double> msse(C, 0.0), msae(C, 0.0), rsse(C, 0.0), rsae(C, 0.0), counts(C, 0.0);
  for (std::int64_t k = 0; k < n * A; ++k) {
    if (valid && !valid[k]) continue;
    bool any_finite = false;
    for (std::size_t c = 0; c < C; ++c) {
      const std::size_t i = static_cast<std::size_t>(k) * C + c;
      const float d = diff[i];
      if (decoding.unreachable(i)) {
        any_finite = true;
        ++sums.beyond[c];
        continue;
      }
      if (std::isnan(d)) continue;  // no data: neither counted nor stored
      any_finite = true;
      if (std::isinf(d)) {
        ++sums.beyond[c];
        continue;
      }
      counts[c] += 1.0;
      const double abs_d = decoding.field_error(i);
      const double sq = abs_d * abs_d;
      msse[c] += sq;
      msae[c] += abs_d;
      sums.model_max[c] = std::max(sums.model_max[c], abs_d);
      if (within_threshold(d, thresholds[c], zero_error_kept)) {
        rsse[c] += sq;
        rsae[c] += abs_d;
        sums.resid_max[c] = std::max(sums.resid_max[c], abs_d);
        sums.keep(c, decoding.error(i), [&] { return decoding.least_error(i); }, decoding.source(i));
      } else {
        add_outlier(sums, pixel[k] * static_cast<std::int64_t>(C) + static_cast<std::int64_t>(c), d, decoding, i);
      }
    }
    if (any_finite) ++sums.valid_total;
  }
  for (std::size_t c = 0; c < C; ++c) {
    sums.model_sse[c] += msse[c];
    sums.model_sae[c] += msae[c];
    sums.resid_sse[c] += rsse[c];
    sums.resid_sae[c] += rsae[c];
    sums.band_n[c] += counts[c];
  }
}

// The engine's filter selects by the rule above; what it leaves and what
// it stores are measured here as a reader will decode them. `rows` are the
// batch's pixels, ascending.
void add_filter_result(ErrorSums& sums, const engine::ResidualFilterResult& r, std::int64_t n,
                       std::span<const std::int64_t> rows, std::span<const float> diff, const BatchDecoding& decoding,
                       std::span<const float> thresholds, bool zero_error_kept) {
  const std::size_t C = sums.model_sse.size();
  auto check = [&](const std::vector<double>& v) {
    if (v.size() != C) throw core::ValueError("the residual filter returned sums of the wrong length");
  };
  for (const auto* v : {&r.model_sse, &r.model_sae, &r.model_max, &r.residual_sse, &r.residual_sae, &r.residual_max}) {
    check(*v);
  }
  if (r.batch_indices.size() != r.batch_values.size()) {
    throw core::ValueError("the residual filter returned indices and values of different lengths");
  }
  for (std::size_t c = 0; c < C; ++c) sums.band_n[c] += static_cast<double>(n);  // all-finite batches only
  sums.valid_total += n;
  const auto Ci = static_cast<std::int64_t>(C);
  for (std::size_t k = 0; k < r.batch_indices.size(); ++k) {
    const std::int64_t index = r.batch_indices[k];
    const auto row = std::lower_bound(rows.begin(), rows.end(), core::floor_div(index, Ci));
    if (row == rows.end() || *row != core::floor_div(index, Ci)) {
      throw core::ValueError(fmt::format("the residual filter returned the index {} outside its batch", index));
    }
    const auto i = static_cast<std::size_t>((row - rows.begin()) * Ci + core::floor_mod(index, Ci));
    add_outlier(sums, index, r.batch_values[k], decoding, i);
  }
  // The filter's own sums are of the float32 differences; the figures are
  // the decoded values' errors in double, measured here.
  std::vector<double> msse(C, 0.0), msae(C, 0.0), rsse(C, 0.0), rsae(C, 0.0);
  for (std::size_t i = 0; i < diff.size(); ++i) {
    const std::size_t c = i % C;
    const double e = decoding.field_error(i);
    msse[c] += e * e;
    msae[c] += e;
    sums.model_max[c] = std::max(sums.model_max[c], e);
    if (within_threshold(diff[i], thresholds[c], zero_error_kept)) {
      rsse[c] += e * e;
      rsae[c] += e;
      sums.resid_max[c] = std::max(sums.resid_max[c], e);
      sums.keep(c, decoding.error(i), [&] { return decoding.least_error(i); }, decoding.source(i));
    }
  }
  for (std::size_t c = 0; c < C; ++c) {
    sums.model_sse[c] += msse[c];
    sums.model_sae[c] += msae[c];
    sums.resid_sse[c] += rsse[c];
    sums.resid_sae[c] += rsae[c];
  }
}

// A valid value the field decodes beyond single precision, or to no
// number, cannot be stored: no correction brings it back, and its band
// would record an infinite bound. Without corrections the field left the
// reach the value range allows it, as a diverging training leaves it.
void refuse_values_beyond(const ErrorSums& sums, bool check_only) {
  for (std::size_t c = 0; c < sums.beyond.size(); ++c) {
    const std::int64_t n = sums.beyond[c];
    if (n == 0) continue;
    const char* cause = check_only ? ", out of the range its values allow; the chunk is not stored: train with a "
                                     "lower learning rate (train.lr), or "
                                   : ", which no correction brings back; the chunk is not stored: ";
    throw ChunkRefused(fmt::format("band {}: the field decodes {} valid value{} beyond single precision (+-3.4e38) "
                                   "or to no number{}{}",
                                   c, core::group_thousands(n), n == 1 ? "" : "s", cause, kFarValuesHint));
  }
}

ResidualPass finish(ErrorSums& sums, std::int64_t original_total_pixels, std::int64_t C, const char* head,
                    const std::string& tail, const ResidualStyle& style = {}) {
  refuse_values_beyond(sums, style.check_only);
  const std::size_t N = sums.track.indices.size();
  const double share = 100.0 * static_cast<double>(N) /
                       static_cast<double>(std::max<std::int64_t>(original_total_pixels * C, 1));
  if (!style.check_only && (N > 0 || style.line_without_outliers)) {
    std::cout << head << N << " values (" << core::fixed(share, 4) << tail << "\n" << std::flush;
  }
  ResidualPass out;
  if (style.band_counts) {
    out.base = finalize_band_metrics(sums.model_sse, sums.model_sae, sums.model_max, sums.band_n, "model");
    out.resid = finalize_band_metrics(sums.resid_sse, sums.resid_sae, sums.resid_max, sums.band_n, "residual");
    out.track = std::move(sums.track);
    return out;
  }
  const double count = static_cast<double>(sums.valid_total);
  out.base = finalize_metrics(sums.model_sse, sums.model_sae, sums.model_max, count, "model");
  out.resid = finalize_metrics(sums.resid_sse, sums.resid_sae, sums.resid_max, count, "residual");
  out.track = std::move(sums.track);
  return out;
}

std::int64_t product_of_first_three(const Json& meta_info) {
  const Json& shape = core::require(meta_info, "original_shape");
  if (!shape.is_array() || shape.size() < 3) throw core::ValueError("\"original_shape\" must list [T, H, W, C]");
  return core::to_int(shape[0]) * core::to_int(shape[1]) * core::to_int(shape[2]);
}

bool residuals_use_log(const Json& meta_info) {
  return format::log_flag_of(meta_info);
}

// Widens rows of the targets (float16 or float32) into `out`.
void gather_rows(const ValueArray& values, std::span<const std::int64_t> rows, std::int64_t cols, float* out) {
  values.visit([&](const auto& arr) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto* src = arr.data() + rows[i] * cols;
      for (std::int64_t j = 0; j < cols; ++j) out[static_cast<std::int64_t>(i) * cols + j] = static_cast<float>(src[j]);
    }
  });
}

// Values loaded through a scale factor other than 1 took a float32 product.
bool scaled_load(const Json& meta_info) {
  const Json* sf = core::find(meta_info, "scale_factor");
  if (!sf || sf->is_null()) return false;
  if (!sf->is_array()) return core::to_float(*sf) != 1.0;
  return std::any_of(sf->begin(), sf->end(), [](const Json& v) { return core::to_float(v) != 1.0; });
}

// Where a batch's slots lie in the source's own values (T*H*W*C, bands
// fastest): `pixel` (n*A) their flat pixel indices, `valid` (n*A, or null
// for all) the slots that are pixels of the cube.
struct SourceSlots {
  const double* values = nullptr;
  const double* scaled_rounding = nullptr;  // C, or null
  std::int64_t C = 0;
  const std::int64_t* pixel = nullptr;
  const bool* valid = nullptr;
  std::size_t slots = 0;

  // The targets become the source's values: the selection corrects towards
  // them and the decoded values are measured against them, exactly. A
  // target that is no data stays so.
  void take(std::vector<float>& targets, std::vector<double>& reference, std::vector<float>& slack) const {
    const auto bands = static_cast<std::size_t>(C);
    for (std::size_t k = 0; k < slots; ++k) {
      if (valid && !valid[k]) continue;
      const double* s = values + pixel[k] * C;
      for (std::size_t c = 0; c < bands; ++c) {
        const std::size_t i = k * bands + c;
        if (!std::isfinite(targets[i]) || !std::isfinite(s[c])) continue;
        reference[i] = s[c];
        targets[i] = static_cast<float>(s[c]);
        slack[i] = scaled_rounding ? static_cast<float>(scaled_rounding[c] * (1.0 + 1e-6)) : 0.0f;
      }
    }
  }
};

// Physical targets (in place), kept in double with their slack beside the
// field's physical values, for measuring the batch as a reader decodes it;
// the source's own values where `source` places them.
BatchDecoding recover(const PhysicalUnits& units, std::vector<float>& targets, const core::NdArray<float>& field,
                      std::vector<double>& reference, std::vector<float>& slack, const SourceSlots* source = nullptr,
                      double other_engine_span_share = 0.0) {
  reference.resize(targets.size());
  slack.resize(targets.size());
  units.recover_targets(targets, reference, slack);
  if (source) source->take(targets, reference, slack);
  if (other_engine_span_share > 0.0) {
    const auto cols = static_cast<std::size_t>(units.columns());
    for (std::size_t i = 0; i < slack.size(); ++i) {
      const double allowance = other_engine_span_share * std::fabs(static_cast<double>(units.span(i % cols))) +
                               2.0 * half_step(static_cast<double>(field.data()[i]), 24) +
                               2.0 * half_step(reference[i], 24);
      slack[i] = static_cast<float>(static_cast<double>(slack[i]) + allowance);
    }
  }
  return {.field = field.data(), .reference = reference.data(), .slack = slack.data(), .exact = source != nullptr};
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

ResidualPass residual_pass_in_memory(const InMemoryField& f, const Json& threshold, std::int64_t batch_size,
                                     const ResidualStyle& style, const Json& requested) {
  const Json& mi = f.meta_info;
  const std::int64_t C = core::to_int(core::require(mi, "n_bands"));
  const auto [bh, bw] = f.block_size;
  const std::int64_t A = bh * bw;
  const bool use_log = residuals_use_log(mi);
  const PhysicalUnits units(core::require(mi, "data_range"), C, A, use_log, true,
                            {.half = f.cpu_values.is_f16(), .scaled_load = scaled_load(mi), .load = f.load_units});
  const std::vector<float> thresholds = threshold_vector(threshold, C);
  if (!f.cpu_values || !f.cpu_mask || !f.xyz_cache || !f.time_lut) {
    throw core::RuntimeError("training data has not been prepared");
  }
  const std::int64_t frame_count = static_cast<std::int64_t>(core::list_copy(core::require(mi, "timestamps")).size());
  const std::int64_t grid_h = core::to_int(core::require(mi, "height"));
  const std::int64_t grid_w = core::to_int(core::require(mi, "width"));
  const std::int64_t spatial_size = grid_h * grid_w;
  const std::int64_t total = frame_count * spatial_size;
  const Json& shape = core::require(mi, "original_shape");
  const std::int64_t original_total_pixels = product_of_first_three(mi);
  require_positive_batch(batch_size);
  const std::int64_t batch = std::min(batch_size, kMaxRowsPerCall);
  const std::int64_t K = A * C;
  if (f.cpu_values.ndim() != 2 || f.cpu_values.shape(0) != total || f.cpu_values.shape(1) != K) {
    throw core::ValueError(fmt::format("training targets of shape {} do not match {} rows of {} values",
                                       core::shape_str(f.cpu_values.shape()), total, K));
  }
  if (f.cpu_mask.size() != total) {
    throw core::ValueError(fmt::format("training mask holds {} flags for {} rows", f.cpu_mask.size(), total));
  }
  const BlockGrid grid = block_grid_of(mi, f.block_size, f.pixel_mask);
  const SourceValues* source = f.source_values;
  if (source && source->values.size() != original_total_pixels * C) {
    throw core::ValueError(fmt::format("source values of shape {} do not match the cube's {} pixels of {} bands",
                                       core::shape_str(source->values.shape()), original_total_pixels, C));
  }
  if (source && !source->scaled_rounding.empty() && static_cast<std::int64_t>(source->scaled_rounding.size()) != C) {
    throw core::ValueError(fmt::format("source values carry {} scale roundings for {} bands",
                                       source->scaled_rounding.size(), C));
  }

  // One pixel per row, the rows being exactly the cube's pixels and the
  // evaluation mask the pixel mask: outliers can be selected row by row.
  bool one_pixel = A == 1 && core::to_int(shape[0]) == frame_count && core::to_int(shape[1]) == grid_h &&
                   core::to_int(shape[2]) == grid_w;
  one_pixel = one_pixel && f.pixel_mask && f.pixel_mask.size() == f.cpu_mask.size() &&
              std::equal(f.cpu_mask.begin(), f.cpu_mask.end(), f.pixel_mask.begin());
  one_pixel = one_pixel && core::env_text("PYQORV_RESIDUAL_FAST_PATH", "1") != "0";
  // The engine's filter stores zero errors at thresholds <= 0.
  const bool filter_allowed =
      !style.zero_error_kept || std::all_of(thresholds.begin(), thresholds.end(), [](float t) { return t > 0.0f; });

  ErrorSums sums(C, requested_per_band(requested, thresholds));
  if (!style.check_only) std::cout << " -> Total Pixels to scan: " << total << "\n" << std::flush;
  core::ProgressBar progress({.label = style.progress_label, .total = (total + batch - 1) / batch});
  std::vector<std::int64_t> rows, frames, blocks;
  std::vector<float> targets, slack;
  std::vector<double> reference;
  for (std::int64_t start = 0; start < total; start += batch) {
    const std::int64_t end = std::min(start + batch, total);
    rows.clear();
    for (std::int64_t g = start; g < end; ++g) {
      if (f.cpu_mask[g]) rows.push_back(g);
    }
    if (rows.empty()) {
      progress.update();
      continue;
    }
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    frames.resize(rows.size());
    blocks.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      frames[i] = rows[i] / spatial_size;
      blocks[i] = rows[i] % spatial_size;
    }
    core::NdArray<float> prediction = evaluate(f.forward, block_coords(f.xyz_cache, f.time_lut, frames, blocks), K);
    targets.resize(static_cast<std::size_t>(n * K));
    gather_rows(f.cpu_values, rows, K, targets.data());
    units.convert(prediction.span());
    SlotInfo slots;
    if (!one_pixel) slots = block_slot_info(grid, frames, blocks);
    SourceSlots source_slots;
    if (source) {
      source_slots = {.values = source->values.data(),
                      .scaled_rounding = source->scaled_rounding.empty() ? nullptr : source->scaled_rounding.data(),
                      .C = C,
                      .pixel = one_pixel ? rows.data() : slots.pixel_index.data(),
                      .valid = one_pixel ? nullptr : slots.valid.data(),
                      .slots = static_cast<std::size_t>(n * A)};
    }
    const BatchDecoding decoding = recover(units, targets, prediction, reference, slack,
                                           source ? &source_slots : nullptr, style.other_engine_span_share);
    errors_in_place(targets, prediction.span());
    const std::span<const float> diff(targets);

    if (one_pixel) {
      const bool engine_on = core::env_text("PYQORV_RESIDUAL_ENGINE", "1") != "0";
      if (engine_on && filter_allowed && f.engine && f.engine->has_residual_filter() && all_finite(diff)) {
        add_filter_result(sums, f.engine->residual_filter_1x1(rows, diff, thresholds), n, rows, diff, decoding,
                          thresholds, style.zero_error_kept);
      } else {
        select_batch(sums, diff.data(), decoding, nullptr, rows.data(), n, 1, thresholds, style.zero_error_kept);
      }
    } else {
      select_batch(sums, diff.data(), decoding, slots.valid.data(), slots.pixel_index.data(), n, A, thresholds,
                   style.zero_error_kept);
    }
    progress.update();
  }
  progress.close();
  sums.track.exact_reference = source != nullptr;
  return finish(sums, original_total_pixels, C, " -> Outlier escape track: ",
                fmt::format("% of {})", style.outlier_unit), style);
}

ResidualPass residual_pass_streaming(const StreamingField& f, const Json& threshold, std::int64_t batch_size,
                                     const Json& requested, const ResidualStyle& style) {
  const Json& mi = f.meta_info;
  const std::int64_t C = f.n_bands;
  const auto [bh, bw] = f.block_size;
  const std::int64_t A = bh * bw;
  const bool use_log = residuals_use_log(mi);
  const PhysicalUnits units(core::require(mi, "data_range"), C, A, use_log, false,
                            {.scaled_load = scaled_load(mi)});
  const std::vector<float> thresholds = threshold_vector(threshold, C);
  const std::int64_t frame_count = f.n_timesteps;
  const std::int64_t spatial_size = core::to_int(core::require(mi, "height")) * core::to_int(core::require(mi, "width"));
  const std::int64_t original_total_pixels = product_of_first_three(mi);
  require_positive_batch(batch_size);
  const std::int64_t batch = std::min(batch_size, kMaxRowsPerCall);
  const std::int64_t chunk = std::max<std::int64_t>(1, f.chunk_size);
  const std::int64_t K = A * C;
  const BlockGrid grid = block_grid_of(mi, f.block_size, f.pixel_mask);

  ErrorSums sums(C, requested_per_band(requested, thresholds));
  core::ProgressBar progress({.label = style.check_only ? style.progress_label : "Native Streaming Residual",
                              .total = (frame_count + chunk - 1) / chunk});
  std::vector<std::int64_t> frame_ids, frames, blocks;
  std::vector<float> targets, slack;
  std::vector<double> reference;
  for (std::int64_t frame_start = 0; frame_start < frame_count; frame_start += chunk) {
    const std::int64_t frame_end = std::min(frame_start + chunk, frame_count);
    frame_ids.clear();
    for (std::int64_t t = frame_start; t < frame_end; ++t) frame_ids.push_back(t);
    const core::NdArray<float> pool = f.read_frames(frame_ids);
    const std::int64_t nf = frame_end - frame_start;
    if (pool.size() != nf * spatial_size * K) {
      throw core::ValueError(fmt::format("streamed frames hold {} values, expected {} frames of {} x {}", pool.size(),
                                         nf, spatial_size, K));
    }
    for (std::int64_t local = 0; local < nf; ++local) {
      const std::int64_t frame_index = frame_ids[static_cast<std::size_t>(local)];
      const float* frame_values = pool.data() + local * spatial_size * K;
      for (std::int64_t start = 0; start < spatial_size; start += batch) {
        const std::int64_t end = std::min(start + batch, spatial_size);
        const std::int64_t n = end - start;
        frames.assign(static_cast<std::size_t>(n), frame_index);
        blocks.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) blocks[static_cast<std::size_t>(i)] = start + i;
        core::NdArray<float> prediction =
            evaluate(f.forward, block_coords(f.xyz_cache, f.time_lut, frames, blocks), K);
        targets.assign(frame_values + start * K, frame_values + end * K);
        units.convert(prediction.span());
        const BatchDecoding decoding = recover(units, targets, prediction, reference, slack);
        errors_in_place(targets, prediction.span());
        const SlotInfo slots = block_slot_info(grid, frames, blocks);
        select_batch(sums, targets.data(), decoding, slots.valid.data(), slots.pixel_index.data(), n, A, thresholds);
      }
    }
    progress.update();
  }
  progress.close();
  return finish(sums, original_total_pixels, C, " -> Streaming outlier track: ", "%)", {.check_only = style.check_only});
}

}  // namespace qorv::encoder
