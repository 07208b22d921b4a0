// HashField in a build without LibTorch: the GPU hash-grid layer is absent,
// so construction fails with the import error (see HashField.hpp).
#ifndef QORV_HAVE_TORCH

#include "qorv/models/HashField.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::models {

struct HashField::Holder {};

bool tcnn_available() { return false; }

HashField::HashField(const HashFieldSettings&) { throw core::ImportError(kHashFieldImportError); }
HashField::~HashField() = default;
HashField::HashField(HashField&&) noexcept = default;
HashField& HashField::operator=(HashField&&) noexcept = default;

// Unreachable: no HashField exists without the layer.
const HashFieldSettings& HashField::settings() const { throw core::ImportError(kHashFieldImportError); }
const core::Json& HashField::config_params() const { throw core::ImportError(kHashFieldImportError); }
int HashField::decoder_in_dim() const { throw core::ImportError(kHashFieldImportError); }
int HashField::decoder_output_dim() const { throw core::ImportError(kHashFieldImportError); }
std::vector<float> HashField::forward(std::span<const float>, int, std::vector<float>*) {
  throw core::ImportError(kHashFieldImportError);
}
std::vector<float> HashField::params() { throw core::ImportError(kHashFieldImportError); }
void HashField::load_weights_from_flat_buffer(std::span<const float>) { throw core::ImportError(kHashFieldImportError); }
std::pair<std::vector<std::vector<float>>, std::vector<std::string>> HashField::export_weight_components() {
  throw core::ImportError(kHashFieldImportError);
}
HashFieldImpl& HashField::module() { throw core::ImportError(kHashFieldImportError); }

}  // namespace qorv::models

#endif
