/*
 * Loads one chunk into a reader that holds a single chunk's model, mask and residuals at a time. A
 * path or container is narrowed to its first chunk, and that route meets the direct one in
 * load_chunk_bytes, which does the real work. There the chunk's records are checked, the earlier
 * state is dropped, metadata is taken in, weights are obtained, mask and residuals are decoded,
 * and init_model hands the weights to a decoder. The order matters: sizes are compared before
 * decompression, and the memory estimate is made after init_model, which can change the device.
 */
#include "qorv/reader/reader.hpp"

#include <cstdio>

#include <zstd.h>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/core/zstd_frames.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/model_checks.hpp"
#include "qorv/reader/weight_decoding.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::reader {

namespace fs = std::filesystem;

namespace {

// A weight payload is at most a few bytes per weight; when the configuration
// cannot tell the weight count, cap what a weights frame may declare.
constexpr std::size_t kMaxWeightPayload = std::size_t{1} << 30;

// Allows four bytes per weight plus 64 spare bytes, so a layout of 1,000 weights gives 4,064. A
// configuration that cannot be parsed or laid out does not fail here; it falls back to the fixed
// cap. The result serves as the decompression limit when the exact payload size is unknown.
std::size_t weight_payload_bound(const core::Json& model_config) {
  try {
    const auto layout = engine::make_network_layout(engine::parse_model_config(model_config));
    return static_cast<std::size_t>(layout.weight_count) * 4 + 64;
  } catch (const std::exception&) {
    return kMaxWeightPayload;
  }
}

// The container's band count, when the record carries one.
std::optional<std::int64_t> band_count(const core::Json& dataset_meta) {
  const core::Json* n = core::find(dataset_meta, "n_bands");
  // A count stored as a float, string or null is treated as absent, so callers fall through to
  // their next source.
  if (n == nullptr || !n->is_number_integer()) return std::nullopt;
  return n->get<std::int64_t>();
}

// The band count the chunk's records are checked against: the record's, else
// its shape's last size, else the model's, else one.
std::int64_t records_band_count(const core::Json& dataset_meta, const core::Json& model_config) {
  if (const auto n = band_count(dataset_meta)) return *n;
  // A record without n_bands but with shape [10, 64, 64, 3] gives 3. A shape that is not four
  // entries long is passed over.
  if (const core::Json* s = core::find(dataset_meta, "shape");
      s && s->is_array() && s->size() == 4 && (*s)[3].is_number_integer()) {
    return (*s)[3].get<std::int64_t>();
  }
  const core::Json* n = core::find(model_config, "n_bands");
  return n && n->is_number_integer() ? n->get<std::int64_t>() : 1;
}

// A frame that declares another length than the configuration's weights
// cannot hold them; said before the frame is decompressed.
void check_declared_payload(core::ByteView frame, std::size_t expected) {
  // Reads the size from the zstd frame header, so a mismatch costs no decompression or large
  // allocation.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN) return;  // the reader says why
  if (declared != expected) {
    throw core::ValueError(fmt::format(
        "the weights section holds {} bytes, but model_config and quantization_info describe {}", declared, expected));
  }
}

// A stored date, by the one rule every reader and load-time check reads them.
core::DateTime parse_dt(const core::Json& v) {
  const std::string text = core::to_text(v);
  return core::from_stored_date(text);
}

// Flushed at once so the line appears in order even when stdout is a buffered pipe or file.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Maps each public mode to its backend and device. The table is a function-local static, built
// once on first use, so references and iterators into it stay valid.
const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& QORVReader::_MODE_MAP() {
  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> map = {
      {"native_cpu", {"native", "cpu"}},
      {"native_wgpu", {"native", "wgpu"}},
      {"native_cuda", {"native", "cuda"}},
      {"tcnn_cuda", {"tcnn", "cuda"}},
  };
  return map;
}

void QORVReader::check_mode(const std::string& mode) {
  const auto& map = _MODE_MAP();
  if (std::none_of(map.begin(), map.end(), [&](const auto& kv) { return kv.first == mode; })) {
    throw core::ValueError("Invalid mode " + core::repr_prefix(mode) +
                           ". Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda");
  }
}

// The mode is checked inside the first initializer, so an unknown one throws before the body runs.
// That is why the body dereferences its table lookup without testing for the end. A factory given
// by the caller wins over both built-in choices.
QORVReader::QORVReader(std::string mode, ReaderOptions options)
    : engine_((check_mode(mode), options.engine)),
      network_factory_(options.network_factory ? std::move(options.network_factory)
                       : mode == "tcnn_cuda"     ? field_network_on_demand()
                                                 : registered_field_network()) {
  const auto& map = _MODE_MAP();
  const auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == mode; });
  // A missing network factory is an error for this mode alone, because the native modes build
  // their decoder without calling it.
  if (mode == "tcnn_cuda" && !network_factory_) {
    // This build carries no CUDA network; a caller can supply one.
    throw core::ImportError(
        "mode='tcnn_cuda' requires PyTorch CUDA and tiny-cuda-nn's torch bindings. The default native modes do not "
        "require them.");
  }
  backend_ = it->second.first;
  device_ = it->second.second;
  mode_ = std::move(mode);
  // In other modes the quantized upload request is quietly dropped, whereas a decoder pool, tested
  // next, is refused with an error.
  gpu_quantized_upload_ = options.gpu_quantized_upload && mode_ == "native_wgpu";
  if (options.decoder_pool && mode_ != "native_wgpu") {
    throw core::ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
  decoder_pool_ = std::move(options.decoder_pool);
}

void QORVReader::reset() {
  // Runs first, while the models it may concern still exist.
  settle_device();
  native_model_.reset();
  network_.reset();
  mask_.reset();
  residual_.reset();
  dataset_meta_.reset();
  t_norms_failure_.clear();
  model_config_.reset();
  estimated_resident_bytes_ = 0;
  mask_version_ = "0.4";
}

// The sparse residual cache is counted at its limit, not its current fill, so that share does not
// move as frames are read. The mask is asked for its size at each call.
std::int64_t QORVReader::estimated_resident_bytes() const {
  std::int64_t total = estimated_resident_bytes_ + static_cast<std::int64_t>(mask_.estimated_resident_bytes());
  if (residual_.backend) total += static_cast<std::int64_t>(residual_.backend->sparse_cache_limit());
  return total;
}

void QORVReader::load(const fs::path& vqc_path) {
  std::error_code ec;
  // With an error code passed in, exists() returns false instead of throwing, so a path that
  // cannot be examined is also reported as not found.
  if (!fs::exists(vqc_path, ec)) throw core::FileNotFoundError("Model file not found: " + vqc_path.string());
  format::Container container = format::Container::open(vqc_path);
  load(container);
}

void QORVReader::load(const format::Container& container) {
  core::Bytes blob;
  format::ChunkSections sections;
  core::Json record;
  {
    // Must precede front(), which is undefined on an empty list.
    if (container.manifest.chunks.empty()) {
      throw core::ValueError(container.source_label() + ": container has no chunks");
    }
    const format::ChunkEntry& entry = container.manifest.chunks.front();
    blob = container.read_chunk(entry.file);
    sections = format::read_chunk_bytes(blob);
    format::check_chunk_meta(sections.chunk_meta, sections.chunk_meta_json, container.meta, entry,
                             container.manifest.t_overlap);
    record = build_legacy_dataset_meta(
        {.outer_meta = &container.meta, .chunk_meta = &sections.chunk_meta, .chunk_entry = &entry});
  }
  LoadChunkOptions opts;
  // The options hold a bare pointer, so sections must outlive the call below. Passing them saves
  // parsing the blob a second time.
  opts.prefetched_sections = &sections;
  load_chunk_bytes(blob, std::move(record), opts);
}

// Tries to keep the stored encoding for the GPU and falls back to float32 when packing raises
// ValueError. Other exceptions propagate. Either way the result lands in w_f32_, which init_model
// later consumes.
void QORVReader::load_weights_from_raw(std::shared_ptr<const core::Bytes> raw, const core::Json& q_info) {
  if (gpu_quantized_upload_) {
    try {
      w_f32_ = packed_weights(raw, q_info);
      return;
    } catch (const core::ValueError&) {
      // Not uploadable as stored: decode to float32 below.
    }
  }
  w_f32_ = decode_weights_from_raw(*raw, q_info);
}

// Until reset() only locals are written, so a blob refused by the parser or the record check
// leaves the previously loaded chunk in place. A failure after that point has already discarded
// it. When prefetched sections are given, chunk_bytes is not read.
void QORVReader::load_chunk_bytes(core::ByteView chunk_bytes, core::Json dataset_meta,
                                  const LoadChunkOptions& options) {
  format::ChunkSections parsed;
  const format::ChunkSections* sections = options.prefetched_sections;
  if (!sections) {
    parsed = format::read_chunk_bytes(chunk_bytes);
    sections = &parsed;
  }
  // The chunk contract holds for a blob a caller hands over as for one this
  // reader opened: a record no writer stores is refused before anything of
  // it is taken in. Sections built by hand carry no stored document; their
  // record's own form stands in for it, as it does before a chunk is written.
  const format::ChunkMeta& chunk_meta = sections->chunk_meta;
  const bool unstored = sections->chunk_meta_json.empty();
  const core::Json own = unstored ? chunk_meta.to_dict() : core::Json();
  format::check_chunk_records(chunk_meta, unstored ? own : sections->chunk_meta_json,
                              records_band_count(dataset_meta, chunk_meta.model_config), "");
  // A reader holds one chunk: nothing of an earlier chunk's mask, residuals
  // or model survives into this one.
  reset();

  // Works on a copy, so the caller's sections stay unchanged. A missing spatial_dims is taken from
  // the chunk's extras, else set to 2.
  core::Json config = core::object_copy(sections->chunk_meta.model_config);
  if (!config.contains("spatial_dims")) {
    const core::Json* sd = core::find(sections->chunk_meta.extras, "spatial_dims");
    config["spatial_dims"] = sd ? *sd : core::Json(2);
  }
  model_config_ = std::move(config);

  if (!dataset_meta.is_object()) throw core::TypeError("dataset_meta must be a dict");
  const core::Json* t_norms = core::find(dataset_meta, "t_norms");
  // Missing, null and empty t_norms all trigger a rebuild from the timestamps; a filled array is
  // kept as stored.
  if (!t_norms || t_norms->is_null() || (t_norms->is_array() && t_norms->empty())) {
    try {
      const auto g_start = parse_dt(core::require(dataset_meta, "global_start_date"));
      const auto g_end = parse_dt(core::require(dataset_meta, "global_end_date"));
      // Built in a local array and stored after the last timestamp has parsed, so one bad date
      // cannot leave a shortened list in the record.
      core::Json rebuilt = core::Json::array();
      for (const auto& ts : core::require(dataset_meta, "timestamps")) {
        rebuilt.push_back(utils::normalize_time(parse_dt(ts), g_start, g_end));
      }
      dataset_meta["t_norms"] = std::move(rebuilt);
    } catch (const std::exception& e) {
      say("Warning: Failed to reconstruct t_norms dynamically: " + core::error_str(e));
      // The load goes on without rebuilt times; the reason is kept in addition to being printed.
      t_norms_failure_ = core::error_str(e);
    }
  }
  dataset_meta_ = std::move(dataset_meta);

  has_residuals_ = sections->chunk_meta.has_residuals;
  residual_info_.reset();
  if (sections->chunk_meta.residual_info) residual_info_ = sections->chunk_meta.residual_info->to_dict();
  mask_version_ = "0.9";
  const core::Json q_info = sections->chunk_meta.quantization_info.to_dict();
  quant_mode_ = q_info.contains("mode") ? core::to_text(q_info["mode"]) : std::string("float16");

  if (auto problem = loaded_model_problem(*model_config_)) throw core::ValueError(*problem);
  // Empty when the size cannot be derived. The declared-size check is then skipped and the looser
  // bound limits decompression instead.
  const auto payload = expected_weight_payload(*model_config_, q_info, band_count(*dataset_meta_));
  std::shared_ptr<const core::Bytes> weights_raw;
  // Weights prepared ahead of time skip the size check, the decompression and the decoding.
  if (options.prepared_weights) {
    weights_raw = options.prepared_weights->first;
    w_f32_ = options.prepared_weights->second;
  } else {
    if (payload) check_declared_payload(sections->weights_bytes, *payload);
    weights_raw = std::make_shared<const core::Bytes>(core::ZstdFrameReader().decompress(
        sections->weights_bytes, payload.value_or(weight_payload_bound(*model_config_))));
    load_weights_from_raw(weights_raw, q_info);
  }
  if (weights_raw) format::check_chunk_weights(*weights_raw, q_info);
  const bool packed_input = std::holds_alternative<PackedWeights>(*w_f32_);
  const std::int64_t weight_bytes = packed_input ? std::get<PackedWeights>(*w_f32_).nbytes()
                                                 : std::get<core::NdArray<float>>(*w_f32_).size() * 4;

  if (!sections->mask_bytes.empty()) {
    try {
      mask_.decode(sections->mask_bytes, mask_version_);
      // Needs the decoded mask and dataset_meta_, so it follows both. Its error is wrapped like a
      // decoding error and ends the load before a model is created.
      check_mask_shape();
    } catch (const std::exception& e) {
      // A mask that cannot be read would show invalid cells as data.
      mask_.reset();
      throw core::DecompressionError("Failed to load mask: " + core::error_str(e));
    }
  }

  if (has_residuals_) {
    try {
      // A chunk flagged as having residuals but carrying none is refused rather than shown
      // uncorrected.
      if (sections->residual_bytes.empty()) throw core::ValueError("Residual payload is missing");
      std::optional<ChunkShape> shape;
      if (const core::Json* s = core::find(*dataset_meta_, "shape"); s && s->is_array() && s->size() == 4) {
        shape = ChunkShape{core::to_int((*s)[0]), core::to_int((*s)[1]), core::to_int((*s)[2]), core::to_int((*s)[3])};
      }
      residual_.decode(sections->residual_bytes, residual_info_ ? *residual_info_ : core::Json(nullptr),
                       mask_version_, shape);
    } catch (const std::exception& e) {
      residual_.reset();
      throw core::DecompressionError("Failed to load residuals: " + core::error_str(e));
    }
  }

  WeightLoader reload_callback;
  if (decoder_pool_ && backend_ == "native") {
    std::optional<PackedWeights> packed;
    if (packed_input) packed = std::get<PackedWeights>(*w_f32_);
    // Everything is captured by value because init_model releases w_f32_ and the sections may be
    // gone when the callback runs. Packed weights are returned as a copy; otherwise each call
    // decodes float32 afresh from the shared raw bytes.
    reload_callback = [packed, cold_weights = weights_raw, cold_q_info = q_info]() -> DecoderWeights {
      if (packed) return *packed;
      return decode_weights_from_raw(*cold_weights, cold_q_info);
    };
  }
  init_model(std::move(reload_callback));

  // Evaluated after init_model, which sets device_ to the one the decoder reports.
  const bool pooled_wgpu = backend_ == "native" && device_ == "wgpu" && native_model_ &&
                           native_model_->uses_shared_wgpu_pool();
  const auto raw_len = static_cast<std::int64_t>(weights_raw ? weights_raw->size() : 0);
  // For 1,000,000 float32 weights, weight_bytes is 4,000,000: native wgpu outside the pool counts
  // 8,000,000, and other devices 4,000,000. With the shared pool only the raw section's length
  // counts. Packed weights outside the pool count their own size plus the raw section.
  std::int64_t retained = 0;
  if (pooled_wgpu) retained = raw_len;
  else if (packed_input) retained = raw_len + weight_bytes;
  else retained = (backend_ == "native" && device_ == "wgpu" ? 2 : 1) * weight_bytes;
  estimated_resident_bytes_ = retained + static_cast<std::int64_t>(sections->mask_bytes.size()) +
                              static_cast<std::int64_t>(sections->residual_bytes.size());
}

// A mask must cover the chunk's grid (and, when it changes over time, each
// of its frames); any other mask would mark the wrong cells.
void QORVReader::check_mask_shape() const {
  const auto shape = mask_.shape();
  if (!mask_.loaded() || !shape) return;
  const core::Json* s = core::find(*dataset_meta_, "shape");
  if (!s || !s->is_array() || s->size() != 4) return;
  const std::int64_t T = core::to_int((*s)[0]), H = core::to_int((*s)[1]), W = core::to_int((*s)[2]);
  // For a chunk of (10, 64, 64), a static mask of (1, 64, 64) passes, while a time-varying one of
  // that shape throws, as does any mask 32 cells wide.
  if (shape->H != H || shape->W != W || (!mask_.is_static() && shape->T != T)) {
    throw core::ValueError(fmt::format("mask shape ({}, {}, {}) does not match the chunk ({}, {}, {})", shape->T,
                                       shape->H, shape->W, T, H, W));
  }
}

// Turns w_f32_ into a live decoder and then releases it, so the host copy held here does not
// outlast the load. It relies on model_config_, dataset_meta_ and w_f32_ being set. The tcnn
// branch does not use the reload callback.
void QORVReader::init_model(WeightLoader reload_callback) {
  if (backend_ == "tcnn") {
    auto net = network_factory_(*model_config_, device_);
    // This network takes a flat float32 buffer, so packed weights are decoded first. They can
    // arrive here through prepared weights, since the reader's own packing is limited to
    // native_wgpu.
    if (std::holds_alternative<PackedWeights>(*w_f32_)) {
      net->load_weights_from_flat_buffer(std::get<PackedWeights>(*w_f32_).decode());
    } else {
      net->load_weights_from_flat_buffer(std::get<core::NdArray<float>>(*w_f32_));
    }
    // Stored after the weights have loaded, so a failure leaves network_ empty.
    network_ = std::move(net);
    w_f32_.reset();
    return;
  }
  // A copy, so that the norm_mode added for the engine does not alter model_config_.
  core::Json config = *model_config_;
  // The engine takes the mode every other decoder reads the chunk in.
  config["norm_mode"] = format::norm_mode_in(*dataset_meta_);
  native_model_ = std::make_unique<NativeDecoder>(config, device_, decoder_pool_, engine_);
  native_model_->load_weights(*w_f32_, {.copy_fallback = false, .reload_callback = std::move(reload_callback)});
  device_ = native_model_->device();
  w_f32_.reset();
}

}  // namespace qorv::reader
