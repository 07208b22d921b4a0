// FrameSource over the multi-chunk bridge, for every container the viewer
// opens: owns the dataset and the bridge over it (and the shared WGPU
// decoder pool in mode "native_wgpu").
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "qorv/dataset/dataset.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer::interactive {

// Owns the chain from decoder pool to dataset to bridge and answers simple queries straight from
// it. Those short getters take no lock, while the calls that decode do.
class BridgeSource final : public FrameSource {
 public:
  BridgeSource(const std::filesystem::path& path, const std::string& mode, std::int64_t max_cached_readers,
               std::int64_t wgpu_slots);
  ~BridgeSource() override;

  std::string mode() const override { return bridge_->mode; }
  // A constant of the bridge type, so it is the same for a container with a single chunk.
  bool is_composite() const override { return MultiChunkReaderShim::is_composite; }
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool() const override { return pool_; }
  std::string device() const override { return bridge_->device; }
  std::optional<std::string> device_fallback_reason() const override { return dataset_->device_fallback_reason(); }
  // Refers to the copy held here, which is not changed after construction; the reference is valid
  // as long as this source lives.
  const core::Json& dataset_meta() const override { return meta_; }
  std::int64_t chunk_count() const override;
  bool mask_vol() const override { return bridge_->mask_vol.has_value(); }
  bool mask_is_static() const override { return bridge_->mask_is_static; }
  bool has_residuals() const override { return bridge_->has_residuals; }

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
  // Hands out what the constructor read, without going back to the container; empty when there was
  // no readable overview.
  std::optional<core::NdArray<float>> overview() override { return overview_; }
  std::optional<core::Json> chunk_reader_cache_info() override;
  std::int64_t set_max_cached_readers(std::int64_t value) override;
  void reset() override;

 private:
  // Serialises the calls that go through the bridge or change the reader cache.
  std::mutex mutex_;
  // Shared with the dataset through its options; null unless the mode is "native_wgpu".
  std::shared_ptr<reader::NativeWgpuDecoderPool> pool_;
  // Declared before bridge_ on purpose: members are destroyed in reverse order, so the bridge
  // built on this dataset goes first.
  std::unique_ptr<dataset::QORVDataset> dataset_;
  std::unique_ptr<MultiChunkReaderShim> bridge_;
  // The bridge's metadata with "dtype" filled in when it was absent.
  core::Json meta_;
  std::optional<core::NdArray<float>> overview_;
};

}  // namespace qorv::viewer::interactive
