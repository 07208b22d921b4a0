/*
 * Turns a chunk-local frame number into network time: frame 3 of 5 gives 0.75.
 */
#include "qorv/reader/frame_time.hpp"

#include <algorithm>

namespace qorv::reader {

double even_frame_time(std::int64_t local_t, std::int64_t n_frames) {
  return static_cast<double>(local_t) / static_cast<double>(std::max<std::int64_t>(1, n_frames - 1));
}

}  // namespace qorv::reader
