// QORVDataset: the handle users hold over one ".qorv" container. It keeps
// the container's metadata and manifest, loads one chunk reader per chunk on
// demand (kept in its own least-recently-used cache or in a shared
// ChunkReaderPool), reads chunk payloads ahead on one "qorv-payload" thread
// within a byte budget, warms readers ahead of queries, resolves time, space
// and band selectors, and answers windows, frames, pixel series and point
// sets with chunk seams feather-blended in rows, columns and time.
//
// A dataset is used from one thread at a time; only acquisitions through a
// shared pool may come from several threads. Members whose name begins with
// an underscore are internal steps that the bridge, the viewer and the tests
// reach directly.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/dataset/analysis_exports.hpp"
#include "qorv/dataset/chunk_reader_pool.hpp"
#include "qorv/dataset/selectors.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/frame_folder.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/preparation.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::dataset {

class ChunkReaderWalk;

struct DatasetOptions {
  // Shared reader pool (not owned); when set every acquisition goes there.
  std::shared_ptr<ChunkReaderPool> reader_pool{};
  // Bound of the dataset's own reader cache; absent = unbounded.
  std::optional<std::int64_t> max_cached_readers{};
  // Shared GPU decoder slots handed to every reader; "native_wgpu" only.
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool{};
  // Read-ahead byte budget of iter_chunk_readers; 0 = no read-ahead thread.
  std::int64_t prefetch_bytes = 0;
  // Most payload reads in flight at once.
  std::int64_t prefetch_depth = 2;
  // Budget for preparing chunks on the read-ahead thread; 0 = raw payloads.
  std::int64_t prepare_bytes = 0;
  // Keep quantised weights packed for the GPU ("native_wgpu" only).
  bool gpu_quantized_upload = true;
  // The engine chunk readers decode with.
  const engine::Module* engine = reader::default_engine();
  // The open runs check_export_fields, the load check of every reader (the
  // exports, a server load, `qorv info`), so a handle is never made over a
  // "meta.json" they refuse. Only a report that says what such a file holds
  // before it says why it is refused (`qorv info`) opens with false, and
  // runs the check itself.
  bool check_fields = true;
};

// Cumulative read-ahead counters (never reset).
struct PrefetchStats {
  std::int64_t reads = 0;
  std::int64_t bytes = 0;
  double waits_seconds = 0.0;
  std::int64_t peak_pending_bytes = 0;
  std::int64_t prepared = 0;
  std::int64_t prepare_fallbacks = 0;
  std::int64_t peak_prepared_bytes = 0;

  // The seven counters in this order.
  core::Json to_dict() const;
  bool operator==(const PrefetchStats&) const = default;
};

// A chunk payload: the blob as stored, or prepared ahead on the host.
using Payload = std::variant<core::Bytes, reader::PreparedChunk>;

struct ReadOptions {
  std::optional<std::vector<double>> window{};
  std::optional<std::vector<double>> bbox{};
  std::optional<std::vector<double>> rowcol{};
  std::optional<std::vector<double>> latlng{};
  // Band indices in output order (repeats allowed); absent = all bands.
  std::optional<std::vector<std::int64_t>> bands{};
};

struct FrameOptions {
  std::optional<std::vector<double>> window{};
  std::optional<std::vector<double>> bbox{};
  std::optional<std::vector<std::int64_t>> bands{};
};

struct SeriesOptions {
  std::optional<std::vector<double>> rowcol{};
  std::optional<std::vector<double>> latlng{};
  std::optional<std::vector<std::int64_t>> bands{};
  // False: every chunk's values as decoded, frames its validity mask hides
  // included.
  bool apply_mask = true;
};

struct QueryOptions {
  // One (x, y) pair (shape (2)) or N pairs (shape (N, 2)).
  std::optional<core::NdArray<double>> points{};
  std::optional<std::vector<double>> bbox{};
  // Absent = every frame.
  std::optional<TimeSelection> time{};
  std::optional<BandSelector> bands{};
  bool interpolate = false;
  // Only collections resample; must stay absent here.
  std::optional<double> resolution{};
  std::optional<std::vector<std::int64_t>> out_shape{};
};

struct PrefetchOptions {
  std::optional<core::NdArray<double>> points{};
  std::optional<std::vector<double>> bbox{};
  // Frame 0 by default; nullopt = every frame.
  std::optional<TimeSelection> time = TimeSelection(std::int64_t{0});
  bool interpolate = false;
};

// A chunk check_chunk_readable refuses: its place in the manifest, its
// entry name and the error, whose message is led by that name.
struct ChunkReadFailure {
  std::size_t chunk = 0;
  std::string file;
  std::exception_ptr error;
};

class QORVDataset {
 public:
  static constexpr bool supports_payload_prefetch = true;
  static constexpr bool supports_prepared_prefetch = true;
  static constexpr bool supports_quantized_upload = true;

  explicit QORVDataset(const std::string& path, std::string mode = "native_wgpu", DatasetOptions options = {});
  // Over a container its caller opened (one handle of several on one open,
  // `Container::share`), named by its label: every handle reads the file as
  // it was at that open.
  QORVDataset(format::Container container, std::string mode, DatasetOptions options = {});
  // The mode for a program given none: `preferred` when it decodes the
  // container's model (that of its first chunk), else one of this program
  // that does; ValueError with the reasons when none does.
  static reader::ModeChoice reading_mode(const std::string& path, const std::string& preferred = "native_wgpu");
  // The same choice told by the first chunk whose model can be read, for a
  // report that goes on past chunks that cannot; `preferred` when none can.
  static reader::ModeChoice reading_mode_of_readable(const std::string& path,
                                                     const std::string& preferred = "native_wgpu");
  // The same choice told by a container already open, so a report over
  // that open tells the mode of the file it reads.
  static reader::ModeChoice reading_mode_of_readable(const format::Container& container,
                                                     const std::string& preferred = "native_wgpu");
  // The same choice for one chunk, told by its own model.
  static reader::ModeChoice reading_mode_of_chunk(const format::ChunkMeta& chunk_meta,
                                                  const std::string& preferred = "native_wgpu");
  ~QORVDataset();
  QORVDataset(const QORVDataset&) = delete;
  QORVDataset& operator=(const QORVDataset&) = delete;

  // Idempotent: releases the cached readers and closes the container.
  void close();
  bool closed() const { return closed_; }
  // QORVError "Dataset is closed." once closed.
  void _check_open() const;
  // One line: QORVDataset('tile.qorv': shape=(24, 1024, 2048, 6), chunks=8, crs='EPSG:4326').
  std::string repr() const;

  // --- metadata (answer after close unless noted) ---
  const std::string& mode() const { return mode_; }
  // Why the chunks decode on the CPU although the mode names a GPU device,
  // as the first chunk reader that fell back recorded it; absent until one
  // has (none has loaded yet, or every one decodes where the mode says).
  std::optional<std::string> device_fallback_reason() const;
  const std::string& path() const { return path_; }
  format::Container& container() { return container_; }
  const format::Container& container() const { return container_; }
  const format::Manifest& manifest() const { return manifest_; }
  const format::Meta& _meta() const { return meta_; }
  // (T, H, W, C); checks the open state.
  std::array<std::int64_t, 4> shape() const;
  std::int64_t n_bands() const { return meta_.n_bands(); }
  std::int64_t n_timestamps() const { return meta_.n_frames(); }
  std::int64_t height() const { return meta_.height(); }
  std::int64_t width() const { return meta_.width(); }
  // The stored CRS text, or absent.
  std::optional<std::string> crs() const;
  // The stored pixel-to-world transform, or absent.
  std::optional<format::Affine> transform() const;
  // World extent; checks the open state.
  BoundingBox bounds() const;
  // (|a|, |e|) of the transform, (1, 1) without one; checks the open state.
  std::pair<double, double> resolution() const;
  std::optional<std::vector<std::int64_t>> sensor_ids() const;
  const std::optional<std::vector<format::SensorInfo>>& sensors() const { return meta_.sensors; }
  std::optional<std::string> sensor_name(const TimeValue& time = std::int64_t{0});
  std::optional<std::vector<std::string>> observed_bands(const TimeValue& time = std::int64_t{0});
  // Frame instants (UTC unless the stored text names an offset), parsed once.
  const std::vector<core::DateTime>& timestamps();
  std::optional<std::vector<std::string>> band_names() const;
  std::optional<std::vector<std::optional<double>>> band_wavelengths() const;
  std::optional<double> nodata() const;
  // Whether any chunk carries residual corrections, from the chunks' head
  // records (read once; an unreadable head counts as none).
  bool has_residuals() const;
  // How the physical values of `bands` (all when absent) map back to the
  // source's stored values: the recorded source element type, each band's
  // scale and offset, and the first band's fill value. Absent when the
  // metadata records no source type or no band records.
  std::optional<interop::StoredUnits> stored_units(
      const std::optional<std::vector<std::int64_t>>& bands = std::nullopt) const;
  bool has_mask() const { return true; }
  // The whole "meta.json" document, a new object each time.
  core::Json meta() const { return meta_.to_dict(); }
  // Quality metrics: the "metrics.json" sidecar, or the same figures
  // aggregated from the chunks' records; absent when there are none.
  std::optional<core::Json> metrics() const;
  // Multi-line information report; checks the open state.
  std::string info();
  // Whether a chunk can be read, the one rule that `qorv info`, a server's
  // load and unreadable_chunks judge every chunk by: its reader loads
  // (records, the chunk contract, weights, the model in this dataset's
  // mode) and every frame's mask and corrections decode, with one cell of
  // each frame through the model, which meets what the network's time and
  // coordinates are taken from. Throws what refused the chunk, its message
  // led by the chunk's entry name. Nothing is cached.
  void check_chunk_readable(const format::ChunkEntry& entry) const;
  // check_chunk_readable on every chunk, several at once, each loaded and
  // dropped on its own; the chunks that fail in manifest order, all of
  // them or, with `first_only`, the first (the same one for any number of
  // threads). This reads the whole container.
  std::vector<ChunkReadFailure> chunk_read_failures(bool first_only = false) const;
  // The same failures as (entry name, "Kind: message" without the name),
  // the report's form.
  std::vector<std::pair<std::string, std::string>> unreadable_chunks() const;

  // --- reader cache ---
  const std::optional<std::int64_t>& max_cached_readers() const { return max_cached_readers_; }
  // Evicts least recently used readers down to `value`; returns how many.
  std::int64_t set_max_cached_readers(std::int64_t value);
  // "entries", "max_entries", "estimated_resident_bytes" [, "decoder_pool"].
  core::Json chunk_reader_cache_info() const;
  // The local cache, least recently used first.
  const std::vector<std::pair<ChunkKey, ReaderPtr>>& _chunk_readers() const { return chunk_readers_; }
  // The reader of `entry` from the local cache, loaded on a miss.
  ReaderPtr _chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob = nullptr);
  // A new loaded reader; touches no cache.
  ReaderPtr _load_chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob = nullptr) const;
  ReaderPtr _load_chunk_reader_unnamed(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob) const;
  ReaderKey _shared_reader_key(const format::ChunkEntry& entry) const;
  // The reader every query path uses: from the shared pool when there is
  // one, else from the local cache. Use it only while the lease lives.
  ReaderLease _acquire_chunk_reader(const format::ChunkEntry& entry, std::shared_ptr<const Payload> blob = nullptr);
  // Walks `entries` handing out each chunk's reader in turn while the next
  // payloads are read ahead; checks the open state.
  ChunkReaderWalk iter_chunk_readers(std::vector<format::ChunkEntry> entries);
  // Loads ahead the readers a point or box query will need; returns how
  // many chunks were selected.
  std::int64_t prefetch(const PrefetchOptions& options);

  PrefetchStats prefetch_stats;

  // --- time ---
  std::int64_t _resolve_observed_time(const TimeValue& time);
  double _resolve_time_to_norm(const TimeValue& time);
  std::pair<core::DateTime, core::DateTime> _ensure_global_time_bounds();
  std::int64_t _tnorm_to_frame_index(double t_norm) const;
  double _global_norm_to_chunk_norm(double t_norm, const reader::QORVReader& chunk_reader);
  std::vector<TimeValue> _resolve_query_times(const std::optional<TimeSelection>& time, bool interpolate);
  bool _has_single_temporal_chunk() const;

  // --- space and bands ---
  PixelRegion _resolve_spatial(const SpatialSelector& where) const;
  // (row, col) of the pixel that contains the point; not range-checked.
  std::pair<std::int64_t, std::int64_t> _resolve_point(const std::optional<std::vector<double>>& rowcol,
                                                       const std::optional<std::vector<double>>& latlng) const;
  // (row_off, col_off, height, width), clipped to the raster.
  std::array<std::int64_t, 4> _bbox_to_pixel_window(const std::vector<double>& bbox) const;
  std::vector<std::int64_t> _resolve_query_bands(const std::optional<BandSelector>& bands) const;
  // Per band index, whether frame t_idx's sensor did not observe it; absent
  // when nothing is to be filled.
  std::optional<std::vector<bool>> _unobserved_flags(std::int64_t t_idx,
                                                     const std::vector<std::int64_t>& band_indices) const;
  // Sets, in place, the unobserved bands (last axis) of `arr` to the
  // missing fill (NaN without one).
  core::NdArray<float>& _fill_unobserved_last_axis(core::NdArray<float>& arr, std::int64_t t_idx,
                                                   const std::vector<std::int64_t>& band_indices) const;

  // --- queries ---
  // One observed frame: (h, w, C), or (C) for a point selector.
  core::NdArray<float> read(const TimeValue& time = std::int64_t{0}, const ReadOptions& options = {});
  // The reconstruction at any instant (normalised time, index, text, instant).
  core::NdArray<float> interpolate(const TimeValue& time, const ReadOptions& options = {});
  core::NdArray<float> to_numpy(const TimeValue& t = std::int64_t{0}, const FrameOptions& options = {});
  // (T, C) series of one pixel, blended across temporal chunks.
  core::NdArray<float> series(const SeriesOptions& options);
  // Points (N, T', C') / (T', C') / (N, C'), or a box (T', h, w, C') / (h, w, C').
  core::NdArray<float> query(const QueryOptions& options);

  // --- routing and blending ---
  core::NdArray<float> _extract(const SpatialSelector& where, const std::optional<std::vector<std::int64_t>>& bands,
                                std::optional<std::int64_t> t_idx, std::optional<double> t_norm = std::nullopt);
  // (N, T, B) over every frame; one temporal chunk.
  core::NdArray<float> _query_full_series_points(const core::NdArray<double>& coordinates,
                                                 const std::vector<std::int64_t>& bands);
  core::NdArray<float> _query_selected_point_times(const core::NdArray<double>& coordinates,
                                                   const std::vector<TimeValue>& times,
                                                   const std::vector<std::int64_t>& bands, bool interpolate);
  core::NdArray<float> _query_selected_observed_points_times(const core::NdArray<double>& coordinates,
                                                             const std::vector<TimeValue>& times,
                                                             const std::vector<std::int64_t>& bands);

  // --- band indices and gradients (analysis_exports.cpp) ---
  // (h, w) index images from the bands named by position.
  core::NdArray<float> ndvi(const TimeValue& t = std::int64_t{0}, const NdviOptions& options = {});
  core::NdArray<float> evi(const TimeValue& t = std::int64_t{0}, const EviOptions& options = {});
  core::NdArray<float> ndwi(const TimeValue& t = std::int64_t{0}, const NdwiOptions& options = {});
  core::NdArray<float> ndmi(const TimeValue& t = std::int64_t{0}, const NdmiOptions& options = {});
  // Central differences along rows and columns, or the change to the next
  // instant ("temporal"). ValueError for an unknown mode (after the read) and
  // at the last frame in "temporal" mode.
  GradientResult gradient(const TimeValue& t = std::int64_t{0}, const GradientOptions& options = {});

  // --- exports ---
  // One frame as a GeoTIFF (see interop::save_frame_as_tif), after the
  // export check (check_export_fields).
  void to_tif(const std::string& path, const TimeValue& t = std::int64_t{0}, const std::string& out_dtype = "float32");
  // Every frame into `output_dir` as "<prefix>_<YYYY-MM-DD>.tif", or
  // "<prefix>_<0000>.tif" without timestamps; frames sharing a date are told
  // apart (see interop::frame_file_names). Takes the path of every GeoTIFF
  // folder export (plan_tifs, then write_tifs): what it refuses is refused
  // before anything is made.
  void to_tifs(const std::string& output_dir, const ToTifsOptions& options = {});
  // The one GeoTIFF folder export, which to_tifs and `qorv export` both
  // take. plan_tifs is its check before anything is decoded or made (the
  // open state, check_export_fields, the sample type and whether the
  // bands' values fit it) and names every frame's file (frame_tif_names);
  // write_tifs writes the plan under the folder's writer lock, so a second
  // writer of the folder is refused at once (interop::write_frame_folder).
  interop::FrameFolderPlan plan_tifs(const TifsRequest& request);
  // A caller that made the folder and took its lock before it opened the
  // dataset hands them over (`held`).
  std::size_t write_tifs(const std::filesystem::path& folder, const interop::FrameFolderPlan& plan,
                         const interop::FrameFolderProgress& progress = {},
                         const interop::HeldFrameFolder* held = nullptr);
  // The names to_tifs gives frames 0 .. T - 1; IndexError when the dataset
  // has fewer timestamps than frames.
  std::vector<std::string> tif_file_names(const std::string& name_prefix = "Frame");
  // The same names for every frame of the shape, a frame past the time
  // values named by its index as frames of a dataset without any are.
  std::vector<std::string> frame_tif_names(const std::string& name_prefix = "Frame");
  // What an export or a server hands on from "meta.json" besides the
  // frames, checked before anything is decoded, written or served: the CRS,
  // as GDAL is given it, the global time bounds, which place every frame in
  // dataset-normalised time, and every time value, each as the chunk
  // readers date their frames by it. ValueError naming the field. `qorv
  // info`, both exports and a server load run it, so they agree.
  void check_export_fields();
  // The labelled dataset of `times` (every frame when absent) and of
  // `bands` (every band when absent), as interop::dataset_to_xarray builds
  // it: a band chosen twice is two variables, named by its one rule.
  interop::LabelledDataset to_xarray(const std::optional<std::vector<std::int64_t>>& times = std::nullopt,
                                     const std::optional<std::vector<std::int64_t>>& bands = std::nullopt);

  // Takes the reader of that chunk id out of the local cache (nullptr when
  // none is cached); the caller decides what becomes of it.
  ReaderPtr _release_chunk_reader(const ChunkKey& key);

 private:
  friend class ChunkReaderWalk;

  static std::string checked_path(const std::string& path, const std::string& mode, const DatasetOptions& options);
  void take_options(DatasetOptions options);
  std::int64_t halo() const;
  std::int64_t t_halo() const;
  float fill_value() const;

  std::string path_;
  std::string mode_;
  format::Container container_;
  format::Meta meta_;
  format::Manifest manifest_;
  std::shared_ptr<ChunkReaderPool> reader_pool_;
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool_;
  const engine::Module* engine_;
  std::vector<std::pair<ChunkKey, ReaderPtr>> chunk_readers_;
  std::optional<std::int64_t> max_cached_readers_{};
  std::int64_t prefetch_bytes_ = 0;
  std::int64_t prefetch_depth_ = 2;
  std::int64_t prepare_bytes_ = 0;
  bool prepare_quantized_ = false;
  std::string cache_source_key_;
  std::pair<std::int64_t, std::int64_t> cache_source_version_{0, 0};
  bool closed_ = false;
  std::optional<std::vector<core::DateTime>> timestamps_parsed_{};
  std::optional<core::DateTime> t_global_start_{};
  std::optional<core::DateTime> t_global_end_{};
  mutable std::optional<bool> has_residuals_{};
  // Chunk readers load on several threads: the first reason is kept.
  mutable std::mutex fallback_mutex_;
  mutable std::optional<std::string> device_fallback_reason_{};
  void note_device_fallback(const reader::QORVReader& r) const;
};

// The instant an ISO-8601 text names: a blank may stand for "T", "Z" for
// +00:00, a date alone is midnight; unpadded fields are accepted. A text
// without an offset is UTC; a stated offset is kept and applied.
core::DateTime _parse_iso(const std::string& s);

// Feather weights of global positions `idx` for a chunk whose core is
// [c_lo, c_hi) and stored extent [s_lo, s_hi): 1 in the core, ramping
// linearly across each halo, clipped to [1e-6, 1].
std::vector<double> _feather_1d(const std::vector<std::int64_t>& idx, std::int64_t c_lo, std::int64_t c_hi,
                                std::int64_t s_lo, std::int64_t s_hi);

}  // namespace qorv::dataset

// The walk type of iter_chunk_readers, complete for every user of the dataset.
#include "qorv/dataset/payload_walk.hpp"  // IWYU pragma: export
