/*
 * Opens a container as a dataset, puts a multi-chunk bridge over it and forwards the viewer's
 * requests to the two. The constructor prepares the metadata and the overview once, so later calls
 * only hand them out. Rendering, series reads, cache resizing and reset share one mutex and
 * therefore run one at a time.
 */
#include "qorv/viewer/interactive/source/bridge_source.hpp"

namespace qorv::viewer::interactive {

// The order matters: the dataset takes the pool in its options, and the bridge is built on the
// dataset. In modes other than "native_wgpu" the pool stays null.
BridgeSource::BridgeSource(const std::filesystem::path& path, const std::string& mode,
                           std::int64_t max_cached_readers, std::int64_t wgpu_slots) {
  if (mode == "native_wgpu") pool_ = std::make_shared<reader::NativeWgpuDecoderPool>(wgpu_slots);
  dataset_ = std::make_unique<dataset::QORVDataset>(
      path.string(), mode, dataset::DatasetOptions{.max_cached_readers = max_cached_readers, .decoder_pool = pool_});
  bridge_ = std::make_unique<MultiChunkReaderShim>(*dataset_);
  meta_ = bridge_->dataset_meta;
  // Fills in the container's dtype only where the bridge's metadata has none.
  if (!meta_.contains("dtype")) meta_["dtype"] = dataset_->container().meta.dtype;
  overview_ = overview_if_readable(dataset_->container());
}

// Runs while the bridge, dataset and pool still exist; the members are destroyed afterwards.
BridgeSource::~BridgeSource() { reset(); }

std::int64_t BridgeSource::chunk_count() const { return static_cast<std::int64_t>(dataset_->manifest().chunks.size()); }

core::NdArray<float> BridgeSource::render_decimated_window(std::optional<double> t_norm, std::int64_t t_idx,
                                                           const std::vector<std::int64_t>& rows,
                                                           const std::vector<std::int64_t>& cols, bool apply_mask,
                                                           bool add_residuals) {
  std::lock_guard lock(mutex_);
  return bridge_->render_decimated_window(t_norm, t_idx, rows, cols,
                                          {.apply_mask = apply_mask, .add_residuals = add_residuals});
}

core::NdArray<float> BridgeSource::reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                                      std::int64_t height, std::int64_t width) {
  std::lock_guard lock(mutex_);
  // Gives a two-dimensional window a band axis of length 1, so callers can index bands either way.
  return with_band_axis(bridge_->reconstruct_window(
      {.t_idx = t_idx, .row_off = row_off, .col_off = col_off, .height = height, .width = width}));
}

core::NdArray<float> BridgeSource::reconstruct_pixel_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(mutex_);
  return bridge_->reconstruct_pixel_series(static_cast<double>(row), static_cast<double>(col));
}

core::NdArray<bool> BridgeSource::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(mutex_);
  return bridge_->get_pixel_mask_series(static_cast<double>(row), static_cast<double>(col));
}

core::NdArray<float> BridgeSource::pixel_values_at(std::int64_t row, std::int64_t col,
                                                   const std::vector<double>& t_norms,
                                                   const std::vector<std::int64_t>& t_idx) {
  std::lock_guard lock(mutex_);
  return bridge_->pixel_values_at_times(row, col, t_norms, t_idx);
}

std::optional<core::Json> BridgeSource::chunk_reader_cache_info() { return dataset_->chunk_reader_cache_info(); }

std::int64_t BridgeSource::set_max_cached_readers(std::int64_t value) {
  std::lock_guard lock(mutex_);
  return dataset_->set_max_cached_readers(value);
}

// Takes the mutex itself, and std::mutex is not recursive, so a method already holding the lock
// must not call this. The bridge is reset before the pool is cleared.
void BridgeSource::reset() {
  std::lock_guard lock(mutex_);
  if (bridge_) bridge_->reset();
  if (pool_) pool_->clear();
}

}  // namespace qorv::viewer::interactive
