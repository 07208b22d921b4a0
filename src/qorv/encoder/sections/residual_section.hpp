// The residual section of a rectified chunk blob and the residual builder
// around it. The section holds an always-empty main stream and the
// "chunked_v1" outlier track: per frame, zstd-compressed int32 position
// deltas and xz-compressed int8/int16 values, behind a frame offset table so
// a reader can decode any one frame alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"

namespace qorv::encoder {

struct CubeSize {
  std::int64_t T = 0, H = 0, W = 0, C = 0;
};

inline constexpr const char* kPerFrameInt16 = "perframe_int16";
inline constexpr const char* kNativeDn = "native";

// The outcome of encoding one track.
struct ResidualEncoding {
  core::Bytes section;
  std::string dtype = "int16";    // value type of the value blocks
  std::string value_mode;         // as stored; native falls back to perframe_int16
  std::optional<std::vector<double>> band_scales;  // native mode only
  std::int64_t outlier_count = 0;                  // outliers stored
  double outlier_value_scale = 1.0;                // max(|v|max / 32767, 1e-6), 1.0 when none
  // Per band: sum of squared and sum of absolute error of the corrected
  // values as a reader decodes them, and the largest error of any value as a
  // reader decodes it (decoded_error), corrected or left to the field,
  // with the slack its bound allows.
  std::vector<double> err_sq, err_abs, err_max;
  // Per band, the largest error of a corrected value as decoded, without
  // slack: what the figures after correction report.
  std::vector<double> corrected_max;
  // Per band, against ResidualBounds::threshold, with the error each value
  // surely has (its distance to the source's own value where the track
  // holds it, else least_decoded_error; the bound adds what the source or
  // another reader's field may differ by): the values past it (corrections
  // and values left to the field), how many of them are corrections past it
  // by their step, how many no float32 holds within it (single precision),
  // with the largest magnitude of those, and the largest such error of any
  // value; then the largest correction and the largest step it was stored
  // in.
  std::vector<std::int64_t> past, over, single;
  std::vector<double> single_at;
  std::vector<double> worst;
  std::vector<double> value_max, unit_max;
};

// What a stored correction is measured against, per band (empty: unknown).
struct ResidualBounds {
  std::vector<double> threshold;
};

// Encodes a track into the whole section (main-stream prefix included) and
// prints the summary line. Non-finite values are dropped with a warning; in
// native mode a quotient beyond int16 switches the chunk to perframe_int16
// with a warning. ValueError for sizes that do not fit the header, frames of
// more than 2^31 cells, indices outside the cube, or native mode without one
// positive scale per band.
ResidualEncoding encode_residual_section(const OutlierTrack& track, const CubeSize& size,
                                         const std::string& value_mode,
                                         const std::vector<double>& band_scales = {},
                                         const ResidualBounds& bounds = {});

// Folds the quantisation error of an encoding into the post-correction
// quality-metrics record, in place ("rmse", "mae", "max" per band); a band
// with its own "n_valid" is refined by that count, others by the record's.
void refine_residual_metrics(core::Json& record, const ResidualEncoding& encoding);

// One warning line on standard output for every band with values past the
// residual threshold as a reader decodes them (corrections too large for
// their frame's quantisation step or not finite, values the field leaves
// off by its float32 rounding): the band (its name when `band_names` has
// one), how many values, their largest error, the cause, and the asked and
// recorded bound. Silent for a band whose every value holds, even where the
// recorded bound allows for rounding above the asked one.
void warn_unheld_threshold(const ResidualEncoding& encoding, const core::Json& threshold, std::int64_t C,
                           const std::vector<std::string>& band_names = {});

// --- the residual builder ------------------------------------------------

struct ResidualValueMode {
  std::string value_mode = kPerFrameInt16;
  std::optional<std::vector<double>> band_scales;  // C positive scales in native mode
};

// "native" only when meta_info holds "band_scales" and an integer
// "src_dtype", the block is one pixel and there is one finite positive scale
// per band (a single scale stands for every band).
ResidualValueMode choose_residual_value_mode(const core::Json& meta_info,
                                             std::pair<std::int64_t, std::int64_t> block_size, std::int64_t C);

// Whether a numpy-style type name ("uint16", "<i2", "int", ...) names an
// integer type; texts that name no type are not integer.
bool is_integer_dtype_name(const core::Json& name);

// Native mode stores whole correction steps, which round by up to half a
// step. A band whose threshold is below half its data step gets a finer
// step (the data step halved until it is at most the threshold), printed
// with the reason; a threshold of 0 or below (or not finite) turns the
// chunk to perframe_int16. Other modes come back unchanged. ValueError
// "residual threshold has N values for C bands".
ResidualValueMode fit_correction_steps(ResidualValueMode mode, const core::Json& requested, std::int64_t C);

// The threshold the description records: the requested one (its number or
// list), or, where a decoded value's bound (its error and the rounding the
// reader allows for) is larger, a per-band list raised to that bound, so no
// recorded threshold goes unmet. A raise is printed in one line with both
// figures.
core::Json held_threshold(const ResidualEncoding& encoding, const core::Json& requested, std::int64_t C);

// The threshold handed to the residual computation: unchanged in
// perframe_int16 mode; in native mode one value per band, max(t - scale/2, 0),
// printed. ValueError "residual threshold has N values for C bands".
core::Json selection_threshold(const core::Json& requested, const ResidualValueMode& mode, std::int64_t C);

// The flat list of reals in a threshold (a number or any nesting of lists).
std::vector<double> flatten_threshold(const core::Json& threshold);

// The "scale" the residual description records: meta_info "scale_factor" as a
// real, band 0's entry of a per-band list, 1.0 when absent or empty.
double residual_scale_factor(const core::Json& meta_info);

struct ResidualBuild {
  core::Bytes section;
  core::Json description;  // the ten-key residual description
  ResidualEncoding encoding;
};

// Which threshold the residual computation selects corrections with.
enum class ResidualSelection {
  // In native mode each band's threshold less half its data step
  // (`selection_threshold`), chosen before the computation runs.
  reserve_rounding,
  // The requested threshold as given; the value mode is chosen after the
  // computation.
  as_requested,
};

// Runs the whole builder: value mode, selection threshold, the residual
// computation (`compute(threshold, quantize, requested)`, `requested` being
// the asked threshold the values are measured against), the section and the
// description. The caller refines its post-correction record with
// `encoding` when outliers were stored. With `blend_shares` > 1 a reader
// blends that many chunks' values at a cell, and each band's largest error
// is widened by the blend's rounding (reader::blend_rounding) at the band's
// largest magnitude (meta_info "data_range", in physical units) before the
// threshold is recorded.
using ComputeResidualsFn = std::function<OutlierTrack(const core::Json& threshold, const std::string& quantize,
                                                      const core::Json& requested)>;
ResidualBuild build_residual_section(const CubeSize& size, const core::Json& residual_threshold,
                                     const std::string& residual_dtype, const core::Json& meta_info,
                                     std::pair<std::int64_t, std::int64_t> block_size,
                                     const ComputeResidualsFn& compute,
                                     ResidualSelection selection = ResidualSelection::reserve_rounding,
                                     std::int64_t blend_shares = 1);

// "[0.0001, 0.5, 1e-05]": each real in its shortest round-trip form.
std::string bracketed_list(const std::vector<double>& values);

}  // namespace qorv::encoder
