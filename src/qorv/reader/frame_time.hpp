// The time a chunk's network is evaluated at for a frame without a stored
// time (a frame past the container's time values, which only edited
// containers have): the one rule every reader places such a frame by.
#pragma once

#include <cstdint>

namespace qorv::reader {

// Chunk-local frame `local_t` of a chunk of `n_frames` frames at its even
// share of the chunk's span, local_t / max(1, n_frames - 1): the first frame
// at 0, the last at 1, a one-frame chunk's frame at 0. Not clamped: a frame
// outside the chunk lies outside [0, 1].
double even_frame_time(std::int64_t local_t, std::int64_t n_frames);

}  // namespace qorv::reader
