// The single-chunk reader: holds one chunk of a container (model
// configuration, dataset metadata, decoded weights and the engine decoder or
// GPU network built from them, validity mask, residual corrections) and
// answers mask, residual and reconstruction queries in chunk-local terms.
//
// Queries may run on several threads at once once a chunk is loaded; loading
// and reset must not overlap with queries of the same reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/reader/engine_decoder.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/reader/mask_state.hpp"
#include "qorv/reader/residual_state.hpp"
#include "qorv/reader/wgpu_decoder_pool.hpp"

namespace qorv::reader {

struct ReaderOptions {
  // Shared GPU decoder slots; only with mode "native_wgpu".
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool;
  // Keep quantised weights packed for the GPU decoder ("native_wgpu" only).
  bool gpu_quantized_upload = true;
  // The native engine to decode with.
  const engine::Module* engine = default_engine();
  // Builds the "tcnn_cuda" network; empty takes the program's registered
  // one. Without either that mode is unavailable, as the constructor reports.
  FieldNetworkFactory network_factory;
};

struct LoadChunkOptions {
  // Sections parsed ahead of time; the blob is not read then.
  const format::ChunkSections* prefetched_sections = nullptr;
  // (decompressed weight payload, decoded or packed weights) prepared ahead.
  std::optional<std::pair<std::shared_ptr<const core::Bytes>, DecoderWeights>> prepared_weights;
};

struct WindowRequest {
  std::optional<std::int64_t> t_idx;
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t band_idx = -1;  // -1: all bands; else 1..C
  std::int64_t chunk_size = 262144;
  bool apply_mask = true;
  bool add_residuals = true;
  std::optional<double> t_norm{};
};

struct FrameRequest {
  std::int64_t band_idx = -1;
  std::int64_t chunk_size = 262144;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct SeriesRequest {
  std::int64_t chunk_size = 65536;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct PointsRequest {
  std::optional<std::int64_t> t_idx;
  std::optional<double> t_norm{};
  std::int64_t chunk_size = 262144;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct PointSeriesRequest {
  std::int64_t chunk_size = 262144;
  bool apply_mask = true;
  bool add_residuals = true;
};

class QORVReader {
 public:
  explicit QORVReader(std::string mode = "native_wgpu", ReaderOptions options = {});
  QORVReader(const QORVReader&) = delete;
  QORVReader& operator=(const QORVReader&) = delete;

  // Opens a container and loads its first chunk.
  void load(const std::filesystem::path& vqc_path);
  // Loads the first chunk of a container its caller holds open.
  void load(const format::Container& container);
  // Loads one chunk blob (or its prefetched sections) with its dataset_meta.
  void load_chunk_bytes(core::ByteView chunk_bytes, core::Json dataset_meta, const LoadChunkOptions& options = {});
  // Drops the loaded chunk, keeping the configuration.
  void reset();
  std::int64_t estimated_resident_bytes() const;

  // --- mask queries (true = masked) ---
  FrameMask get_mask(std::int64_t t_idx) { return mask_.get_mask(t_idx); }
  core::NdArray<bool> get_mask_decimated(std::int64_t t_idx, const std::vector<std::int64_t>& rows,
                                         const std::vector<std::int64_t>& cols) {
    return mask_.get_mask_decimated(t_idx, rows, cols);
  }
  core::NdArray<bool> get_mask_points(std::int64_t t_idx, const core::NdArray<std::int64_t>& rows,
                                      const core::NdArray<std::int64_t>& cols) {
    return mask_.get_mask_points(t_idx, rows, cols);
  }
  core::NdArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col);
  core::NdArray<bool> get_point_mask_series(const core::NdArray<std::int64_t>& rows,
                                            const core::NdArray<std::int64_t>& cols);
  // --- residual queries ---
  std::optional<core::NdArray<float>> get_residual(std::int64_t t_idx) const { return residual_.get_residual(t_idx); }

  // --- reconstruction (physical units, masked cells NaN) ---
  // (height, width, C), or (height, width) with one band selected.
  core::NdArray<float> reconstruct_window(const WindowRequest& request);
  core::NdArray<float> reconstruct_single_frame(std::int64_t t_idx, const FrameRequest& request = {});
  // Several whole frames as (n, H, W, C), or (n, H, W) with a band: the
  // listed frames in order, every frame when the list is empty. The stored
  // corrections of a batch of frames are decoded in parallel; the values
  // are those of reconstruct_single_frame, frame by frame.
  core::NdArray<float> reconstruct_frames(const std::vector<std::int64_t>& t_indices,
                                          const FrameRequest& request = {});
  // (T, C) series of one pixel.
  core::NdArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col, const SeriesRequest& request = {});
  // (N, C) at one time.
  core::NdArray<float> reconstruct_points(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols,
                                          const PointsRequest& request);
  // (N, C) of one pixel at N normalised times in one batched query, each
  // time taking the mask and residuals of its nearest frame when asked.
  core::NdArray<float> reconstruct_pixel_at_times(std::int64_t row, std::int64_t col,
                                                  const std::vector<double>& t_norms,
                                                  const PointSeriesRequest& request = {});
  // (P, K, C) at listed frames.
  core::NdArray<float> reconstruct_points_times(const std::vector<std::int64_t>& rows,
                                                const std::vector<std::int64_t>& cols,
                                                const std::vector<std::int64_t>& t_indices,
                                                const PointSeriesRequest& request = {});
  // (n, T, C) over all frames.
  core::NdArray<float> reconstruct_point_series(const std::vector<std::int64_t>& rows,
                                                const std::vector<std::int64_t>& cols,
                                                const PointSeriesRequest& request = {});
  // Fractional (row, col) of a map position, from the chunk's transform.
  std::pair<double, double> _lonlat_to_rowcol(double lon, double lat) const;
  // Normalised model outputs to physical values, in place (last axis = band).
  core::NdArray<float>& _denorm(core::NdArray<float>& arr, const core::Json& meta) const;
  // (N, n_out) raw model outputs for (N, 3) coordinates, in batches.
  core::NdArray<float> _forward_point_coords(const core::NdArray<float>& coords, std::int64_t chunk_size);

  // --- configuration ---
  const std::string& mode() const { return mode_; }
  const std::string& backend() const { return backend_; }
  // The device the last query ran on (the mode's device before any).
  std::string device() const;
  // Why the loaded model decodes on the CPU although the mode names a GPU
  // device; absent when it decodes where the mode says, or nothing is loaded.
  std::optional<std::string> device_fallback_reason() const;
  bool gpu_quantized_upload() const { return gpu_quantized_upload_; }
  const std::shared_ptr<NativeWgpuDecoderPool>& decoder_pool() const { return decoder_pool_; }

  // --- loaded chunk ---
  bool has_model() const { return native_model_ != nullptr || network_ != nullptr; }
  NativeDecoder* native_model() const { return native_model_.get(); }
  FieldNetwork* network() const { return network_.get(); }
  const std::optional<core::Json>& model_config() const { return model_config_; }
  const std::optional<core::Json>& dataset_meta() const { return dataset_meta_; }
  const std::optional<std::string>& quant_mode() const { return quant_mode_; }
  bool has_residuals() const { return has_residuals_; }
  const std::optional<core::Json>& residual_info() const { return residual_info_; }
  const std::string& mask_version() const { return mask_version_; }
  bool mask_vol() const { return mask_.loaded(); }
  bool mask_is_static() const { return mask_.is_static(); }
  const MaskState& mask_state() const { return mask_; }
  const ResidualState& residual_state() const { return residual_; }

  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& _MODE_MAP();
  // The one check of a reading mode's name, run by the reader, the dataset
  // and every program option that takes one before anything is opened:
  // ValueError "Invalid mode '<mode>'. Choose from: ..." for a name outside
  // _MODE_MAP.
  static void check_mode(const std::string& mode);

 private:
  void load_weights_from_raw(std::shared_ptr<const core::Bytes> raw, const core::Json& q_info);
  void init_model(WeightLoader reload_callback);
  void require_model() const;
  void check_mask_shape() const;
  std::pair<double, std::int64_t> resolve_time(const std::optional<std::int64_t>& t_idx,
                                               const std::optional<double>& t_norm) const;
  void check_norm_mode() const;
  core::NdArray<float> reconstruct_window_impl(const WindowRequest& request, const SparseFrame* stored);
  core::NdArray<float> evaluate_window(std::int64_t row0, std::int64_t col0, std::int64_t div_h, std::int64_t div_w,
                                       std::int64_t rows, std::int64_t width, double t_val, std::int64_t chunk_size);
  // Keeps the device the dropped model ended on for the next load.
  void settle_device();
  core::NdArray<float> reconstruct_points_at(const std::vector<std::int64_t>& rows,
                                             const std::vector<std::int64_t>& cols,
                                             const std::vector<std::int64_t>& frames, const std::vector<double>& times,
                                             std::int64_t chunk_size, bool apply_mask, bool add_residuals);

  std::string mode_;
  std::string backend_;
  std::string device_;  // written only while loading or resetting
  bool gpu_quantized_upload_ = false;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;
  const engine::Module* engine_;
  FieldNetworkFactory network_factory_;

  std::unique_ptr<NativeDecoder> native_model_;
  std::unique_ptr<FieldNetwork> network_;
  std::optional<core::Json> model_config_;
  std::optional<core::Json> dataset_meta_;
  // Why the frames' normalised times could not be rebuilt at load (empty
  // when they were, or were stored): the decode that needs them says it.
  std::string t_norms_failure_;
  std::optional<std::string> quant_mode_;
  std::optional<DecoderWeights> w_f32_;
  std::int64_t estimated_resident_bytes_ = 0;
  std::string mask_version_ = "0.4";
  bool has_residuals_ = false;
  std::optional<core::Json> residual_info_;
  MaskState mask_;
  ResidualState residual_;
};

}  // namespace qorv::reader
