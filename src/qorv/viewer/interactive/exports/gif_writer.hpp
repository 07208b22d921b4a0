// Animated GIF output through giflib: each RGB frame gets its own palette,
// every frame the same delay, and the loop extension (0 = repeat forever).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/viewer/interactive/render/image.hpp"

namespace qorv::viewer::interactive {

// GIF delays are hundredths of a second in 16 bits: the interval is
// rounded to the nearest hundredth and kept within 1 to 65535.
int gif_delay_centiseconds(std::int64_t interval_ms);

// The GIF file's bytes.
core::Bytes encode_animated_gif(const std::vector<Image>& frames, std::int64_t interval_ms, int loop_count = 0);
// The GIF written whole or not at all, as every export is (export_file.hpp),
// under `held` when the caller took the target's lock before drawing.
void write_animated_gif(const std::filesystem::path& path, const std::vector<Image>& frames, std::int64_t interval_ms,
                        int loop_count = 0, const core::WriterLock* held = nullptr);

}  // namespace qorv::viewer::interactive
