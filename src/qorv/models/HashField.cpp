// HashField without tiny-cuda-nn (see HashField.hpp).
#include "qorv/models/HashField.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::models {

bool tcnn_available() { return false; }

HashField::HashField(const HashFieldSettings& settings) {
  if (!tcnn_available()) throw core::ImportError(kHashFieldImportError);
  settings_ = settings;
  config_ = models::config_params(settings);
}

std::vector<float> HashField::forward(std::span<const float>) { throw core::ImportError(kHashFieldImportError); }
std::vector<float> HashField::params() const { throw core::ImportError(kHashFieldImportError); }
void HashField::load_weights_from_flat_buffer(std::span<const float>) {
  throw core::ImportError(kHashFieldImportError);
}

}  // namespace qorv::models
