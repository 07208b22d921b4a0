// What the exports read of a dataset. The dataset implements it (or adapts
// itself to it); tests implement it with small in-memory cubes. Keeping the
// exports on this interface lets them sit below the dataset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/georeference.hpp"

namespace qorv::interop {

class ExportSource {
 public:
  virtual ~ExportSource() = default;

  virtual std::int64_t n_timestamps() const = 0;
  // The frames' date-times in frame order; may be empty or shorter than
  // n_timestamps() when the container stores none.
  virtual std::vector<core::DateTime> timestamps() const = 0;
  virtual std::int64_t height() const = 0;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t n_bands() const = 0;
  // Band names in band order; empty when the container names none.
  virtual std::vector<std::string> band_names() const = 0;
  virtual CrsText crs() const = 0;
  virtual RasterTransform transform() const = 0;
  // Observed frame `t` over the whole grid, float32 (H, W, k): all bands when
  // `bands` is absent, else the listed band indices in that order; NaN where
  // masked.
  virtual core::NdArray<float> read(std::int64_t t, const std::optional<std::vector<std::int64_t>>& bands) = 0;
  // How the physical values of `bands` (every band when absent) map back to
  // the source's stored ones; absent when the source records none (integer
  // exports are refused then).
  virtual std::optional<StoredUnits> stored_units(const std::optional<std::vector<std::int64_t>>& /*bands*/) const {
    return std::nullopt;
  }
  // Refuses, before anything is decoded or written, what an export of this
  // source would hand on that no file can carry (its georeference or frame
  // times); the error names the field.
  virtual void check_export() {}
};

}  // namespace qorv::interop
