// Opens a container for the viewer with the reader that fits it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qorv/viewer/interactive/source/frame_source.hpp"

namespace qorv::viewer::interactive {

struct OpenSourceOptions {
  std::string mode = "native_wgpu";
  std::int64_t max_cached_readers = 9;
  std::int64_t wgpu_slots = 9;
};

// Every container opens through its dataset and the multi-chunk bridge, one
// chunk or many, so the reader cache and the decoder pool serve them all.
std::unique_ptr<FrameSource> open_source(const std::filesystem::path& path, const OpenSourceOptions& options);

}  // namespace qorv::viewer::interactive
