// Which reading mode of this program can decode a chunk's model: the native
// engine takes norm_mode 3 hash3d models; the "tcnn_cuda" network, when the
// program has one (registered, or from its network plugin, opened only when
// the native engine cannot read the model or the caller prefers another
// mode), takes every model the GPU compressor writes.
#pragma once

#include <optional>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::reader {

struct ModeChoice {
  std::string mode;
  std::string reason;  // why this mode, for reports
  // Why the preferred mode cannot run in this program at all (its network
  // plugin cannot be opened), when another mode was chosen for that; empty
  // when the preferred mode runs, or only cannot decode this model.
  std::string preferred_failure;
};

// No mode of this program decodes a model. what() gives every reason; the
// native engine's and the network's stay apart as well, for a caller that
// must not show where the network plugin was looked for.
class NoReadingModeError : public core::ValueError {
 public:
  NoReadingModeError(std::string native_reason, std::string network_reason);
  // Why the native engine cannot decode the model.
  const std::string& native_reason() const { return native_reason_; }
  // Why no network can: the plugin's failure to open, or that this program
  // has none.
  const std::string& network_reason() const { return network_reason_; }

 private:
  std::string native_reason_, network_reason_;
};

// `model_config` with the chunk's `norm_mode` (absent or null: the reader's
// default of 2). `preferred` when it can read the model; otherwise another
// mode that can: "native_cpu" for a native mode whose device this build
// cannot decode on, with the engine's reason. NoReadingModeError when none
// can.
ModeChoice reading_mode_for(const core::Json& model_config, const core::Json* norm_mode,
                            const std::string& preferred = "native_wgpu");

}  // namespace qorv::reader
