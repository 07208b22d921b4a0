// Saving a trained compressor: the artefact assembly, evaluated through the
// weights exactly as they are stored, and the chunk blob file, one-chunk
// container and rectified container written from it.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"
#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/format/container.hpp"
#include "qorv/encoder/sections/artefacts.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/quality/field_evaluation.hpp"
#include "qorv/encoder/sections/mask_section.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"
#include "qorv/encoder/sections/residual_section.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/encoder/sections/weights_section.hpp"
#include "qorv/reader/engine_decoder.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::encoder {

namespace {

using core::Json;

// While alive, every evaluation of the compressor's field goes through an
// engine decoder loaded with the stored weights, decoded as a reader decodes
// them, so residuals and metrics describe what a reader reconstructs. The
// trainer itself is left as training left it, apart from its released pools.
class StoredWeightsScope {
 public:
  StoredWeightsScope(QORVCompressor& c, const WeightsSection& weights) : c_(c) {
    if (c.model) c.model->clear_training_pools();
    const core::Bytes raw = fast_decompress(weights.weights_bytes, weights.raw_size);
    flat_ = reader::decode_weights_from_raw(raw, weights.quant_info);
    const std::string device = c.model ? c.model->device() : "cpu";
    decoder_ = std::make_shared<reader::NativeDecoder>(*c.config, device);
    decoder_->load_weights(flat_, {.copy_fallback = false});
    previous_ = std::move(c.forward_override);
    c.forward_override = [dec = decoder_](const core::NdArray<float>& coords) { return dec->forward(coords); };
  }
  ~StoredWeightsScope() { c_.forward_override = std::move(previous_); }
  StoredWeightsScope(const StoredWeightsScope&) = delete;
  StoredWeightsScope& operator=(const StoredWeightsScope&) = delete;

 private:
  QORVCompressor& c_;
  core::NdArray<float> flat_;  // the decoder keeps this array, not a copy
  std::shared_ptr<reader::NativeDecoder> decoder_;
  std::function<core::NdArray<float>(const core::NdArray<float>&)> previous_;
};

std::optional<std::span<const bool>> flags_of(const core::NdArray<bool>& a) {
  if (!a) return std::nullopt;
  return a.span();
}

std::optional<std::array<std::int64_t, 4>> cube_shape_of(const QORVCompressor& c) {
  if (c.volume && c.volume.ndim() == 4) {
    return std::array<std::int64_t, 4>{c.volume.shape(0), c.volume.shape(1), c.volume.shape(2), c.volume.shape(3)};
  }
  if (c.nodata_mask_vol && c.nodata_mask_vol.ndim() == 3) {
    return std::array<std::int64_t, 4>{c.nodata_mask_vol.shape(0), c.nodata_mask_vol.shape(1),
                                       c.nodata_mask_vol.shape(2), c.meta_info.n_bands_or(1)};
  }
  return std::nullopt;
}

std::string effective_mask_mode(const std::string& mask_mode) {
  return mask_mode == "dynamic-xor" ? std::string("dynamic") : mask_mode;
}

// A model no reading mode of this program can decode is never written: the
// save stops with the reason before any file is touched.
void check_readable(const std::optional<Json>& config, const Json& meta_info) {
  if (!config) return;  // the save itself reports the missing model
  try {
    reader::reading_mode_for(*config, core::find(meta_info, "norm_mode"));
  } catch (const core::ValueError& e) {
    throw core::ValueError(fmt::format("not saved, nothing could read it: {}", e.what()));
  }
}

// The artefacts of a save, held to the chunk contract under the name the
// chunk is stored as: a chunk no reader would open stops the save, naming
// the chunk, before any file is written.
ChunkArtifacts stored_artifacts(QORVCompressor& c, const SaveOptions& options, const std::string& chunk) {
  try {
    // The range first: values beyond it ruin the training, not the rate.
    check_value_range_to_store(c.meta_info.json(), chunk);
    ChunkArtifacts a = c.build_v09_artifacts(options);
    check_chunk_to_store(a, chunk);
    return a;
  } catch (const ChunkRefused&) {
    core::rethrow_in_context(chunk);
  }
}

}  // namespace

ChunkArtifacts QORVCompressor::build_v09_artifacts(const SaveOptions& options) {
  if (!model || !config) throw core::RuntimeError("Build and train the Native model before saving.");
  if (!core::find(*config, "block_size")) (*config)["block_size"] = Json::array({1, 1});
  const Json& mi = meta_info.json();
  const std::vector<std::int64_t> pixel_shape = pixel_shape_of(mi, cube_shape_of(*this));
  const std::int64_t T = pixel_shape[0], H = pixel_shape[1], W = pixel_shape[2], C = pixel_shape[3];
  std::cout << "Packaging QORV assets...\n" << std::flush;

  const WeightComponents parts = model->export_weight_components();
  std::vector<std::span<const float>> components;
  for (const auto& p : parts.parts) components.push_back(p.span());
  check_trained_weights(std::vector<std::span<const float>>(components.begin(), components.end()), parts.names);
  WeightsSection weights = build_weights_section(components, parts.names, options.quantization_bit);
  check_weights_to_store(weights, *config, mi);

  const auto block_size = block_size_of(config);
  core::Bytes mask_bytes = build_mask_section(
      options.mask_mode,
      {.cpu_mask = flags_of(cpu_mask), .native_pixel_mask = flags_of(native_pixel_mask), .block_size = block_size},
      T, H, W);

  core::Bytes residual_bytes;
  Json residual_info = nullptr;
  std::optional<Json> standard_record, rectified_record;
  {
    StoredWeightsScope stored(*this, weights);
    if (options.save_residuals) {
      ResidualBuild build = build_residual_section(
          {T, H, W, C}, options.residual_threshold, options.residual_dtype, mi, block_size,
          [this](const Json& threshold, const std::string& quantize, const Json& requested) {
            return compute_residuals({.threshold = threshold, .quantize = quantize, .requested = requested});
          },
          ResidualSelection::reserve_rounding, options.blend_shares);
      // The stored values are rounded; what that leaves belongs to the
      // error after correction.
      if (build.encoding.outlier_count > 0 && quality_metrics_resid) {
        refine_residual_metrics(*quality_metrics_resid, build.encoding);
      }
      residual_bytes = std::move(build.section);
      residual_info = std::move(build.description);
      standard_record = quality_metrics_base;
      rectified_record = quality_metrics_resid;
    } else {
      standard_record = check_decoded_values();
    }
  }

  return assemble_artifacts(
      {std::move(weights), std::move(mask_bytes), std::move(residual_bytes), std::move(residual_info)},
      {*config, mi, date_text(global_start_date), date_text(global_end_date)}, pixel_shape, options.save_residuals,
      standard_record, rectified_record);
}

void QORVCompressor::save_qorv(const std::string& filename, const SaveOptions& options) {
  SaveOptions opts = options;
  if (opts.mask_mode == "dynamic-xor") {
    std::cout << "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.\n";
    opts.mask_mode = "dynamic";
  }
  check_readable(config, meta_info.json());
  ChunkArtifacts a = stored_artifacts(*this, opts, one_chunk_manifest(1, 1, 1, 0).chunks.front().file);
  // Readers prefer the rectified twin when there is one, so the pair on disk
  // must never hold two models, whatever happens during the save: the save
  // holds both names' locks, and both containers are filled under
  // temporary names first; then the old twin goes, the new standard
  // container takes its name and the new twin follows. An interruption
  // leaves the old pair, the old standard container alone, or the new one
  // with or without its twin. Each name is resolved once, so a save
  // through a link keeps the link and replaces the file it names.
  const std::string rectified = rectified_filename(filename);
  const std::filesystem::path std_target = format::container_target(filename);
  const std::filesystem::path rect_target = format::container_target(rectified);
  const bool with_twin = a.has_outliers();
  const core::WriterLock std_lock = format::lock_container(filename, std_target);
  const core::WriterLock rect_lock = format::lock_container(rectified, rect_target);
  std::cout << "=== Saving Standard Version: " << core::escaped_text(filename) << " ===\n" << std::flush;
  core::PartFile std_part{std_target};
  fill_one_chunk_container(std_part, a.meta, format::write_chunk_bytes(a.chunk_meta_std, a.weights_bytes, a.mask_bytes));
  std::optional<core::PartFile> rect_part;
  if (with_twin) {
    std::cout << "=== Saving Rectified Version: " << core::escaped_text(rectified) << " ===\n" << std::flush;
    rect_part.emplace(rect_target);
    fill_one_chunk_container(
        *rect_part, a.meta,
        format::write_chunk_bytes(*a.chunk_meta_rect, a.weights_bytes, a.mask_bytes, a.residual_bytes));
  } else if (opts.save_residuals && a.chunk_meta_rect) {
    std::cout << "=== 0 outliers: skipping rectified version (residuals correct nothing) ===\n";
  }
  std::error_code ec;
  const bool stale_twin = std::filesystem::is_regular_file(rect_target, ec);
  if (stale_twin) {
    std::filesystem::remove(rect_target, ec);
    if (ec) {
      throw core::OSError(fmt::format("cannot remove the rectified container {}: {}", rectified, ec.message()));
    }
    if (!with_twin) std::cout << " -> removed stale rectified container: " << core::escaped_text(rectified) << "\n";
  }
  std_part.commit();
  if (rect_part) rect_part->commit();
  std::cout << "All Versions Saved.\n" << std::flush;
}

SavedChunk QORVCompressor::save_chunk_blob(const std::string& filename, const SaveOptions& options) {
  SaveOptions opts = options;
  opts.mask_mode = effective_mask_mode(opts.mask_mode);
  check_readable(config, meta_info.json());
  ChunkArtifacts a = stored_artifacts(*this, opts, stored_chunk_name(filename));
  const bool rectified = a.has_outliers();
  if (!rectified && opts.save_residuals && a.chunk_meta_rect) {
    std::cout << " -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n";
  }
  const format::ChunkMeta& chosen = rectified ? *a.chunk_meta_rect : a.chunk_meta_std;
  const core::Bytes blob = rectified
                               ? format::write_chunk_bytes(chosen, a.weights_bytes, a.mask_bytes, a.residual_bytes)
                               : format::write_chunk_bytes(chosen, a.weights_bytes, a.mask_bytes);
  const std::filesystem::path path(filename);
  core::write_file_atomically(path, blob);
  std::cout << " -> chunk blob written: " << core::escaped_text(path.string()) << "  ("
            << core::megabytes(static_cast<double>(blob.size()), 2) << " MB)\n"
            << std::flush;
  return SavedChunk{a.meta, chosen, static_cast<std::int64_t>(blob.size())};
}

}  // namespace qorv::encoder
