// An in-memory cube standing in for a dataset in the export tests: frame t,
// band b, pixel (r, c) holds value(t, r, c, b); reads are counted.
#pragma once

#include <functional>
#include <optional>

#include "qorv/interop/export_source.hpp"

namespace qorv::interop::test {

class MemoryCube : public ExportSource {
 public:
  std::int64_t frames = 2, rows = 2, cols = 3, bands = 2;
  std::vector<core::DateTime> stamps;
  std::vector<std::string> names;
  CrsText crs_text;
  RasterTransform affine;
  std::function<float(std::int64_t, std::int64_t, std::int64_t, std::int64_t)> value =
      [](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) {
        return static_cast<float>(1000 * t + 100 * b + 10 * r + c);
      };
  // The stored units of every band (scale and offset listed per band);
  // absent: none, as a container that records none.
  std::optional<StoredUnits> units;
  int reads = 0;

  std::int64_t n_timestamps() const override { return frames; }
  std::vector<core::DateTime> timestamps() const override { return stamps; }
  std::int64_t height() const override { return rows; }
  std::int64_t width() const override { return cols; }
  std::int64_t n_bands() const override { return bands; }
  std::vector<std::string> band_names() const override { return names; }
  CrsText crs() const override { return crs_text; }
  RasterTransform transform() const override { return affine; }
  std::optional<StoredUnits> stored_units(const std::optional<std::vector<std::int64_t>>& sel) const override {
    if (!units || !sel) return units;
    StoredUnits picked = *units;
    picked.scale.clear();
    picked.offset.clear();
    for (const std::int64_t b : *sel) {
      picked.scale.push_back(units->scale.at(static_cast<std::size_t>(b)));
      picked.offset.push_back(units->offset.at(static_cast<std::size_t>(b)));
    }
    return picked;
  }
  core::NdArray<float> read(std::int64_t t, const std::optional<std::vector<std::int64_t>>& sel) override {
    ++reads;
    std::vector<std::int64_t> list;
    if (sel) {
      list = *sel;
    } else {
      for (std::int64_t b = 0; b < bands; ++b) list.push_back(b);
    }
    core::NdArray<float> out({rows, cols, static_cast<std::int64_t>(list.size())});
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c)
        for (std::size_t k = 0; k < list.size(); ++k) out(r, c, k) = value(t, r, c, list[k]);
    return out;
  }
};

}  // namespace qorv::interop::test
