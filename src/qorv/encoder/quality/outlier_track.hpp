// The outlier track: the sparse corrections a residual pass selects and the
// residual section stores.
#pragma once

#include <cstdint>
#include <vector>

namespace qorv::encoder {

// Flat cube index ((t*H + y)*W + x)*C + c and the value (target minus
// prediction, physical units) that restores the target there; entry k of
// one belongs to entry k of the other.
//
// What a reader will decode there, entry by entry (empty when unknown): the
// field's value in physical units, the value it must restore in double
// precision, and how far that may lie from the source value (see
// decoded_error). `kept_error`, per band: the largest such error of the
// values the track leaves to the field.
//
// Of those values, per band (empty when unknown): how many the field leaves
// further from the source than the threshold the run asks for, and the
// largest error of any whose bound passes that threshold (0 when none;
// the largest of all whenever a value is past it), both by the error each
// surely has
// (least_decoded_error): the slack only allows for what the source may
// differ by, so it widens the bound, never this count.
//
// With `exact_reference`, `reference` is the source's own value, so the
// error a value surely has is its distance to it, and `slack` only widens
// the bound for what another reader's field may differ by. `kept_single`
// and `kept_single_at`, per band (empty when unknown): of `kept_past`, the
// values that no float32 holds within the threshold (single_precision_error),
// and the largest magnitude of their source values.
struct OutlierTrack {
  std::vector<std::int64_t> indices;
  std::vector<float> values;
  std::vector<float> field;
  std::vector<double> reference;
  std::vector<float> slack;
  std::vector<double> kept_error;
  std::vector<std::int64_t> kept_past;
  std::vector<double> kept_worst;
  bool exact_reference = false;
  std::vector<std::int64_t> kept_single;
  std::vector<double> kept_single_at;
};

}  // namespace qorv::encoder
