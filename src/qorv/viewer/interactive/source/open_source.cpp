#include "qorv/viewer/interactive/source/open_source.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"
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
  throw core::NotImplementedError(path.string() + ": containers of " + std::to_string(chunks) +
                                  " chunks need the multi-chunk reader, which this build does not include yet");
}

}  // namespace qorv::viewer::interactive
