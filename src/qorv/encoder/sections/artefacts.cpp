// File-level pieces of saving a trained chunk: names, the one-chunk
// manifest and the container and blob writes.
#include "qorv/encoder/sections/artefacts.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/container.hpp"

namespace qorv::encoder {

using core::Json;

// Turns the encoded sections of a trained chunk into its metadata records and blobs, and wraps a
// finished blob in a container that holds one chunk. The (T, H, W, C) shape derived here has the
// form assemble_artifacts takes for the outer metadata. That metadata later gives the container
// functions their extents, and both of them build manifest and blob entry through
// one_chunk_entries, so the two ways of writing agree.
std::vector<std::int64_t> pixel_shape_of(const Json& meta_info,
                                         const std::optional<std::array<std::int64_t, 4>>& cube_shape) {
  if (const Json* shape = core::find(meta_info, "original_shape")) {
    const Json list = core::list_copy(*shape);
    if (list.size() != 4) {
      throw core::ValueError(fmt::format("\"original_shape\" must hold 4 sizes, got {}", list.size()));
    }
    std::vector<std::int64_t> out;
    for (const auto& v : list) out.push_back(core::to_int(v));
    return out;
  }
  // Without a recorded original shape each size is derived on its own: 12 timestamps and n_bands 4
  // give T = 12 and C = 4. Missing entries give T = 0 and C = 1.
  const Json* ts = core::find(meta_info, "timestamps");
  std::int64_t T = ts ? static_cast<std::int64_t>(core::list_copy(*ts).size()) : 0;
  const Json* nb = core::find(meta_info, "n_bands");
  std::int64_t C = nb ? core::to_int(*nb) : 1;
  std::int64_t H = 0, W = 0;
  const Json* loaded = core::find(meta_info, "shape");
  // Only height and width are taken from the loaded shape; T and C keep the values found above. A
  // shape that is not an array of 4 falls through to the cube's shape, then to the separate height
  // and width entries, where a missing one counts as 0.
  if (loaded && loaded->is_array() && loaded->size() == 4) {
    H = core::to_int((*loaded)[1]);
    W = core::to_int((*loaded)[2]);
  } else if (cube_shape) {
    H = (*cube_shape)[1];
    W = (*cube_shape)[2];
  } else {
    const Json* h = core::find(meta_info, "height");
    const Json* w = core::find(meta_info, "width");
    H = h ? core::to_int(*h) : 0;
    W = w ? core::to_int(*w) : 0;
  }
  return {T, H, W, C};
}

// Pairs counts with bands by position and stops at the shorter list: with 3 bands and 2 counts the
// third band gets no such key. Input of another form leaves the record unchanged.
void add_band_counts(Json& record, const char* key, const Json& counts) {
  if (!record.is_object() || !counts.is_array()) return;
  const auto it = record.find("bands");
  if (it == record.end() || !it->is_array()) return;
  for (std::size_t b = 0; b < it->size() && b < counts.size(); ++b) {
    if ((*it)[b].is_object()) (*it)[b][key] = counts[b];
  }
}

ChunkArtifacts assemble_artifacts(ArtefactSections sections, const ChunkRecordInputs& inputs,
                                  const std::vector<std::int64_t>& pixel_shape, bool with_residuals,
                                  const std::optional<Json>& standard, const std::optional<Json>& rectified) {
  ChunkArtifacts a{.meta = build_outer_meta(pixel_shape, inputs.meta_info, inputs.global_start_date,
                                            inputs.global_end_date),
                   .chunk_meta_std = {},
                   .chunk_meta_rect = std::nullopt,
                   .weights_bytes = std::move(sections.weights.weights_bytes),
                   .mask_bytes = std::move(sections.mask_bytes),
                   .residual_bytes = std::move(sections.residual_bytes),
                   .residual_outliers = 0};
  // Only the byte buffers were moved out of the sections above, so quant_info and residual_info
  // can still be read.
  const Json& quant_info = sections.weights.quant_info;
  a.chunk_meta_std = build_chunk_meta(inputs, quant_info, false, nullptr);
  // Without residuals the rectified record stays empty and the outlier count stays 0.
  if (with_residuals) {
    a.chunk_meta_rect = build_chunk_meta(inputs, quant_info, true, sections.residual_info);
    if (const Json* n = core::find(sections.residual_info, "outlier_count")) a.residual_outliers = core::to_int(*n);
  }
  // A JSON null counts as no metrics, just like an empty optional.
  const auto usable = [](const std::optional<Json>& r) { return r.has_value() && !r->is_null(); };
  // Takes the record by value, so the additions go into a copy and the standard metrics can be
  // used again for the pre-residual entry.
  const auto with_screened = [&](Json record) {
    for (const char* key : kRecordedBandCounts) {
      if (const Json* counts = core::find(inputs.meta_info, key)) add_band_counts(record, key, *counts);
    }
    // These entries go on the record itself, not on its bands, and replace a value already there
    // under the same key.
    for (const char* key : kRecordedEntries) {
      if (const Json* entry = core::find(inputs.meta_info, key); entry && record.is_object()) record[key] = *entry;
    }
    return record;
  };
  if (usable(standard)) a.chunk_meta_std.extras["quality_metrics"] = with_screened(*standard);
  // The pre-residual metrics are stored only next to usable rectified ones, so a reader finds them
  // as the other half of a pair.
  if (a.chunk_meta_rect && usable(rectified)) {
    a.chunk_meta_rect->extras["quality_metrics"] = with_screened(*rectified);
    if (usable(standard)) a.chunk_meta_rect->extras["quality_metrics_pre_residual"] = with_screened(*standard);
  }
  return a;
}

// The suffix is matched in any letter case but the stem keeps its own: "Scene.QORV" gives
// "Scene-rectified.qorv", while "scene.v2" gives "scene.v2-rectified.qorv".
std::string rectified_filename(const std::string& filename) {
  std::string lower = filename;
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".qorv") == 0) {
    return filename.substr(0, filename.size() - 5) + "-rectified.qorv";
  }
  return filename + "-rectified.qorv";
}

// The single chunk has index 0 on each axis and bounds that run from 0 to the full extent. Ids and
// axis names must keep the same time, y, x order, as the file name is encoded from both.
format::Manifest one_chunk_manifest(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t blob_size) {
  format::Manifest m;
  m.chunk_grid.set("time", format::AxisChunking{1, true, T});
  m.chunk_grid.set("y", format::AxisChunking{1, true, H});
  m.chunk_grid.set("x", format::AxisChunking{1, true, W});
  format::ChunkEntry entry;
  entry.id = {0, 0, 0};
  entry.bounds.set("time", format::IndexRange{0, T});
  entry.bounds.set("y", format::IndexRange{0, H});
  entry.bounds.set("x", format::IndexRange{0, W});
  entry.file = format::encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  entry.size_bytes = blob_size;
  m.chunks.push_back(std::move(entry));
  return m;
}

namespace {

// The manifest is built first because it needs the blob's size, which is lost once the blob is
// moved. The entry then takes its name from the manifest, so the two cannot differ.
std::pair<format::Manifest, format::NamedEntries> one_chunk_entries(const format::Meta& meta, core::Bytes blob) {
  format::Manifest manifest =
      one_chunk_manifest(meta.n_frames(), meta.height(), meta.width(), static_cast<std::int64_t>(blob.size()));
  format::NamedEntries chunks;
  chunks.emplace_back(manifest.chunks.front().file, std::move(blob));
  return {std::move(manifest), std::move(chunks)};
}

}  // namespace

std::filesystem::path write_one_chunk_container(const std::filesystem::path& path, const format::Meta& meta,
                                                core::Bytes blob) {
  auto [manifest, chunks] = one_chunk_entries(meta, std::move(blob));
  return format::write_container(path, meta, manifest, std::move(chunks));
}

// Builds the same entries as write_one_chunk_container, but hands them to a part file the caller
// supplies instead of a path.
void fill_one_chunk_container(const core::PartFile& part, const format::Meta& meta, core::Bytes blob) {
  const auto [manifest, chunks] = one_chunk_entries(meta, std::move(blob));
  format::fill_container(part, meta, manifest, chunks);
}

}  // namespace qorv::encoder
