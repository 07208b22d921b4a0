// Cross-checks of a container's two documents when it is opened. Each
// document may parse and carry a valid checksum and still contradict the
// other (a shape no chunk covers, two entries naming one file or one id, a
// chunk blob no entry lists, a time axis out of order, a stored time finer
// than a microsecond, which each reader would cut or show its own way);
// readers would then decode wrong values without a word, so such a
// container is refused with a ValueError naming the document and the field.
// The checks read only the documents and the archive directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::format {

// The largest size one axis of a cube may claim: a pixel or frame index of
// every reader is a 32-bit signed value.
inline constexpr std::int64_t MAX_AXIS_SIZE = 2147483647;

// `entry_names` is the archive's directory in archive order; `label` opens
// every message ("<label>: manifest.json chunks[3].bounds.y ...").
void check_documents(const Meta& meta, const Manifest& manifest, const std::vector<std::string>& entry_names,
                     std::string_view label);

// How far past its band's range a field's output is taken to reach, in
// spans of the range, on either side. The field ends in a linear layer
// trained toward [0, 1], so nothing bounds its output; a range is held only
// when the decode stays finite this far out, and what a field still gives
// beyond it is caught where every value is decoded (the residual pass).
inline constexpr double kFieldReach = 1.0;

// A band's value range [lo, hi] that single precision, in which values are
// normalised and decoded, holds: the decode value * span + lo, taken in
// float32 as the readers take it (reader/decoded_values.hpp), stays finite
// for every field output within kFieldReach spans of [0, 1], and so do the
// correction a writer stores against it and the corrected value. The one
// rule for stored ranges and for the ranges a compressor is about to train
// with.
bool within_single_precision(double lo, double hi);

// The one text of a range within_single_precision does not hold, `range`
// naming it with its ends ("band 0's range [4.8e+36, 1.917e+38]"): "<range>
// is too wide to decode in single precision (+-3.4e38)". Its ends may lie
// below the largest float; what overflows is the decode of a field output
// a span past them.
std::string too_wide_for_single_precision(std::string_view range);

// A chunk's "train_data_range" scales every value decoded from it: one
// [low, high] row for all bands or one per band, each two finite numbers
// with low <= high, both and their span within single precision, or an
// empty list, which decodes with [0.0, 1.0]. Anything else would decode to
// values in the wrong units, so it is a ValueError opened by `label`.
void check_train_data_range(const core::Json& rows, std::int64_t n_bands, std::string_view label);

}  // namespace qorv::format
