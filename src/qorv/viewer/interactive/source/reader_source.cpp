/*
 * Answers frame, window and pixel requests by passing them to one QORVReader and shaping the
 * results as the viewer expects. The constructor loads the reader first, then reads mask flags and
 * metadata from it and opens the container for the dtype and the overview. Each decoding method
 * holds mutex_ for the whole reader call, so a GUI request and a background task take turns.
 * Resetting takes the same lock and so waits for a call in progress.
 */
#include "qorv/viewer/interactive/source/reader_source.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"

namespace qorv::viewer::interactive {

ReaderSource::ReaderSource(const std::filesystem::path& path, const std::string& mode, reader::ReaderOptions options)
    : reader_(std::make_unique<reader::QORVReader>(mode, std::move(options))) {
  reader_->load(path);
  meta_ = reader_->dataset_meta().value_or(core::Json::object());
  format::Container container = format::Container::open(path);
  // The container's dtype replaces any value the reader reported. When the reader has no dataset
  // metadata, meta_ starts as an empty object and this is its first key.
  meta_["dtype"] = container.meta.dtype;
  overview_ = overview_if_readable(container);
  mask_vol_ = reader_->mask_vol();
  mask_is_static_ = reader_->mask_is_static();
  has_residuals_ = reader_->has_residuals();
}

core::NdArray<float> ReaderSource::render_decimated_window(std::optional<double> t_norm, std::int64_t t_idx,
                                                           const std::vector<std::int64_t>& rows,
                                                           const std::vector<std::int64_t>& cols, bool apply_mask,
                                                           bool add_residuals) {
  // One point per output pixel, in row-major order: rows {2, 5} and cols {1, 3} give pr {2, 2, 5,
  // 5} and pc {1, 3, 1, 3}. The flat result is read back as (rows, cols, C) below, so swapping the
  // loops would transpose the image.
  std::vector<std::int64_t> pr, pc;
  pr.reserve(rows.size() * cols.size());
  pc.reserve(rows.size() * cols.size());
  for (auto r : rows)
    for (auto c : cols) pr.push_back(r), pc.push_back(c);
  std::lock_guard lock(mutex_);
  auto pts = reader_->reconstruct_points(
      pr, pc, {.t_idx = t_idx, .t_norm = t_norm, .apply_mask = apply_mask, .add_residuals = add_residuals});
  // A one-dimensional result counts as a single band: for the four points above, shape (4) becomes
  // (2, 2, 1) and shape (4, 3) becomes (2, 2, 3).
  const std::int64_t c = pts.ndim() > 1 ? pts.shape(1) : 1;
  return core::NdArray<float>({static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(cols.size()), c},
                              pts.clone().storage());
}

core::NdArray<float> ReaderSource::reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                                      std::int64_t height, std::int64_t width) {
  const std::int64_t c = meta_["shape"][3].get<std::int64_t>();
  // A zero or negative size returns here without locking or decoding; the empty array still
  // carries the band count.
  if (height <= 0 || width <= 0) return core::NdArray<float>({0, 0, c});
  std::lock_guard lock(mutex_);
  return with_band_axis(reader_->reconstruct_window(
      {.t_idx = t_idx, .row_off = row_off, .col_off = col_off, .height = height, .width = width}));
}

core::NdArray<float> ReaderSource::reconstruct_pixel_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(mutex_);
  return reader_->reconstruct_pixel_series(row, col);
}

core::NdArray<bool> ReaderSource::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(mutex_);
  return reader_->get_pixel_mask_series(row, col);
}

core::NdArray<float> ReaderSource::pixel_values_at(std::int64_t row, std::int64_t col,
                                                   const std::vector<double>& t_norms,
                                                   const std::vector<std::int64_t>&) {
  // One chunk: the time alone decides the value, there is no segment to route to.
  std::lock_guard lock(mutex_);
  return reader_->reconstruct_pixel_at_times(row, col, t_norms, {.apply_mask = false, .add_residuals = false});
}

core::NdArray<float> ReaderSource::network_forward(const core::NdArray<float>& coords) {
  std::lock_guard lock(mutex_);
  // A null network has two causes, told apart by has_model(): a loaded model that the native
  // engine decodes, or no loaded model at all.
  if (reader_->network() == nullptr) {
    throw core::RuntimeError(reader_->has_model()
                                 ? "the single-model pixel query needs the tcnn_cuda network; mode '" +
                                       reader_->mode() + "' decodes with the native engine"
                                 : "Model not loaded.");
  }
  return reader_->network()->forward(coords);
}

void ReaderSource::reset() {
  std::lock_guard lock(mutex_);
  reader_->reset();
}

}  // namespace qorv::viewer::interactive
