// Exports into an integer type: the frames' values back in their source's
// stored units, and the one nodata value every file of an export declares,
// chosen once the export's values are known, so no valid value is written
// as another unsaid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/interop/element_type.hpp"

namespace qorv::interop {

// Checks that an export in the integer `type` can hold the values of a
// source with `units` and `n_bands` bands. ValueError with the reason when
// the values cannot be written as integers without losing them: no stored
// units, a source of floating values, an unknown source type, a source type
// whose values `type` cannot hold (int16 into uint8), or a scale that is
// zero or not finite.
void check_integer_export(ElementType type, const std::optional<StoredUnits>& units, const std::string& type_name,
                          std::int64_t n_bands);

// What the values of an integer export use, gathered over every frame it
// writes before the first file is made: the missing cells, how many valid
// cells land on each value a fill may take (every value of a type of 16
// bits or fewer; the 65536 at each end of a wider one, and the source's
// fill), and, per band, the valid cells whose stored number lies past the
// type's range.
class IntegerCensus {
 public:
  // Refused as check_integer_export refuses.
  IntegerCensus(ElementType type, const std::optional<StoredUnits>& units, std::string type_name,
                std::int64_t n_bands);

  // Counts one (H, W, C) frame of the export.
  void add(const core::NdArray<float>& frame);

  ElementType type() const { return type_; }
  const std::string& type_name() const { return type_name_; }
  const StoredUnits& units() const { return units_; }
  std::int64_t missing() const { return missing_; }
  // Valid cells whose value is `value`, a value of the type that a double
  // holds exactly; nullopt when the census does not follow that value.
  std::optional<std::int64_t> cells_at(double value) const;

  // Per band: the valid cells, and those whose stored number lies past the
  // type, with the lowest and highest of those numbers.
  struct BandCount {
    std::int64_t valid = 0, past = 0;
    double past_low = 0.0, past_high = 0.0;
  };
  const std::vector<BandCount>& bands() const { return bands_; }

 private:
  ElementType type_;
  std::string type_name_;
  StoredUnits units_;
  std::int64_t missing_ = 0;
  std::vector<std::int64_t> slots_;  // cells per followed value
  std::int64_t at_fill_ = 0;         // cells on the source's fill, wherever it lies
  std::vector<BandCount> bands_;
};

// How every file of one integer export writes its cells, by one rule
// (`integer_export_fill`).
struct IntegerFill {
  // The nodata value the files declare; absent: none.
  std::optional<double> nodata;
  // Valid cells on `nodata` that are written as its neighbour: only when
  // the export leaves no value of the type free for its missing cells.
  std::int64_t moved = 0;
  // What the export says about its values, each one line ("Warning: ...").
  std::vector<std::string> lines;
};

// The one rule of an integer export's nodata value, and of what it says:
// - a source that declares no fill, exported without a missing cell,
//   declares none, and every value is written as it is;
// - otherwise the files declare a value no valid cell of the export uses:
//   the source's fill, else the type's far end (its lowest value, its
//   highest for an unsigned type), else its other end, else the nearest
//   free value inward from the far end, then from the other end;
// - when no value is free, missing cells take the first of those, the
//   valid cells on it are written as its neighbour, and a line counts them
//   (with no missing cell, nothing is declared and nothing moves);
// - valid cells whose stored number lies past the type are written as its
//   nearest end, and a line counts them per band.
IntegerFill integer_export_fill(const IntegerCensus& census);

// The frame's values back in their source's stored units, for an integer
// output type: (v - offset) / scale, rounded half to even and saturated at
// the type's range, packed band-sequential; NaN cells get `fill.nodata`,
// and a valid value on it is written as its neighbour. Refused as
// check_integer_export refuses, before anything is converted, and a frame
// with missing cells under a fill that declares no nodata is a
// RuntimeError (the census did not see this frame).
std::vector<std::uint8_t> stored_band_planes(const core::NdArray<float>& frame, ElementType type,
                                             const std::optional<StoredUnits>& units, const std::string& type_name,
                                             const IntegerFill& fill);

// Prints the fill's lines on stdout, as the library's other warnings are.
void tell_integer_fill(const IntegerFill& fill);

}  // namespace qorv::interop
