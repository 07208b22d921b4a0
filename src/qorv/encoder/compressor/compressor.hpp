// The native compressor: one training cube (loaded, streamed or set by a
// chunk worker), its normalised block-laid-out training arrays, its model
// configuration and engine trainer, training, residuals, metrics and saving.
//
// The class is implemented across several files, one concept each:
//   compressor.cpp            construction, train-mode resolution, hand-over
//   compressor_loading.cpp    raster-folder loading
//   compressor_zarr.cpp       Zarr loading (in memory, streaming) and the
//                             streaming half of preparation
//   compressor_prepare.cpp    in-memory preparation and block layout
//                             (band_normalization.cpp: ranges, normalisation)
//   compressor_model.cpp      model configuration, trainer, model_forward,
//                             the importance distribution's evaluation
//   compressor_fit.cpp (+ native_training*.cpp)   fit and the training loops
//   compressor_residuals.cpp / compressor_metrics.cpp / compressor_save.cpp
//
// Attributes are public members, as the chunk worker and the training,
// residual and saving steps read and write them directly. "None" is an
// empty array / ValueArray, a null shared_ptr or an empty optional.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/loaders/load_units.hpp"
#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"
#include "qorv/encoder/quality/source_values.hpp"
#include "qorv/encoder/loaders/value_array.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::engine {
class Module;
}

namespace qorv::encoder {

class NativeTrainer;        // engine_trainer.hpp
class QORVDatasetLoader;    // loaders.hpp
class ZarrStreamingSource;  // cube_streams.hpp

// Constructor options. A train mode of nullopt (or "") means "native_wgpu";
// a train_dtype of nullopt is refused like any other unknown precision.
struct CompressorOptions {
  std::optional<std::string> train_dtype = "auto";
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
  std::optional<std::string> train_mode = "native_wgpu";
};

// "native_cpu", "native_wgpu", "native_cuda" or "tcnn_cuda" (also "tcnn",
// any letter case; nullopt or "" give "native_wgpu"); ValueError otherwise.
std::string resolve_train_mode(const std::optional<std::string>& train_mode = std::string("native_wgpu"));

// The train mode a mapping of settings (training options, a plan's
// parameters) names, in the form resolve_train_mode takes: nullopt when
// its "train_mode" is absent or null (the default mode), else the value as
// text.
std::optional<std::string> train_mode_of(const core::Json& settings);

// Options of load_dataset_folder.
struct LoadFolderOptions {
  std::string mode = "standard";  // "standard", "sylvane" or "sylvane_lai_fpar"
  core::Json tile_name = nullptr;  // text or number; required in "sylvane_lai_fpar"
  std::int64_t expected_bands = 1;
  core::Json scale_factor = 0.1;  // a number, or [lai, fpar] in the pair mode
  std::optional<ValueRange> valid_range;
  bool p99_removal = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> year_range;
};

// Options of load_dataset_zarr and load_dataset_zarr_streaming.
struct LoadZarrOptions {
  std::optional<std::string> variable;
  std::optional<double> scale_factor;
  std::optional<ValueRange> valid_range;
};

// Options of prepare_training_data_optimized. `norm_mode` and the block
// size convert like Python's int(): 3.0 counts as 3, (2.9, 1) as (2, 1).
struct PrepareOptions {
  bool use_log = false;
  core::Json norm_mode = 3;
  bool force_zero_training = false;
  std::vector<double> block_size = {1, 1};
};

// (int(block_size[0]), int(block_size[1])): further items are ignored,
// reals truncate; IndexError for fewer than two items.
std::pair<std::int64_t, std::int64_t> block_size_pair(const std::vector<double>& block_size);

// The (S, 2) float32 block-centre table: row r * grid_w + c holds
// ((c + 0.5) / grid_w, (r + 0.5) / grid_h).
core::NdArray<float> block_coordinate_cache(std::int64_t grid_h, std::int64_t grid_w);

// Options of build_qorv_model. The thirteen grid and decoder sizes are
// required (null is refused with a TypeError) and go into the model
// configuration exactly as given. The code_* and t1d_* settings are
// accepted and have no effect.
struct ModelOptions {
  core::Json xy_hash_size = nullptr;
  core::Json xy_base_resolution = nullptr;
  core::Json xy_n_levels = nullptr;
  core::Json xy_per_level_scale = nullptr;
  core::Json xy_features_per_level = nullptr;
  core::Json t_hash_size = nullptr;
  core::Json t_base_resolution = nullptr;
  core::Json t_n_levels = nullptr;
  core::Json t_per_level_scale = nullptr;
  core::Json t_features_per_level = nullptr;
  core::Json spatial_scale = nullptr;
  core::Json decoder_hidden = nullptr;
  core::Json n_hidden_layers = nullptr;
  core::Json enable_deformation = false;
  core::Json ref_t_for_deformation = -1.0;
  core::Json disable_temporal = false;
  std::vector<double> block_size = {1, 1};
  core::Json temporal_mode = "hash3d";
  core::Json code_hash_size = nullptr;
  core::Json code_base_resolution = nullptr;
  core::Json code_n_levels = nullptr;
  core::Json code_per_level_scale = nullptr;
  core::Json code_features_per_level = nullptr;
  core::Json t1d_hash_size = nullptr;
  core::Json t1d_base_resolution = nullptr;
  core::Json t1d_n_levels = nullptr;
  core::Json t1d_per_level_scale = nullptr;
  core::Json t1d_features_per_level = nullptr;
};

// --- training (fit) types ---
// (owned by the training engineers; edit freely between these markers)
struct FitOptions {
  std::int64_t epochs = 100;
  std::int64_t batch_size = 524288;
  double lr = 0.01;
  std::optional<double> lr_hash;
  std::string loss_type = "mse";
  bool early_stop = true;
  std::int64_t early_stop_patience = 10;
  double early_stop_min_delta_rel = 0.0001;
  std::int64_t early_stop_warmup_epochs = 5;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  std::int64_t imp_refresh_epochs = 5;
  std::optional<bool> force_zero_training;
};
// --- end of training (fit) types ---

// --- residuals / metrics / saving types ---
// (owned by the residual, metrics and saving engineers; edit freely between these markers)
// A residual threshold is one number for every band or a list with one per band.
struct ResidualOptions {
  core::Json threshold = 0.005;
  std::int64_t batch_size = 1048576;
  std::string quantize = "int8";
  // The threshold the run asks for, when the selection `threshold` keeps
  // room below it: the values left to the field are counted against it.
  core::Json requested = nullptr;
};
// Defined in artefacts.hpp: everything one save writes.
struct ChunkArtifacts;
struct QualityMetricsOptions {
  std::int64_t n_frames = 24;
  std::int64_t batch_size = 1048576;
};
struct SaveOptions {
  std::int64_t quantization_bit = 16;
  std::string mask_mode = "static";
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;
  std::string residual_dtype = "int16";
  // The most chunks whose values a reader blends at one cell (1: the chunk's
  // values are read as they decode); the recorded bound covers the blend.
  std::int64_t blend_shares = 1;
};
struct SavedChunk {
  format::Meta meta;
  format::ChunkMeta chunk_meta;
  std::int64_t blob_size = 0;
};
// --- end of residuals / metrics / saving types ---

class QORVCompressor {
 public:
  // The native constructor: prints the precision line and "Training mode: ".
  // It never hands over; make_compressor() does (see below).
  explicit QORVCompressor(const CompressorOptions& options = {});
  virtual ~QORVCompressor();
  QORVCompressor(const QORVCompressor&) = delete;
  QORVCompressor& operator=(const QORVCompressor&) = delete;

  // --- loading -------------------------------------------------------------
  // Returns (volume, nodata_mask_vol) as installed (shared storage). The
  // folder's frames are chosen by global_end_date as inclusive_end applies
  // it, which it holds afterwards: an end at midnight takes in its day.
  virtual std::pair<ValueArray, core::NdArray<bool>> load_dataset_folder(const std::string& folder_path,
                                                                         const LoadFolderOptions& options = {});
  virtual std::pair<ValueArray, core::NdArray<bool>> load_dataset_zarr(const std::string& zarr_path,
                                                                       const LoadZarrOptions& options = {});
  virtual void load_dataset_zarr_streaming(const std::string& zarr_path, const LoadZarrOptions& options = {});

  // --- preparation and model build -----------------------------------------
  virtual void prepare_training_data_optimized(const PrepareOptions& options = {});
  // The body of preparation; block_size already converted to integers.
  void prepare_training_data_native(bool use_log, const core::Json& norm_mode, bool force_zero_training,
                                    std::pair<std::int64_t, std::int64_t> block_size);
  // Returns the new trainer, or nullptr on a non-native backend.
  virtual std::shared_ptr<NativeTrainer> build_qorv_model(const ModelOptions& options);

  // Error-weighted two-level sampling distribution over `valid_positions`
  // (flat positions frame * spatial_size + slot), from model->forward.
  SamplerState native_importance_sampler(const ValueArray& values, std::span<const std::int64_t> valid_positions,
                                         const core::NdArray<float>& spatial_coords,
                                         const core::NdArray<float>& time_values, std::int64_t spatial_size,
                                         std::int64_t batch_size, double alpha);

  // --- identity and precision (constructor) ---------------------------------
  std::string train_mode;
  std::string train_backend;                 // "native" or "tcnn"
  std::optional<std::string> native_device;  // "cpu", "wgpu", "cuda"; none for "tcnn"
  std::string device;                        // "cpu" on the native backend
  std::string train_dtype_str;               // "float16" or "float32"
  bool use_amp = false;
  ValueType dtype_np = ValueType::float32;
  std::int64_t bytes_per_pixel = 4;
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
  std::shared_ptr<QORVDatasetLoader> loader;

  // --- cube ------------------------------------------------------------------
  MetaInfo meta_info;
  ValueArray volume;                    // (T, H, W, C) in dtype_np; none after preparation
  core::NdArray<bool> nodata_mask_vol;  // (T, H, W), true = missing
  core::Json trans_matrix = nullptr;    // null = absent
  // Set while `volume` holds values already normalised to [0, 1] by this
  // physical range (the in-memory Zarr load); preparation then reports its
  // ranges in physical units. install_cube() and the loads keep it in step
  // with `volume`; whoever assigns `volume` directly must reset it.
  std::optional<ValueRange> volume_normalised_by;
  // Set by preparation when the training targets were normalised inside
  // those load units rather than physical ones; the residual pass recovers
  // the targets through them.
  std::optional<LoadUnits> target_load_units;
  std::shared_ptr<ZarrStreamingSource> streaming_source;

  // --- training arrays (preparation is their only writer) --------------------
  ValueArray cpu_values;                       // (P, K) in dtype_np
  // (P, K) float32 targets as prepared, before cpu_values rounds them to
  // half precision; empty when cpu_values are these values themselves. The
  // residual pass and the quality figures compare with these.
  ValueArray reference_values;
  // The cube's values as the source holds them, set by the loader that
  // read them; the residual pass measures the decoded values against
  // these. Empty when not kept: the pass then measures against the
  // prepared targets.
  SourceValues source_values;
  core::NdArray<bool> cpu_mask;                // (P,)
  core::NdArray<bool> native_pixel_mask;       // (T*H*W,); "_native_pixel_mask"
  core::NdArray<float> xyz_cache;              // (S, 2)
  core::NdArray<float> time_lut;               // (T,)
  std::optional<std::vector<ValueRange>> channel_ranges;

  // --- model -------------------------------------------------------------------
  // The engine the trainer is built on (the native engine by default; tests
  // put an emulated GPU engine here). Must outlive the compressor's model.
  const engine::Module* native_engine = nullptr;
  std::shared_ptr<NativeTrainer> model;
  std::optional<core::Json> config;  // model_config (22 keys), absent before the build
  std::optional<std::string> native_fallback_reason;

  // Optional overrides of the streaming defaults (24, 32, 16).
  std::optional<std::int64_t> streaming_chunk_size;
  std::optional<std::int64_t> streaming_chunks_in_pool;
  std::optional<std::int64_t> streaming_pool_refresh_every;

  // Every evaluation of the field goes through here: the trainer's forward,
  // or, while `forward_override` is set (the stored-weights scope of the
  // saving step), that function. coords (rows, 3) -> (rows, outputs).
  core::NdArray<float> model_forward(const core::NdArray<float>& coords);
  std::function<core::NdArray<float>(const core::NdArray<float>&)> forward_override;

  // --- training (fit) state ---
  // (owned by the training engineers; edit freely between these markers)
  virtual bool fit(const FitOptions& options = {});
  // Normalise and lay out in blocks frames read from the streaming source.
  core::NdArray<float> transform_native_streaming_pool(ValueArray pool);
  // --- end of training (fit) state ---

  // --- residuals / metrics / saving state ---
  // (owned by the residual, metrics and saving engineers; edit freely between these markers)
  // The residual pass over the training cube; RuntimeError without a model.
  virtual OutlierTrack compute_residuals(const ResidualOptions& options = {});
  // Sampled quality metrics; nullopt without a model or without a valid value.
  virtual std::optional<core::Json> compute_quality_metrics(const QualityMetricsOptions& options = {});
  // The field decoded at every valid value of the cube once, for a save
  // that stores no corrections: the quality record of the values as a
  // reader decodes them, measured against the source's own values where the
  // compressor holds them (source_values). A valid value the field decodes
  // to no finite number refuses the chunk (ChunkRefused naming the band), as
  // the residual pass does: what the value range rule assumes is held on
  // every save, not only on those that correct.
  virtual std::optional<core::Json> check_decoded_values();
  // The one-chunk container at `filename` and, when outliers were stored,
  // its "-rectified" twin.
  virtual void save_qorv(const std::string& filename, const SaveOptions& options = {});
  // One chunk blob file for the chunked encoder.
  virtual SavedChunk save_chunk_blob(const std::string& filename, const SaveOptions& options = {});
  // "_build_v09_artifacts": the sections and records of one save, evaluated
  // through the weights as stored.
  virtual ChunkArtifacts build_v09_artifacts(const SaveOptions& options);
  std::optional<core::Json> quality_metrics_base;   // "_quality_metrics_base"
  std::optional<core::Json> quality_metrics_resid;  // "_quality_metrics_resid"
  // --- end of residuals / metrics / saving state ---

  // Installs a loaded cube (volume, mask and the range it is normalised by).
  void install_cube(ValueArray cube, core::NdArray<bool> mask, std::optional<ValueRange> normalised_by);

  // Sets a missing global start or end date to the window a load normalised
  // its times on, with one printed line.
  void adopt_time_window(const core::DateTime& start, const core::DateTime& end);

  // time_lut for `frame_count` frames from meta_info "t_norms".
  core::NdArray<float> build_time_table(std::int64_t frame_count) const;

 protected:
  // For compressors of another backend: sets nothing and prints nothing.
  struct BareTag {};
  explicit QORVCompressor(BareTag) {}
  void init_loader();

 private:
  void prepare_streaming_training_data(bool use_log, std::pair<std::int64_t, std::int64_t> block_size);
};

// Constructing "the class itself": a native compressor, or for "tcnn_cuda"
// the GPU compressor (ImportError while that is not available in this
// build). A direct QORVCompressor{...} behaves like a derived class and
// never hands over.
std::unique_ptr<QORVCompressor> make_compressor(const CompressorOptions& options = {});

// The GPU compressor lives in a higher module, which hands its constructor
// in here at run time; make_compressor() calls it for "tcnn_cuda" (with the
// caller's options and train_mode "tcnn_cuda") and lets its errors through.
using GpuCompressorFactory = std::function<std::unique_ptr<QORVCompressor>(const CompressorOptions&)>;
void register_gpu_compressor(GpuCompressorFactory factory);

}  // namespace qorv::encoder
