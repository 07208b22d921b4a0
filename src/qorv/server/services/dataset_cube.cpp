// A container of several chunks, served by the dataset: sizes, bounds,
// bands and series cover the whole container, seams blended. The dataset is
// used by one thread at a time, so its calls are serialised here.
#include <cmath>
#include <filesystem>
#include <mutex>

#include "qorv/dataset/dataset.hpp"
#include "qorv/server/services/loaded_cube.hpp"

namespace qorv::server::services {

using core::Json;

namespace {

// Readers kept decoded per container; a pixel series touches the temporal
// chunks of one place, so a few suffice.
constexpr std::int64_t kCachedReaders = 8;

class DatasetCube : public LoadedCube {
 public:
  explicit DatasetCube(std::unique_ptr<dataset::QORVDataset> ds) : ds_(std::move(ds)) {}

  Json metadata() const override;
  core::NdArray<float> pixel_series(std::int64_t row, std::int64_t col, bool apply_mask) override {
    if (!apply_mask) {
      throw UnsupportedQueryError("apply_mask=false is not available for a container of several chunks.");
    }
    std::lock_guard lock(mutex_);
    return ds_->series({.rowcol = std::vector<double>{static_cast<double>(row), static_cast<double>(col)}});
  }
  std::optional<std::vector<bool>> mask_series(std::int64_t, std::int64_t,
                                               const core::NdArray<float>& series) override {
    // A frame is masked where no chunk gave a value: the blend left NaN.
    const std::int64_t frames = series.shape(0), bands = series.ndim() > 1 ? series.shape(1) : 1;
    std::vector<bool> flags(static_cast<std::size_t>(frames), false);
    for (std::int64_t t = 0; t < frames; ++t) {
      bool all_nan = bands > 0;
      for (std::int64_t b = 0; b < bands; ++b) all_nan = all_nan && std::isnan(series[t * bands + b]);
      flags[static_cast<std::size_t>(t)] = all_nan;
    }
    return flags;
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<dataset::QORVDataset> ds_;
};

Json DatasetCube::metadata() const {
  std::lock_guard lock(mutex_);
  const auto& meta = ds_->_meta();
  const std::int64_t height = ds_->height(), width = ds_->width(), n = ds_->n_bands();
  const auto names = ds_->band_names();
  const auto wavelengths = ds_->band_wavelengths();
  Json bands = Json::array();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    Json name = names && k < names->size() ? Json((*names)[k]) : Json(nullptr);
    Json wl = wavelengths && k < wavelengths->size() && (*wavelengths)[k] ? Json(*(*wavelengths)[k]) : Json(nullptr);
    bands.push_back(Json{{"index", i}, {"name", std::move(name)}, {"wavelength", std::move(wl)}});
  }

  Json timestamps = Json::array();
  if (meta.time && meta.time->values) {
    auto& ds = const_cast<dataset::QORVDataset&>(*ds_);  // time bounds are parsed once, on first use
    const auto& values = *meta.time->values;
    for (std::size_t k = 0; k < values.size(); ++k) {
      double t_norm = 0;
      try {
        t_norm = ds._resolve_time_to_norm(static_cast<std::int64_t>(k));
      } catch (const std::exception&) {
        timestamps = Json::array();  // no time axis to place the frames on
        break;
      }
      timestamps.push_back(
          Json{{"index", static_cast<std::int64_t>(k)}, {"datetime", core::to_text(values[k])}, {"t_norm", t_norm}});
    }
  }

  Json bounds = nullptr, resolution = nullptr;
  if (meta.transform) {
    const auto& t = *meta.transform;
    bounds = Json{{"left", t.c()}, {"bottom", t.f() + t.e() * static_cast<double>(height)},
                  {"right", t.c() + t.a() * static_cast<double>(width)}, {"top", t.f()}};
    resolution = Json::array({std::fabs(t.a()), std::fabs(t.e())});
  }
  Json band_names = nullptr;
  if (names) band_names = Json(*names);

  Json out = Json::object();
  out["file_path"] = "";
  out["height"] = height;
  out["width"] = width;
  out["n_bands"] = n;
  out["n_timestamps"] = ds_->n_timestamps();
  out["crs"] = meta.crs ? *meta.crs : Json(nullptr);
  out["bounds"] = std::move(bounds);
  out["resolution"] = std::move(resolution);
  out["band_names"] = std::move(band_names);
  out["has_residuals"] = ds_->has_residuals();
  out["has_mask"] = ds_->has_mask();
  out["timestamps"] = std::move(timestamps);
  out["global_start_date"] = meta.time && meta.time->global_start ? *meta.time->global_start : Json(nullptr);
  out["global_end_date"] = meta.time && meta.time->global_end ? *meta.time->global_end : Json(nullptr);
  out["bands"] = std::move(bands);
  return out;
}

}  // namespace

std::shared_ptr<LoadedCube> open_cube(const std::string& file_path, const std::string& mode) {
  std::error_code ec;
  // The reader reports a missing file and a bad mode in its own words.
  if (!std::filesystem::exists(file_path, ec)) return open_reader_cube(file_path, mode);
  reader::QORVReader check_mode(mode);
  auto ds = std::make_unique<dataset::QORVDataset>(file_path, mode,
                                                   dataset::DatasetOptions{.max_cached_readers = kCachedReaders});
  if (ds->manifest().chunks.size() <= 1) {
    ds->close();
    return open_reader_cube(file_path, mode);
  }
  return std::make_shared<DatasetCube>(std::move(ds));
}

}  // namespace qorv::server::services
