// The artefacts of a trained chunk and the files they are saved as: the
// chunk blob file of the chunked encoder, the one-chunk ".qorv" container and
// its "-rectified" twin that also carries the residual corrections.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/weights_section.hpp"

namespace qorv::encoder {

// Everything a save writes, built in memory by one artefact assembly.
struct ChunkArtifacts {
  format::Meta meta;
  format::ChunkMeta chunk_meta_std;                  // no residual section
  std::optional<format::ChunkMeta> chunk_meta_rect;  // only when residuals were requested
  core::Bytes weights_bytes;
  core::Bytes mask_bytes;
  core::Bytes residual_bytes;  // empty unless residuals were requested
  std::int64_t residual_outliers = 0;

  // Residuals were requested and at least one outlier is stored.
  bool has_outliers() const { return chunk_meta_rect.has_value() && residual_outliers > 0; }
};

// [T, H, W, C] of the cube as loaded: meta_info "original_shape" when
// present (exactly four sizes, else ValueError). Otherwise T from the
// timestamps, C from "n_bands" (1), and H, W from the pixel shape: meta_info
// "shape", then `cube_shape` (the cube held in memory), and only then
// "height"/"width", which after block preparation count blocks, not pixels.
std::vector<std::int64_t> pixel_shape_of(const core::Json& meta_info,
                                         const std::optional<std::array<std::int64_t, 4>>& cube_shape);

// The sections a save has built for its artefacts.
struct ArtefactSections {
  WeightsSection weights;
  core::Bytes mask_bytes;
  core::Bytes residual_bytes;          // empty without residuals
  core::Json residual_info = nullptr;  // the residual description; null without residuals
};

// The artefacts of one save of a cube of pixel shape [T, H, W, C]: the
// dataset record, the standard chunk record and, `with_residuals`, the
// rectified one and its outlier count. The quality records go into the chunk
// records' extras: "quality_metrics" of the standard chunk, and
// "quality_metrics" plus "quality_metrics_pre_residual" (the standard record)
// of the rectified one. Null records are left out. When meta_info holds
// "n_screened" (per band, values a valid range screened out of the input),
// each band entry of every record carries its count as "n_screened"; so do
// "n_without_log" and "n_masked_with_pixel" (the values use_log left out,
// and the other bands' values masked with their pixels). The record itself
// carries meta_info's "valid_range" (the range values were screened by)
// and "n_screened_pixels" (the pixels it made missing).
// Sets `key` from `counts` (one per band) on each band entry of a quality
// record.
void add_band_counts(core::Json& record, const char* key, const core::Json& counts);
// The per-band counts of meta_info that every quality record carries.
inline constexpr const char* kRecordedBandCounts[] = {"n_screened", "n_without_log", "n_masked_with_pixel"};
// The entries of meta_info that every quality record carries as they are.
inline constexpr const char* kRecordedEntries[] = {"valid_range", "n_screened_pixels"};

ChunkArtifacts assemble_artifacts(ArtefactSections sections, const ChunkRecordInputs& inputs,
                                  const std::vector<std::int64_t>& pixel_shape, bool with_residuals,
                                  const std::optional<core::Json>& standard_record,
                                  const std::optional<core::Json>& rectified_record);

// "out/cube.qorv" -> "out/cube-rectified.qorv" (suffix tested without
// regard to case); a name without the suffix gets "-rectified.qorv" appended.
std::string rectified_filename(const std::string& filename);

// The manifest of a container holding one chunk of T x H x W.
format::Manifest one_chunk_manifest(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t blob_size);

// A one-chunk container of `blob` at `path`, replacing an existing file.
std::filesystem::path write_one_chunk_container(const std::filesystem::path& path, const format::Meta& meta,
                                                core::Bytes blob);
// The same container built in `part`, left for the caller to commit.
void fill_one_chunk_container(const core::PartFile& part, const format::Meta& meta, core::Bytes blob);

}  // namespace qorv::encoder
