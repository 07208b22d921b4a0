/*
 * Evaluates one pixel at many times by building a coordinate table, running it through the
 * source's network in one call and converting the result with the reader's own scaling. The source
 * must expose a single-chunk reader with metadata.
 */
#include "qorv/viewer/interactive/series/single_model_query.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"

namespace qorv::viewer::interactive {

core::NdArray<float> query_pixel_series(FrameSource& source, const std::vector<float>& spatial_vec,
                                        const std::vector<double>& t_list, bool use_log) {
  const reader::QORVReader* single = source.single_chunk_reader();
  if (single == nullptr || !single->dataset_meta())
    throw core::RuntimeError("the single-model pixel query needs a loaded single-chunk reader");
  const auto n = static_cast<std::int64_t>(t_list.size());
  const auto d = static_cast<std::int64_t>(spatial_vec.size());
  // One row per time, the time in the last column: 2 spatial values and 3 times make a 3 x 3
  // table.
  core::NdArray<float> coords({n, d + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    std::copy(spatial_vec.begin(), spatial_vec.end(), coords.data() + i * (d + 1));
    coords.data()[i * (d + 1) + d] = static_cast<float>(t_list[static_cast<std::size_t>(i)]);
  }
  core::NdArray<float> values = source.network_forward(coords);
  // A copy, so that the viewer's log setting does not alter the reader's metadata.
  core::Json scale = *single->dataset_meta();
  scale["use_log"] = use_log;
  single->_denorm(values, scale);
  return values;
}

}  // namespace qorv::viewer::interactive
