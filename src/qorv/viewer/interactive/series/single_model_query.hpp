// One pixel of a single-model source evaluated through its network: the
// spatial vector repeated for every normalised time, one network call for
// the whole list, then physical units by the chunk's "data_range" and the
// viewer's "use_log". No mask and no residual corrections on this path.
#pragma once

#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::viewer::interactive {

class FrameSource;

// (N, C) in the order of `t_list` (repeats and any order kept). Errors of
// the source (no network, a native decoder) and a missing "data_range"
// propagate.
core::NdArray<float> query_pixel_series(FrameSource& source, const std::vector<float>& spatial_vec,
                                        const std::vector<double>& t_list, bool use_log);

}  // namespace qorv::viewer::interactive
