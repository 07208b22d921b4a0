// Which reading mode of this program can decode a chunk's model: the native
// engine takes norm_mode 3 hash3d models; the "tcnn_cuda" network, when the
// program has one (registered, or from its network plugin, opened only when
// the native engine cannot read the model or the caller prefers another
// mode), takes every model the GPU compressor writes.
#pragma once

#include <optional>
#include <string>

#include "qorv/core/json.hpp"

namespace qorv::reader {

struct ModeChoice {
  std::string mode;
  std::string reason;  // why this mode, for reports
};

// `model_config` with the chunk's `norm_mode` (absent or null: the reader's
// default of 2). `preferred` when it can read the model; otherwise another
// mode that can: "native_cpu" for a native mode whose device this build
// cannot decode on, with the engine's reason. ValueError naming every reason
// when none can.
ModeChoice reading_mode_for(const core::Json& model_config, const core::Json* norm_mode,
                            const std::string& preferred = "native_wgpu");

}  // namespace qorv::reader
