// A container of several chunks, served by the dataset: sizes, bounds,
// bands and series cover the whole container, seams blended. A dataset
// handle serves one thread at a time, so concurrent queries each take a
// handle of their own from a small pool; the handles share one cache of
// decoded chunk readers, so a chunk is decoded once for all of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qorv/dataset/chunk_reader_pool.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/server/services/load_checks.hpp"
#include "qorv/server/services/loaded_cube.hpp"

namespace qorv::server::services {

using core::Json;

namespace {

// Bytes of decoded chunk readers kept per container (the readers' own
// estimates); a pixel series touches the temporal chunks of one place.
constexpr std::int64_t kReaderCacheBytes = std::int64_t{256} << 20;
// A query waits this long at most for a free handle.
constexpr std::chrono::seconds kHandleWait{60};

std::int64_t max_handles() {
  return std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 16);
}

// A dataset handle on the load's own open of the container.
std::unique_ptr<dataset::QORVDataset> open_dataset(const format::Container& archive, const std::string& mode,
                                                   const std::shared_ptr<dataset::ChunkReaderPool>& readers) {
  return std::make_unique<dataset::QORVDataset>(archive.share(), mode, dataset::DatasetOptions{.reader_pool = readers});
}

class DatasetCube : public LoadedCube {
 public:
  DatasetCube(std::shared_ptr<const PinnedFile> file, format::Container archive, std::string mode,
              std::shared_ptr<dataset::ChunkReaderPool> readers, std::unique_ptr<dataset::QORVDataset> first)
      : LoadedCube(std::move(file)), archive_(std::move(archive)), mode_(std::move(mode)), readers_(std::move(readers)) {
    free_.push_back(std::move(first));
    created_ = 1;
  }
  ~DatasetCube() override {
    free_.clear();
    readers_->close();
    archive_.close();
  }

  Json metadata() const override;
  core::NdArray<float> pixel_series(std::int64_t row, std::int64_t col, bool apply_mask) override {
    Handle ds(*this);
    return ds->series({.rowcol = std::vector<double>{static_cast<double>(row), static_cast<double>(col)},
                       .apply_mask = apply_mask});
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
  // A dataset handle lent to one caller, given back at the end of its scope.
  class Handle {
   public:
    explicit Handle(const DatasetCube& cube) : cube_(cube), ds_(cube.take()) {}
    ~Handle() { cube_.give(std::move(ds_)); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    dataset::QORVDataset* operator->() const { return ds_.get(); }
    dataset::QORVDataset& operator*() const { return *ds_; }

   private:
    const DatasetCube& cube_;
    std::unique_ptr<dataset::QORVDataset> ds_;
  };

  std::unique_ptr<dataset::QORVDataset> take() const;
  void give(std::unique_ptr<dataset::QORVDataset> ds) const;

  // The open made at load: every handle shares it, so each reads the file
  // as it was then (or is told it changed), never the file now at the path.
  format::Container archive_;
  std::string mode_;
  std::shared_ptr<dataset::ChunkReaderPool> readers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable returned_;
  mutable std::vector<std::unique_ptr<dataset::QORVDataset>> free_;
  mutable std::int64_t created_ = 0;
};

std::unique_ptr<dataset::QORVDataset> DatasetCube::take() const {
  {
    std::unique_lock lock(mutex_);
    const bool ready = returned_.wait_for(lock, kHandleWait,
                                          [this] { return !free_.empty() || created_ < max_handles(); });
    if (!ready) throw core::RuntimeError(fmt::format("no dataset handle came free within {} s", kHandleWait.count()));
    if (!free_.empty()) {
      auto ds = std::move(free_.back());
      free_.pop_back();
      return ds;
    }
    ++created_;
  }
  try {
    return open_dataset(archive_, mode_, readers_);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --created_;
    returned_.notify_one();
    throw;
  }
}

void DatasetCube::give(std::unique_ptr<dataset::QORVDataset> ds) const {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(ds));
  }
  returned_.notify_one();
}

Json DatasetCube::metadata() const {
  Handle handle(*this);
  const auto& meta = handle->_meta();
  const std::int64_t height = handle->height(), width = handle->width();
  Json bounds = nullptr, resolution = nullptr;
  if (meta.transform) {
    const auto& t = *meta.transform;
    bounds = Json{{"left", t.c()}, {"bottom", t.f() + t.e() * static_cast<double>(height)},
                  {"right", t.c() + t.a() * static_cast<double>(width)}, {"top", t.f()}};
    resolution = Json::array({std::fabs(t.a()), std::fabs(t.e())});
  }
  Json facts = container_facts(*handle);

  Json out = Json::object();
  out["file_path"] = "";
  out["height"] = height;
  out["width"] = width;
  out["n_bands"] = handle->n_bands();
  out["n_timestamps"] = handle->n_timestamps();
  out["crs"] = meta.crs ? *meta.crs : Json(nullptr);
  out["bounds"] = std::move(bounds);
  out["resolution"] = std::move(resolution);
  out["band_names"] = std::move(facts["band_names"]);
  out["has_residuals"] = std::move(facts["has_residuals"]);
  out["has_mask"] = handle->has_mask();
  out["timestamps"] = std::move(facts["timestamps"]);
  out["global_start_date"] = std::move(facts["global_start_date"]);
  out["global_end_date"] = std::move(facts["global_end_date"]);
  out["bands"] = std::move(facts["bands"]);
  return out;
}

}  // namespace

Json container_facts(dataset::QORVDataset& ds) {
  const auto& meta = ds._meta();
  const auto names = ds.band_names();
  const auto wavelengths = ds.band_wavelengths();
  Json bands = Json::array();
  for (std::int64_t i = 0; i < ds.n_bands(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    Json name = names && k < names->size() ? Json((*names)[k]) : Json(nullptr);
    Json wl = wavelengths && k < wavelengths->size() && (*wavelengths)[k] ? Json(*(*wavelengths)[k]) : Json(nullptr);
    bands.push_back(Json{{"index", i}, {"name", std::move(name)}, {"wavelength", std::move(wl)}});
  }

  Json timestamps = Json::array();
  if (meta.time && meta.time->values) {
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

  Json out = Json::object();
  out["band_names"] = names ? Json(*names) : Json(nullptr);
  out["has_residuals"] = ds.has_residuals();
  out["timestamps"] = std::move(timestamps);
  out["global_start_date"] = meta.time && meta.time->global_start ? *meta.time->global_start : Json(nullptr);
  out["global_end_date"] = meta.time && meta.time->global_end ? *meta.time->global_end : Json(nullptr);
  out["bands"] = std::move(bands);
  return out;
}

std::shared_ptr<LoadedCube> open_cube(const std::string& file_path, const std::string& requested_mode) {
  // A bad mode is reported first, in the reader's words.
  if (!requested_mode.empty()) reader::QORVReader check_mode(requested_mode);
  auto file = std::make_shared<const PinnedFile>(file_path);
  // Named as the caller named it: a client may read what the checks say.
  const std::string label = std::filesystem::path(file_path).filename().string();
  // The one open of the container: the checks, the facts and every handle
  // that serves it read through it.
  format::Container archive = format::Container::open(file->path(), label);
  RecordRefusal refusal;
  const std::string mode = serving_mode(archive, requested_mode, refusal);
  auto readers = std::make_shared<dataset::ChunkReaderPool>(kReaderCacheBytes);
  // What the load hands on besides the values (CRS, dates) is read as the
  // dataset opens, by the rule `qorv info` and the exports read it by.
  auto ds = open_dataset(archive, mode, readers);
  check_chunks_servable(*ds, refusal);
  check_sidecars_readable(archive);
  if (ds->manifest().chunks.size() <= 1) {
    Json facts = container_facts(*ds);
    ds->close();
    readers->close();
    return open_reader_cube(std::move(file), archive, mode, std::move(facts));
  }
  return std::make_shared<DatasetCube>(std::move(file), std::move(archive), mode, std::move(readers), std::move(ds));
}

}  // namespace qorv::server::services
