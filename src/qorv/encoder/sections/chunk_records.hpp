// The two metadata records a trained chunk is saved with: its ChunkMeta (how
// to rebuild and dequantise the model, its training value range and time
// window, the residual recipe and per-chunk inference parameters) and the
// dataset Meta of a one-chunk container (bands, georeference, time axis,
// sensors), both built from the training-cube description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::encoder {

// ISO-8601 text with a zone: the first blank becomes "T" when there is no
// "T", and "Z" is appended unless the text ends in "Z" or carries an offset
// ("+" from position 10, "-" from position 11).
std::string isoize(std::string_view text);
// The date-time as every writer stores it (core::stored_date_text).
std::string isoize(const core::DateTime& value);

// The global date range as the records read it: the date-time's plain text
// form ("2024-01-01 10:30:00", a fraction of a second kept), nullopt when
// unset.
std::optional<std::string> date_text(const std::optional<core::DateTime>& value);

struct ChunkRecordInputs {
  const core::Json& model_config;  // copied into the record
  const core::Json& meta_info;
  std::optional<std::string> global_start_date;  // a date text; unset or empty: no time window
  std::optional<std::string> global_end_date;
};

// The chunk record's "train_data_range" from meta_info "data_range": one
// [low, high] row per band ("n_bands", default 1); one pair stands for every
// band, and no range gives [0.0, 1.0] rows.
core::Json chunk_value_range(const core::Json& meta_info);

// The chunk record. `residual_info` is the residual description or null.
format::ChunkMeta build_chunk_meta(const ChunkRecordInputs& inputs, const core::Json& quant_info,
                                   bool has_residuals, const core::Json& residual_info);

// The dataset record for a cube of pixel shape [T, H, W, C] (ValueError
// unless exactly four sizes).
format::Meta build_outer_meta(const std::vector<std::int64_t>& pixel_shape, const core::Json& meta_info,
                              const std::optional<std::string>& global_start_date,
                              const std::optional<std::string>& global_end_date);

}  // namespace qorv::encoder
