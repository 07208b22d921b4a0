// Chunk identities and the checks of a staged chunk before it is reused.
#include "qorv/tiled/chunk_reuse.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "qorv/core/checksums.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/reader/dataset_meta.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::tiled {

using core::Json;

// Decides by checksum and by trial decode whether a staged chunk matches the slab read now.
// chunk_description gathers the training settings as JSON, and chunk_identity runs that text and
// the slab's arrays through one CRC-64. staged_chunk_problem works on the blob itself: it parses,
// checks and decodes it in memory, then compares the result with the slab value by value and
// returns the first problem as text.
Json chunk_description(const TrainChunkArgs& a, const core::Shape& vol_shape) {
  Json d = Json::object();
  d["meta_info"] = chunk_meta_info(a, vol_shape);
  d["seg_start"] = core::stored_date_text(a.seg_start);
  d["seg_end"] = core::stored_date_text(a.seg_end);
  d["model_params"] = a.model_params;
  d["epochs"] = a.epochs;
  d["lr"] = a.lr;
  // The options enter as given, without the defaults chunk_train_opts fills in, so leaving an
  // option out and spelling out its default describe two different chunks.
  d["train_opts"] = a.train_opts ? *a.train_opts : Json(nullptr);
  d["quantization_bit"] = a.quantization_bit;
  d["mask_mode"] = a.mask_mode;
  d["save_residuals"] = a.save_residuals;
  d["residual_threshold"] = a.residual_threshold;
  d["residual_dtype"] = a.residual_dtype;
  d["blend_shares"] = a.blend_shares;
  d["block_size"] = Json::array({a.block_size.first, a.block_size.second});
  d["cords_norm_mode"] = a.cords_norm_mode;
  // The meta_info above holds a constant 1.0 under this name, so the run's real scale reaches the
  // checksum only through this entry.
  d["data_scale"] = a.data_scale;
  return d;
}

namespace {

// The shape goes in ahead of the raw bytes, so a 2 x 3 and a 3 x 2 array with the same values get
// different checksums.
template <typename T>
void add_array(core::Crc64& crc, const core::NdArray<T>& a) {
  const core::Shape& shape = a.shape();
  crc.add(shape.data(), shape.size() * sizeof(shape[0]));
  if (a.size() > 0) crc.add(a.data(), static_cast<std::size_t>(a.size()) * sizeof(T));
}

}  // namespace

std::string chunk_identity(const ChunkSlab& slab, const Json& description) {
  core::Crc64 crc;
  // The order of these additions is part of the identity: changing it changes the checksum of
  // unchanged data, and blobs staged before would no longer match.
  crc.add(core::dumps(description));
  crc.add(slab.vol.is_f32() ? "float32" : "float16");
  if (slab.vol.is_f32()) {
    add_array(crc, slab.vol.f32());
  } else {
    add_array(crc, slab.vol.f16());
  }
  add_array(crc, slab.mask);
  if (slab.source) {
    add_array(crc, slab.source.values);
    crc.add(slab.source.scaled_rounding.data(), slab.source.scaled_rounding.size() * sizeof(double));
  }
  // Counts that go into the chunk's quality records.
  crc.add(slab.screened.data(), slab.screened.size() * sizeof(std::int64_t));
  crc.add(&slab.screened_pixels, sizeof(slab.screened_pixels));
  return crc.hex();
}

namespace {

std::vector<double> bound_per_band(const format::Threshold& t, std::size_t bands) {
  if (const auto* one = std::get_if<double>(&t)) return std::vector<double>(bands, *one);
  std::vector<double> out = std::get<std::vector<double>>(t);
  // A list of one bound counts for all bands, like a plain number; a longer list is returned at
  // its own length.
  if (out.size() == 1) out.assign(bands, out[0]);
  return out;
}

// The reference value a decode of cell `i`, band `b`, is measured against.
double reference_value(const ChunkSlab& slab, std::int64_t i) {
  if (slab.source) return slab.source.values.data()[i];
  return slab.vol.is_f32() ? static_cast<double>(slab.vol.f32().data()[i])
                           : static_cast<double>(static_cast<float>(slab.vol.f16().data()[i]));
}

}  // namespace

std::optional<std::string> staged_chunk_problem(const core::Bytes& blob, const ChunkSlab& slab,
                                                const format::Meta& meta, const format::ChunkEntry& entry,
                                                std::int64_t overlap, std::int64_t t_overlap,
                                                const std::vector<std::string>& band_names) {
  core::NdArray<float> decoded;
  std::optional<std::vector<double>> bound;
  // Whatever standard exception the parsing, checks or decode throw becomes the returned reason,
  // so a damaged blob is reported to the caller instead of ending the run.
  try {
    const format::ChunkSections sections = format::read_chunk_bytes(core::ByteView(blob.data(), blob.size()));
    format::check_chunk_meta(sections.chunk_meta, sections.chunk_meta_json, meta, entry, t_overlap);
    Json record = reader::build_legacy_dataset_meta({.outer_meta = &meta,
                                                     .chunk_meta = &sections.chunk_meta,
                                                     .chunk_entry = &entry,
                                                     .overlap = overlap,
                                                     .t_overlap = t_overlap});
    const Json* norm_mode = core::find(sections.chunk_meta.extras, "norm_mode");
    const std::string mode =
        reader::reading_mode_for(sections.chunk_meta.model_config, norm_mode, "native_cpu").mode;
    reader::QORVReader r(mode);
    reader::LoadChunkOptions load;
    load.prefetched_sections = &sections;
    r.load_chunk_bytes(core::ByteView(blob.data(), blob.size()), std::move(record), load);
    decoded = r.reconstruct_frames({});
    // Without stored corrections the bound stays empty, and the loop below then only asks for
    // finite values.
    if (sections.chunk_meta.has_residuals && sections.chunk_meta.residual_info) {
      bound = bound_per_band(sections.chunk_meta.residual_info->threshold, band_names.size());
    }
  } catch (const std::exception& e) {
    return core::error_line(e);
  }
  const core::Shape& shape = slab.vol.shape();
  // This must precede the loop, which indexes the decoded array with the slab's shape.
  if (decoded.shape() != shape) {
    return fmt::format("it decodes {} values where the chunk reads {}", core::repr(decoded.shape()),
                       core::repr(shape));
  }
  const std::int64_t C = shape[3];
  const std::int64_t cells = shape[0] * shape[1] * shape[2];
  const bool* mask = slab.mask.data();
  const float* out = decoded.data();
  for (std::int64_t p = 0; p < cells; ++p) {
    // A set mask entry marks a pixel without valid data, so what it decodes to does not matter.
    if (mask[p]) continue;
    for (std::int64_t b = 0; b < C; ++b) {
      // Bands vary fastest: with 4 bands, pixel 5 and band 2 are element 22.
      const std::int64_t i = p * C + b;
      const double ref = reference_value(slab, i);
      if (std::isnan(ref)) continue;  // a band left unobserved in a valid pixel
      const auto band = static_cast<std::size_t>(b);
      const std::string name = band < band_names.size() ? band_names[band] : fmt::format("B{}", b + 1);
      const auto at = [&] {
        // Undoes the flat index: in frames of 10 x 20, pixel 225 is frame 1, row 1, column 5.
        return fmt::format("frame {}, row {}, column {}", p / (shape[1] * shape[2]), (p / shape[2]) % shape[1],
                           p % shape[2]);
      };
      // Tested before the bound because a NaN difference compares false with > and would pass
      // there.
      if (!std::isfinite(out[i])) return fmt::format("band {} decodes to no number at {}", name, at());
      if (!bound || band >= bound->size()) continue;
      const double off = std::fabs(ref - static_cast<double>(out[i]));
      // A difference equal to the bound is still accepted.
      if (off > (*bound)[band]) {
        return fmt::format("band {} decodes {} off the source at {}, past the bound {} it records", name,
                           core::float_text(off), at(), core::float_text((*bound)[band]));
      }
    }
  }
  return std::nullopt;
}

}  // namespace qorv::tiled
