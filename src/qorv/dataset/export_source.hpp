// A dataset seen as the exports' source: the GeoTIFF and labelled-array
// exports read frames, timestamps and georeference through this adapter.
#pragma once

#include "qorv/dataset/dataset.hpp"
#include "qorv/interop/export_source.hpp"

namespace qorv::dataset {

class DatasetExportSource final : public interop::ExportSource {
 public:
  // The dataset must outlive the adapter.
  explicit DatasetExportSource(QORVDataset& ds) : ds_(&ds) {}

  std::int64_t n_timestamps() const override { return ds_->n_timestamps(); }
  std::vector<core::DateTime> timestamps() const override { return ds_->timestamps(); }
  std::int64_t height() const override { return ds_->height(); }
  std::int64_t width() const override { return ds_->width(); }
  std::int64_t n_bands() const override { return ds_->n_bands(); }
  std::vector<std::string> band_names() const override { return ds_->band_names().value_or(std::vector<std::string>{}); }
  interop::CrsText crs() const override { return ds_->crs(); }
  interop::RasterTransform transform() const override { return ds_->transform(); }
  core::NdArray<float> read(std::int64_t t, const std::optional<std::vector<std::int64_t>>& bands) override {
    return ds_->read(t, {.bands = bands});
  }
  std::optional<interop::StoredUnits> stored_units(
      const std::optional<std::vector<std::int64_t>>& bands) const override {
    return ds_->stored_units(bands);
  }
  void check_export() override { ds_->check_export_fields(); }

 private:
  QORVDataset* ds_;
};

}  // namespace qorv::dataset
