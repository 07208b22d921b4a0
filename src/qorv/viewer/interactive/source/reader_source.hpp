// FrameSource over the single-chunk reader: the model of a one-chunk
// container evaluated directly, without the bridge (the viewer's own opening
// always uses the bridge; other code may place this source in a viewer).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "qorv/reader/reader.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"

namespace qorv::viewer::interactive {

// Owns its reader for its whole life. The metadata, mask flags and overview are set by the
// constructor and not changed afterwards, so their getters need no lock and still answer after
// reset().
class ReaderSource final : public FrameSource {
 public:
  // Loads the container's one chunk; `dtype` comes from its metadata.
  ReaderSource(const std::filesystem::path& path, const std::string& mode, reader::ReaderOptions options = {});

  std::string mode() const override { return reader_->mode(); }
  bool is_composite() const override { return false; }
  // Non-owning: the pointer is good for as long as this source lives, since reset() keeps the
  // reader object. Calls made through it do not take mutex_.
  reader::QORVReader* single_chunk_reader() override { return reader_.get(); }
  std::string device() const override { return reader_->device(); }
  // Asked of the reader each time instead of being stored at construction, because a reason can
  // appear later, once a decoder has fallen back.
  std::optional<std::string> device_fallback_reason() const override { return reader_->device_fallback_reason(); }
  const core::Json& dataset_meta() const override { return meta_; }
  std::int64_t chunk_count() const override { return 1; }
  bool mask_vol() const override { return mask_vol_; }
  // Without a mask this is false whatever the reader said: mask_vol_ false with mask_is_static_
  // true gives false.
  bool mask_is_static() const override { return mask_vol_ && mask_is_static_; }
  bool has_residuals() const override { return has_residuals_; }

  core::NdArray<float> render_decimated_window(std::optional<double> t_norm, std::int64_t t_idx,
                                               const std::vector<std::int64_t>& rows,
                                               const std::vector<std::int64_t>& cols, bool apply_mask,
                                               bool add_residuals) override;
  core::NdArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                          std::int64_t height, std::int64_t width) override;
  core::NdArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col) override;
  core::NdArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col) override;
  core::NdArray<float> pixel_values_at(std::int64_t row, std::int64_t col, const std::vector<double>& t_norms,
                                       const std::vector<std::int64_t>& t_idx) override;
  core::NdArray<float> network_forward(const core::NdArray<float>& coords) override;
  std::optional<core::NdArray<float>> overview() override { return overview_; }
  void reset() override;

 private:
  // Held around decoding calls and reset(). It is not recursive, so a method that holds it must
  // not call another method of this class that locks it.
  std::mutex mutex_;
  std::unique_ptr<reader::QORVReader> reader_;
  core::Json meta_;
  bool mask_vol_ = false, mask_is_static_ = false, has_residuals_ = false;
  // Empty when the container has no readable overview, which does not make construction fail.
  std::optional<core::NdArray<float>> overview_;
};

}  // namespace qorv::viewer::interactive
