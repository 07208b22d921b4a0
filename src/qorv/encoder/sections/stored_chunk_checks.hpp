// The chunk contract (format/chunk_contract.hpp) as the compressors run it:
// on the model settings and the value ranges before they train, and on the
// value range, the weights and the records of a chunk before they store it. A chunk that
// fails is not written; the refusal says what to change (a lower learning
// rate, a declared no-data value or valid range, another setting).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/sections/artefacts.hpp"
#include "qorv/encoder/sections/weights_section.hpp"

namespace qorv::encoder {

// A chunk the contract refuses. Its message is the broken rule and what to
// change; the save that catches it leads it with the chunk's entry name
// (`stored_chunk_name`) and writes nothing of the chunk.
class ChunkRefused : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

// The name a chunk is stored under in a container: "chunks/" and the blob's
// file name ("chunks/t0000_y0000_x0000.qorvc").
std::string stored_chunk_name(const std::filesystem::path& blob_path);

// Model settings, before training: ValueError naming the setting when no
// reader could use the model they describe (`model_config_problem`), or,
// given the `quantization_bit` the run stores with, when that storage cannot
// hold its weights (`model_storage_problem`).
void check_model_to_train(const core::Json& model_config, std::optional<std::int64_t> quantization_bit = std::nullopt);

// `model_config` with the deformation switch `enabled`, for the checks of a
// network whose stored record leaves the switch out (the LibTorch
// networks'), so check_model_to_train sees the network as it trains.
core::Json with_deformation_switch(core::Json model_config, bool enabled);

// The value range the chunk record will carry (meta_info "data_range"), as
// the readers check it; ChunkRefused led by `chunk`.
void check_value_range_to_store(const core::Json& meta_info, std::string_view chunk);

// What to change when values decode beyond single precision: the values
// that are no measurement declared as such, or left out by a valid range.
inline constexpr const char* kFarValuesHint =
    "declare such values as the files' no-data value, or give a valid range (input_valid_range) that leaves them "
    "out";

// The value ranges a compressor is about to train with (meta_info
// "data_range"), before training: ValueError naming the first band whose
// range single precision does not hold (format::within_single_precision, the
// readers' rule), with what to change. Values a scale setting scaled on
// their way in (`scale_name`, not empty, and its value `scale`) are
// refused with the setting named, and a smaller scale among what to change.
// `untrained` says what the refusal leaves untrained: all a compressor was
// given, or, in a run of several chunks, the chunk alone.
void check_value_range_to_train(const core::Json& meta_info, std::string_view scale_name = {},
                                const core::Json& scale = nullptr, std::string_view untrained = "nothing is trained");

// The trained weights of `components` (named by `names`), before they are
// quantised: every one finite. ChunkRefused.
void check_trained_weights(const std::vector<std::span<const float>>& components,
                           const std::vector<std::string>& names);

// The weights section just built for a model of `model_config`: every weight
// finite as a reader decodes it, and the payload the size the model needs
// for the bands of `meta_info` (a reader holds it to the container's).
// ChunkRefused.
void check_weights_to_store(const WeightsSection& weights, const core::Json& model_config,
                            const core::Json& meta_info);

// The records of the artefacts, as a reader checks them at chunk load, with
// the chunk stored under `chunk`. ChunkRefused.
void check_chunk_to_store(const ChunkArtifacts& artefacts, const std::string& chunk);

}  // namespace qorv::encoder
