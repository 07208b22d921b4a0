// The compressors' side of the chunk contract: the format's checks, run on
// what is about to be trained or stored, with what to change added.
#include "qorv/encoder/sections/stored_chunk_checks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sections/chunk_records.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/document_checks.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/reader/model_checks.hpp"

namespace qorv::encoder {

namespace {

using core::Json;

// Applies the format's and the reader's rules on the encoding side, so that a chunk no reader
// would accept is stopped early. Checks made ahead of training throw plain core::ValueError, while
// checks on trained weights or on a chunk about to be stored throw ChunkRefused, for the most part
// through refuse_on_failure, which adds advice to the broken rule. The checks change none of their
// inputs and write nothing: they return silently or throw at the first problem. Band ranges come
// from meta_info before storage and from the finished records at the end.
constexpr const char* kLowerRate =
    "the trained weights left the range they are stored in: train with a lower learning rate (lr)";
constexpr const char* kFarValues = kFarValuesHint;
constexpr const char* kNoReader = "no reader would open it";

// Runs `check`; a ValueError it throws becomes the chunk's refusal, with
// `hint` saying what to change.
template <typename Check>
void refuse_on_failure(Check&& check, const char* hint) {
  try {
    check();
  } catch (const ChunkRefused&) {
    throw;
  } catch (const core::ValueError& e) {
    throw ChunkRefused(fmt::format("{}; the chunk is not stored: {}", e.what(), hint));
  }
}

// A record without "n_bands" counts as one band.
std::int64_t band_count(const Json& meta_info) {
  const Json* nb = core::find(meta_info, "n_bands");
  return nb ? core::to_int(*nb) : 1;
}

}  // namespace

std::string stored_chunk_name(const std::filesystem::path& blob_path) {
  // The separator is written out instead of joined as a path, so the stored name is the same on
  // each platform.
  return "chunks/" + blob_path.filename().string();
}

// The rules run in turn and the first problem found is the one thrown. The storage rule is skipped
// when no quantization_bit is given, and the advice about float16 is added to that rule's message
// alone. The reader's own loading rule runs last, on settings the other two accepted.
void check_model_to_train(const Json& model_config, std::optional<std::int64_t> quantization_bit) {
  auto problem = format::model_config_problem(model_config);
  if (!problem && quantization_bit) {
    problem = format::model_storage_problem(model_config, quantization_mode(*quantization_bit));
    if (problem) *problem += "; give it at least 1, or store float16 weights (a quantization_bit other than 8 or 16)";
  }
  if (!problem) problem = reader::loaded_model_problem(model_config);
  if (problem) throw core::ValueError(*problem);
}

// Takes the config by value, so the caller's copy keeps its own switch; a switch already present
// is overwritten.
Json with_deformation_switch(Json model_config, bool enabled) {
  model_config["enable_deformation"] = enabled;
  return model_config;
}

void check_value_range_to_store(const Json& meta_info, std::string_view chunk) {
  refuse_on_failure(
      [&] { format::check_train_data_range(chunk_value_range(meta_info), band_count(meta_info), chunk); }, kFarValues);
}

namespace {

// The container's scale factors the run stores (meta_info "band_scales",
// for a source of integer type "src_dtype") against the values each band
// trains with, by the rule the readers hold every chunk to at load
// (format::band_values_problem): an export to the source's type must put
// the values back. Ranges in log(1 + x) units are no values of the source.
void check_band_scales_to_train(const Json& meta_info, const Json& ranges, std::string_view untrained) {
  const Json* scales = core::find(meta_info, "band_scales");
  const Json* dtype = core::find(meta_info, "src_dtype");
  // Without both a non-empty scale list and a source type there is no export to compare with, so
  // the check passes.
  if (!scales || !scales->is_array() || scales->empty() || !dtype || !dtype->is_string()) return;
  if (format::log_flag_of(meta_info)) return;
  for (std::size_t b = 0; b < ranges.size(); ++b) {
    // Bands past the end of the list use its last scale: with scales [0.1, 0.01] and three bands,
    // bands 1 and 2 both take 0.01.
    const Json& scale = (*scales)[std::min(b, scales->size() - 1)];
    if (!scale.is_number()) continue;
    const double lo = core::to_float(ranges[b].at(0)), hi = core::to_float(ranges[b].at(1));
    auto problem = format::band_values_problem(fmt::format("band {}'s range", b), fmt::format("meta.json bands[{}]", b),
                                               lo, hi, scale.get<double>(), 0.0, dtype->get<std::string>());
    if (problem) throw core::ValueError(fmt::format("{}; {}", *problem, untrained));
  }
}

}  // namespace

void check_value_range_to_train(const Json& meta_info, std::string_view scale_name, const Json& scale,
                                std::string_view untrained) {
  const Json ranges = chunk_value_range(meta_info);
  // The scale is named only for a band it made larger: a band too wide as
  // read is no matter of the scale.
  const auto enlarged = [&](std::size_t b) {
    if (scale_name.empty()) return false;
    if (!scale.is_array()) return core::to_float(scale) > 1.0;
    return b < scale.size() && core::to_float(scale[b]) > 1.0;
  };
  for (std::size_t b = 0; b < ranges.size(); ++b) {
    const double lo = core::to_float(ranges[b].at(0)), hi = core::to_float(ranges[b].at(1));
    if (format::within_single_precision(lo, hi)) continue;
    // Decides the wording: an enlarged band gets the setting's name and the advice to lower it,
    // another band the no-data and valid range advice alone.
    const bool scaled_in = enlarged(b);
    const std::string scaled =
        scaled_in ? fmt::format(" (values scaled by {})", scale_setting_text(scale_name, scale)) : std::string();
    const std::string change =
        scaled_in ? fmt::format("give a smaller {}, or {}", scale_name, kFarValues) : std::string(kFarValues);
    const std::string range =
        fmt::format("band {}'s range [{}, {}]{}", b, static_cast<float>(lo), static_cast<float>(hi), scaled);
    throw core::ValueError(fmt::format("{}: the band's values would decode wrong or infinite; {}: {}",
                                       format::too_wide_for_single_precision(range), untrained, change));
  }
  // Reached only when each band fits single precision, so the scale check works on ranges already
  // accepted.
  check_band_scales_to_train(meta_info, ranges, untrained);
}

// The index reported counts within the component, not within the joined weights. Names are used
// only for the message, so a list shorter than `components` gives "?" instead of an out-of-range
// access.
void check_trained_weights(const std::vector<std::span<const float>>& components,
                           const std::vector<std::string>& names) {
  for (std::size_t c = 0; c < components.size(); ++c) {
    for (std::size_t i = 0; i < components[c].size(); ++i) {
      if (std::isfinite(components[c][i])) continue;
      throw ChunkRefused(fmt::format("weight component '{}' holds a non-finite value at index {}; the chunk is not "
                                     "stored: {}",
                                     c < names.size() ? names[c] : std::string("?"), i, kLowerRate));
    }
  }
}

void check_weights_to_store(const WeightsSection& weights, const Json& model_config, const Json& meta_info) {
  // Unpacks the section just compressed, so the checks below see the bytes a reader will decode
  // and not the floats they came from.
  const core::Bytes raw = fast_decompress(weights.weights_bytes, weights.raw_size);
  refuse_on_failure([&] { format::check_chunk_weights(raw, weights.quant_info); }, kLowerRate);
  refuse_on_failure(
      [&] {
        const auto expected = reader::expected_weight_payload(model_config, weights.quant_info, band_count(meta_info));
        // When no expected size can be given, the comparison is skipped. The band count matters
        // because the size is worked out for the model together with its bands.
        if (expected && *expected != raw.size()) {
          throw core::ValueError(
              fmt::format("weights section holds {} bytes, but its model needs {}", raw.size(), *expected));
        }
      },
      kNoReader);
}

void check_chunk_to_store(const ChunkArtifacts& a, const std::string& chunk) {
  format::ChunkEntry entry =
      one_chunk_manifest(a.meta.n_frames(), a.meta.height(), a.meta.width(), 0).chunks.front();
  // The one-chunk manifest entry stands in for the container's; its file is replaced so that the
  // record is checked under the name the chunk will be stored as.
  entry.file = chunk;
  // The second record is optional and becomes a null pointer when absent, while the standard one
  // is checked in each case.
  for (const format::ChunkMeta* record : {&a.chunk_meta_std, a.chunk_meta_rect ? &*a.chunk_meta_rect : nullptr}) {
    if (record == nullptr) continue;
    // Runs before the record check so that a range failure carries the advice on far values and
    // not the general kNoReader text.
    refuse_on_failure([&] { format::check_train_data_range(record->train_data_range, a.meta.n_bands(), chunk); },
                      kFarValues);
    refuse_on_failure([&] { format::check_chunk_meta(*record, record->to_dict(), a.meta, entry, 0, false); },
                      kNoReader);
  }
}

}  // namespace qorv::encoder
