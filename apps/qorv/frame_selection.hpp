// Frames named on the command line (`--time`): a frame index, a full
// timestamp standing for every frame stored at that instant, or a date
// standing for every frame observed that (UTC) day. Every
// selector is resolved against the container's time axis before anything is
// decoded, and a selector that names no frame is refused with what the axis
// holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"

namespace qorv::apps {

// The frames `selectors` name on an axis of `n_frames` frames stamped
// `stamps` (empty: an axis without timestamps), in the order given, each
// frame once. ValueError with a one-line message for a selector that names
// no frame.
std::vector<std::int64_t> select_frames(const std::vector<std::string>& selectors, std::int64_t n_frames,
                                        const std::vector<core::DateTime>& stamps);

// The one frame `selector` names; a date or a timestamp holding several
// frames is refused.
std::int64_t select_frame(const std::string& selector, std::int64_t n_frames,
                          const std::vector<core::DateTime>& stamps);

}  // namespace qorv::apps
