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

}  // namespace qorv::reader
