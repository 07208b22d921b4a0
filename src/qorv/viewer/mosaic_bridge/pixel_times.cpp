// One pixel at many normalised times, as the viewer's fitted curve asks for
// it. The times are grouped by the chunk that serves them, so each chunk's
// reader is fetched once and answers all its times in one decoder query: a
// small reader cache is not cycled through once per date.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/seam_blend.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

namespace qorv::viewer {

using core::NdArray;

namespace {

bool in_range(const format::IndexRange& r, std::int64_t i) { return r.lo <= i && i < r.hi; }

// The seam weight of one index, by the dataset's feathering.
double feather(std::int64_t i, const format::IndexRange& core_range, const format::IndexRange& stored) {
  return dataset::_feather_1d({i}, core_range.lo, core_range.hi, stored.lo, stored.hi)[0];
}

}  // namespace

NdArray<float> MultiChunkReaderShim::pixel_values_at_times(std::int64_t row, std::int64_t col,
                                                           const std::vector<double>& t_norms,
                                                           const std::vector<std::int64_t>& route_frames) {
  if (route_frames.size() != t_norms.size()) throw core::ValueError("one route frame is needed per time");
  const auto n = static_cast<std::int64_t>(t_norms.size());
  const std::int64_t c = _ds.n_bands();
  // The dataset's blend, so a time answers as the dataset's interpolation does.
  dataset::SeamBlend blend(n, c, dataset::NonFiniteShare::kAddedIn);

  for (const format::ChunkEntry& entry : _ds.manifest().chunks) {
    const ChunkPlacement p = placement(entry);
    if (!in_range(p.stored_y, row) || !in_range(p.stored_x, col)) continue;
    std::vector<std::int64_t> ks;
    for (std::int64_t k = 0; k < n; ++k)
      if (in_range(p.stored_time, route_frames[static_cast<std::size_t>(k)])) ks.push_back(k);
    if (ks.empty()) continue;  // never loads a reader it does not need

    auto reader = _ds._chunk_reader(entry);
    const auto [bh, bw] = model_block_size(*reader);
    const ChunkTimeMap to_chunk = _chunk_time_map(*reader);
    std::vector<double> t_vals;
    t_vals.reserve(ks.size());
    // The field knows only the time range it was trained on.
    for (std::int64_t k : ks) t_vals.push_back(std::clamp(to_chunk(t_norms[static_cast<std::size_t>(k)]), 0.0, 1.0));
    const NdArray<float> block = _decode_pixel_times(*reader, row - p.stored_y.lo, col - p.stored_x.lo, t_vals, bh, bw);
    const double wy = feather(row, p.y, p.stored_y), wx = feather(col, p.x, p.stored_x);
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const std::int64_t k = ks[i];
      const double wt = feather(route_frames[static_cast<std::size_t>(k)], p.time, p.stored_time);
      blend.add(k, block.data() + static_cast<std::int64_t>(i) * c, dataset::seam_weight(wy, wx, wt));
    }
  }

  NdArray<float> out({n, c}, std::numeric_limits<float>::quiet_NaN());
  blend.finish_into(out);
  return out;
}

}  // namespace qorv::viewer
