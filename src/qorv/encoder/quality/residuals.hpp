// The residual pass: evaluates the trained field at every valid value of the
// training cube (held in memory or read from a streaming source), compares
// target and prediction in physical units against the per-band threshold and
// returns the outliers, with the model's error before and after correction.
#pragma once

#include <cstdint>
#include <optional>

#include "qorv/core/json.hpp"
#include "qorv/encoder/quality/field_evaluation.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"

namespace qorv::encoder {

struct ResidualPass {
  OutlierTrack track;
  std::optional<core::Json> base;   // quality metrics of the model's error, source "model"
  std::optional<core::Json> resid;  // error left after correction, source "residual"
};

// Where compressors' residual passes differ.
struct ResidualStyle {
  // Each band counts its own finite errors (its own "n_valid"); otherwise a
  // pixel with any finite band counts once for every band.
  bool band_counts = false;
  // An error of exactly 0 is never an outlier, even at a threshold <= 0.
  bool zero_error_kept = false;
  const char* outlier_unit = "values";  // the outlier line's "% of ...)"
  bool line_without_outliers = true;     // print the outlier line for none too
  const char* progress_label = "Native Residual Stream";
  // The field is evaluated by another engine than the readers': their
  // outputs may differ in the last bits, so each value's error allows the
  // reader's field this many of the band's spans away, and the decoded
  // value one float32 step away.
  double other_engine_span_share = 0.0;
  // The pass keeps no corrections: it decodes every value only to measure
  // the field and to refuse a valid value it decodes to no finite number,
  // and prints no scan or outlier line.
  bool check_only = false;
};

// A value is an outlier when its error is not below the band's threshold
// (|d| < t keeps it). The figures (the records before and after
// correction) measure each value as a reader decodes it against its
// reference in double: the source's own value where the field holds it
// (InMemoryField::source_values), else the recovered target. Values whose target is not finite count as no data:
// they are neither outliers nor counted, and a pixel without any such band
// is not counted at all. A finite target the field cannot reach (error not
// finite) counts with an infinite error and is an outlier that no stored
// correction can hold. ValueError for a batch size below 1, a threshold of
// the wrong length and arrays that do not match the block layout.
//
// `requested` is the threshold the run asks for, which the values the pass
// leaves to the field are counted against (the track's `kept_past`); null:
// `threshold`. It differs from the selection threshold where the selection
// keeps room below it for the rounding of stored corrections.
ResidualPass residual_pass_in_memory(const InMemoryField& field, const core::Json& threshold,
                                     std::int64_t batch_size, const ResidualStyle& style = {},
                                     const core::Json& requested = nullptr);
ResidualPass residual_pass_streaming(const StreamingField& field, const core::Json& threshold,
                                     std::int64_t batch_size, const core::Json& requested = nullptr,
                                     const ResidualStyle& style = {});

}  // namespace qorv::encoder
