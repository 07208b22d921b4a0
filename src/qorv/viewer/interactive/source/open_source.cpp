/*
 * Builds a BridgeSource for whatever path it is given, handing over the mode, reader cache bound
 * and decoder slots unchanged.
 */
#include "qorv/viewer/interactive/source/open_source.hpp"

#include "qorv/viewer/interactive/source/bridge_source.hpp"

namespace qorv::viewer::interactive {

std::unique_ptr<FrameSource> open_source(const std::filesystem::path& path, const OpenSourceOptions& options) {
  return std::make_unique<BridgeSource>(path, options.mode, options.max_cached_readers, options.wgpu_slots);
}

}  // namespace qorv::viewer::interactive
