// The reading mode that can decode a chunk's model.
#include "qorv/reader/mode_choice.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/reader/field_network.hpp"

namespace qorv::reader {

namespace {

// Why the native engine cannot decode the model; empty when it can.
std::string native_refusal(const core::Json& model_config, const core::Json* norm_mode) {
  core::Json config = model_config.is_object() ? model_config : core::Json::object();
  config["norm_mode"] = format::norm_mode_of(norm_mode);
  try {
    validate_native_config(config);
  } catch (const NativeCapabilityError& e) {
    return e.what();
  }
  return {};
}

struct NetworkAnswer {
  bool registered = false;
  std::string failure;  // why the program's network plugin could not be opened
};

NetworkAnswer network_for_choice() {
  try {
    return {static_cast<bool>(field_network_on_demand()), {}};
  } catch (const core::ImportError& e) {
    return {false, e.what()};
  }
}

}  // namespace

NoReadingModeError::NoReadingModeError(std::string native_reason, std::string network_reason)
    : core::ValueError(native_reason + " " + network_reason),
      native_reason_(std::move(native_reason)),
      network_reason_(std::move(network_reason)) {}

ModeChoice reading_mode_for(const core::Json& model_config, const core::Json* norm_mode, const std::string& preferred) {
  const std::string native = native_refusal(model_config, norm_mode);
  const bool preferred_native = preferred.rfind("native_", 0) == 0;
  // A device this build cannot serve is left to the decoder, which falls
  // back to the CPU and records why.
  if (preferred_native && native.empty()) return {preferred, "the native engine decodes this model"};
  // Only now is the network asked for, so reading a native model never
  // opens the program's network plugin.
  const NetworkAnswer network = network_for_choice();
  if (preferred == "tcnn_cuda" && network.registered) return {preferred, "the LibTorch network decodes this model"};
  if (network.registered) return {"tcnn_cuda", native + " The LibTorch network decodes it."};
  if (native.empty()) {
    ModeChoice choice{"native_cpu", "the native engine decodes this model"};
    if (preferred == "tcnn_cuda") choice.preferred_failure = network.failure;
    return choice;
  }
  if (!network.failure.empty()) throw NoReadingModeError(native, network.failure + ".");
  // The network lives above the reader: whether this program links LibTorch
  // is not known here, only that nothing was registered.
  throw NoReadingModeError(native,
                           "No network is registered for mode 'tcnn_cuda' in this program: register one at start-up "
                           "with qorv::encoder::gpugrid::register_torch_field_network() (in a build with LibTorch) or "
                           "qorv::reader::register_field_network().");
}

}  // namespace qorv::reader
