// A chunk's model configuration against the weights stored with it. The
// configuration decides where the flat weight vector is cut (grid tables by
// hash size, levels and feature width; decoder layers by widths and
// outputs), and the quantisation record says how many values each stored
// part holds. Both come from the file: when they disagree the decoder would
// read tables at the wrong offsets, so the chunk is refused, before
// anything sized by the configuration is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qorv/core/json.hpp"

namespace qorv::reader {

// The exact byte length of the decompressed weight payload that
// `model_config` and `q_info` describe together. ValueError naming the field
// when the configuration's grid or decoder sizes differ from the stored
// part sizes, or (given `n_bands`, the container's band count) when the
// model decodes another number of bands. nullopt, with nothing checked,
// for a model whose weight layout is not the native one (deformation,
// latent time codes) or a quantisation mode the weight decoding refuses
// anyway.
std::optional<std::size_t> expected_weight_payload(const core::Json& model_config, const core::Json& q_info,
                                                   std::optional<std::int64_t> n_bands);

// A spatial_scale past the largest one the chunk's temporal grid keeps
// finite (engine::largest_finite_spatial_scale): every position past it is
// infinite in either engine and the field decodes to NaN. The message names
// the value, the limit and what to change; nullopt when the scale decodes,
// or when the grid keys are not ones the engine reads (other checks name
// those). Readers run it at chunk load, both compressors before training.
std::optional<std::string> spatial_scale_problem(const core::Json& model_config);

// A size or count a decoder reads (the grids' hash sizes, base resolutions,
// levels and features per level, `decoder_hidden`, `n_hidden_layers`, the
// band count, the block's sides) that no decoder reads it as: each is taken
// at the width it is stored in by `engine::model_size` and held to the
// widest range one of them reads it in ("model_config xy_hash_size =
// 4294967312 is outside [0, 26]"), so no reader takes 2^32 + 16 for 16.
// nullopt when every one is in range; keys that are missing or no numbers
// are left to the engines, which name them.
std::optional<std::string> model_sizes_problem(const core::Json& model_config);

// What no decoder reads of a chunk's model: `model_sizes_problem`, then
// `spatial_scale_problem`. Every reader runs it at chunk load, whichever
// decoder it builds, and so does the server on every chunk's records; both
// compressors run it before they train.
std::optional<std::string> loaded_model_problem(const core::Json& model_config);

}  // namespace qorv::reader
