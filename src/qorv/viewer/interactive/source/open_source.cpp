#include "qorv/viewer/interactive/source/open_source.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"
#include "qorv/viewer/interactive/source/bridge_source.hpp"
#include "qorv/viewer/interactive/source/reader_source.hpp"

namespace qorv::viewer::interactive {

std::unique_ptr<FrameSource> open_source(const std::filesystem::path& path, const OpenSourceOptions& options) {
  if (!std::filesystem::exists(path)) throw core::FileNotFoundError("Model file not found: " + path.string());
  std::size_t chunks = 0;
  {
    format::Container container = format::Container::open(path);
    chunks = container.manifest.chunks.size();
  }
  if (chunks <= 1) return std::make_unique<ReaderSource>(path, options.mode);
  return std::make_unique<BridgeSource>(path, options.mode, options.max_cached_readers, options.wgpu_slots);
}

}  // namespace qorv::viewer::interactive
