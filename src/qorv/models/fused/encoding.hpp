// Encodings of the GPU hash-grid layer that HashField is written against,
// built from an input width and a JSON configuration record. The one encoding
// HashField asks for, "HashGrid", is the plain multiresolution hash grid with
// its whole table registered as the single trainable vector "params".
#pragma once

#include <torch/torch.h>

#include "qorv/core/json.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::models::fused {

class GridEncodingImpl : public HashGridTorchImpl {
 public:
  GridEncodingImpl(int n_input_dims, int n_levels, int n_features_per_level, int log2_hashmap_size,
                   double base_resolution, double per_level_scale);

  int n_input_dims() const { return dim; }
  // Levels x features per level.
  int n_output_dims() const { return output_dim(); }
};
TORCH_MODULE(GridEncoding);

// `encoding_config` holds "otype" ("HashGrid"), "n_levels",
// "n_features_per_level", "log2_hashmap_size", "base_resolution" and
// "per_level_scale". Configurations come from stored chunks, so a missing key
// is a KeyError, a value of the wrong kind a TypeError and a size outside the
// engine's bounds a ValueError, all before anything is allocated.
GridEncoding create_encoding(int n_input_dims, const core::Json& encoding_config);

}  // namespace qorv::models::fused
