// The bridge's construction, its reader-shaped attributes, and the queries it
// hands to the dataset unchanged.
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/mosaic_bridge/time_text.hpp"

namespace qorv::viewer {

using core::Json;

// Presents a multi-chunk dataset through the attributes and calls of a single reader. Construction
// summarises the chunk heads and dataset metadata into flags and a JSON description, and the
// window, frame and series calls then translate their arguments and delegate to the dataset. The
// placement method supplies the global core and stored ranges on which the chunk-wise queries base
// their local indices. Access to a single model or coordinate space is refused with an error,
// because each chunk has its own.
void _CompositeModelSentinel::refuse() {
  throw core::NotImplementedError(
      "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for batched inference.");
}

void MultiChunkReaderShim::refuse_coords() {
  throw core::NotImplementedError(
      "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. Use "
      "reconstruct_window() instead.");
}

namespace {

// Only absent, null and empty-string values count as empty; a number passes, even 0.
bool non_empty(const std::optional<Json>& v) {
  return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// Per-frame normalised times over the container's span; empty when any value
// does not parse or offset-aware and offset-free values are mixed.
Json frame_t_norms(const Json& timestamps, const Json& start, const Json& end) {
  if (timestamps.empty() || start.is_null() || end.is_null()) return Json::array();
  if (start.is_string() && start.get_ref<const std::string&>().empty()) return Json::array();
  if (end.is_string() && end.get_ref<const std::string&>().empty()) return Json::array();
  // All or nothing: one unparsable time discards the whole list, so a non-empty result has exactly
  // one entry per frame and can be indexed by frame.
  try {
    const core::DateTime g_s = parse_time_text(start);
    const core::DateTime g_e = parse_time_text(end);
    Json out = Json::array();
    for (const Json& t : timestamps) {
      const core::DateTime dt = parse_time_text(t);
      // Times with and without an offset have no common zero to measure from, so the frame, the
      // start and the end must all be of the same kind.
      if (dt.has_offset() != g_s.has_offset() || g_s.has_offset() != g_e.has_offset()) return Json::array();
      out.push_back(utils::normalize_time(dt, g_s, g_e));
    }
    return out;
  } catch (const std::exception&) {
    return Json::array();
  }
}

}  // namespace

MultiChunkReaderShim::MultiChunkReaderShim(dataset::QORVDataset& dataset) : _ds(dataset) {
  mode = _ds.mode();
  // Native GPU modes report "gpu" while the network mode reports "cuda"; any mode not listed falls
  // back to "cpu".
  if (mode == "native_wgpu" || mode == "native_cuda") {
    device = "gpu";
  } else if (mode == "tcnn_cuda") {
    device = "cuda";
  } else {
    device = "cpu";
  }

  // all_static starts true and is narrowed only by chunks that carry a mask. Chunks with no mask,
  // static, static give true; static and non-static give false.
  bool any_residuals = false, any_mask = false, all_static = true;
  for (const format::ChunkEntry& c : _ds.manifest().chunks) {
    format::ChunkFlags flags;
    try {
      flags = _ds.container().peek_chunk_flags(c.file);
    } catch (const std::exception&) {
      continue;  // an unreadable head only leaves the chunk out of the summary
    }
    any_residuals = any_residuals || flags.has_residuals;
    if (flags.has_mask) {
      any_mask = true;
      all_static = all_static && flags.mask_is_static;
    }
  }
  // A false value here makes get_residual return empty without visiting any chunk.
  has_residuals = any_residuals;
  // Engaged with a default value purely as a sign that some chunk has a mask; the mask queries
  // read the chunks' own readers.
  if (any_mask) mask_vol.emplace();
  // Needs any_mask as well, since all_static is still true when no chunk has a mask.
  mask_is_static = any_mask && all_static;

  const format::Meta& m = _ds._meta();
  Json transform_list = nullptr;
  if (m.transform) {
    transform_list = Json::array();
    for (double v : m.transform->to_list()) transform_list.push_back(v);
  }
  Json time_values = Json::array();
  if (m.time && m.time->values && !m.time->values->empty()) {
    for (const Json& v : *m.time->values) time_values.push_back(v);
  }
  Json global_start = nullptr, global_end = nullptr;
  // Each end of the span is settled separately: the stored value if non-empty, else the first or
  // last timestamp, else null. A container with a start but no end therefore pairs its own start
  // with its last timestamp.
  if (m.time && non_empty(m.time->global_start)) {
    global_start = *m.time->global_start;
  } else if (!time_values.empty()) {
    global_start = time_values.front();
  }
  if (m.time && non_empty(m.time->global_end)) {
    global_end = *m.time->global_end;
  } else if (!time_values.empty()) {
    global_end = time_values.back();
  }
  // One factor stands for the whole dataset: the first band's, or 1.0 when no bands are listed.
  const double scale_factor = m.bands.empty() ? 1.0 : m.bands.front().scale_factor;

  dataset_meta = Json::object();
  dataset_meta["shape"] = Json::array({m.n_frames(), m.height(), m.width(), m.n_bands()});
  dataset_meta["height"] = m.height();
  dataset_meta["width"] = m.width();
  dataset_meta["n_bands"] = m.n_bands();
  dataset_meta["dtype"] = m.dtype;
  dataset_meta["timestamps"] = time_values;
  dataset_meta["global_start_date"] = global_start;
  dataset_meta["global_end_date"] = global_end;
  dataset_meta["crs"] = m.crs ? *m.crs : Json(nullptr);
  dataset_meta["transform"] = transform_list;
  dataset_meta["trans_matrix"] = transform_list;
  dataset_meta["scale_factor"] = scale_factor;
  // This range and the 1 x 1 block size below are fixed, whatever the chunks use. Chunk decoding
  // reads data_range from the chunk's own metadata and the block size from its model config, so
  // neither should be taken from here to decode a chunk.
  dataset_meta["data_range"] = Json::array({0.0, 1.0});
  dataset_meta["use_log"] = m.use_log;
  dataset_meta["block_size"] = Json::array({1, 1});
  dataset_meta["norm_mode"] = 2;
  dataset_meta["local_xyz_params"] = nullptr;
  dataset_meta["local_planar_params"] = nullptr;
  dataset_meta["bounds"] = nullptr;
  // Uses the resolved ends, so frames can be normalised even when the container names no span of
  // its own; an empty array means no normalised times are available.
  dataset_meta["t_norms"] = frame_t_norms(time_values, global_start, global_end);
}

void MultiChunkReaderShim::reset() {
  try {
    _ds.close();
  } catch (const std::exception&) {
    // Closing is best effort here: the viewer resets on its way out.
  }
}

// Core ranges are the cells a chunk owns; stored ranges add the halo, cut at the grid's edges.
// With 100 frames and a time overlap of 3, core [40, 50) is stored as [37, 53) and core [0, 10) as
// [0, 13). Local index 0 is always the stored start, so callers subtract that and never the core's
// start.
ChunkPlacement MultiChunkReaderShim::placement(const format::ChunkEntry& entry) const {
  const format::Manifest& man = _ds.manifest();
  const std::int64_t n_frames = _ds.n_timestamps(), h = _ds.height(), w = _ds.width();
  ChunkPlacement p;
  const format::IndexRange* t = entry.bounds.find("time");
  // A chunk without time bounds spans every frame, whereas y and x are required.
  p.time = t ? *t : format::IndexRange{0, n_frames};
  p.y = entry.bounds.at("y");
  p.x = entry.bounds.at("x");
  // Negative overlaps count as none.
  const std::int64_t th = std::max<std::int64_t>(man.t_overlap, 0), halo = std::max<std::int64_t>(man.overlap, 0);
  p.stored_time = {std::max<std::int64_t>(0, p.time.lo - th), std::min(n_frames, p.time.hi + th)};
  // With no time overlap the stored range equals the core exactly, without the clamping above: a
  // core ending at 105 in a 100-frame grid stays at 105.
  if (th == 0) p.stored_time = p.time;
  if (halo > 0) {
    p.stored_y = {std::max<std::int64_t>(0, p.y.lo - halo), std::min(h, p.y.hi + halo)};
    p.stored_x = {std::max<std::int64_t>(0, p.x.lo - halo), std::min(w, p.x.hi + halo)};
  } else {
    p.stored_y = p.y;
    p.stored_x = p.x;
  }
  return p;
}

core::NdArray<float> MultiChunkReaderShim::reconstruct_window(const ShimWindowRequest& q) {
  const std::int64_t c = _ds.n_bands();
  if (q.height <= 0 || q.width <= 0) return core::NdArray<float>({0, 0, c});
  // The window is given column first: column offset, row offset, width, height.
  dataset::SpatialSelector where;
  where.window = std::vector<double>{static_cast<double>(q.col_off), static_cast<double>(q.row_off),
                                     static_cast<double>(q.width), static_cast<double>(q.height)};
  core::NdArray<float> out = _ds._extract(where, std::nullopt, q.t_idx, q.t_norm);
  // A missing or negative band_idx keeps all bands; a single-band result is returned whole
  // whatever index was asked for.
  if (q.band_idx && *q.band_idx >= 0 && out.ndim() == 3 && out.shape(2) > 1) {
    const std::int64_t nb = out.shape(2);
    // Slices instead of indexing, so the band axis is kept. Of 3 bands, index 1 gives shape (h, w,
    // 1), and index 3 gives lo = hi = 3 and shape (h, w, 0), where reconstruct_single_frame
    // throws.
    const std::int64_t lo = std::min(*q.band_idx, nb), hi = std::min(*q.band_idx + 1, nb);
    const std::int64_t h = out.shape(0), w = out.shape(1);
    core::NdArray<float> one({h, w, hi - lo});
    for (std::int64_t p = 0; p < h * w; ++p)
      for (std::int64_t b = lo; b < hi; ++b) one.data()[p * (hi - lo) + (b - lo)] = out.data()[p * nb + b];
    return one;
  }
  return out;
}

// The rank of the result depends on the input: a chosen band, or a dataset with a single band,
// gives a (h, w) plane, and otherwise the full (h, w, c) frame is returned.
core::NdArray<float> MultiChunkReaderShim::reconstruct_single_frame(double t_idx, std::optional<std::int64_t> band_idx) {
  const auto t = static_cast<std::int64_t>(std::trunc(t_idx));
  const core::NdArray<float> frame = _ds.read(dataset::TimeValue(t));
  const std::int64_t h = frame.shape(0), w = frame.shape(1), c = frame.shape(2);
  // -1 means no single band was selected. With one band, band_idx is ignored and band 0 is used,
  // so the range check applies only to multi-band frames.
  std::int64_t band = -1;
  if (band_idx && *band_idx >= 0 && c > 1) {
    if (*band_idx >= c) {
      throw core::IndexError("index " + std::to_string(*band_idx) + " is out of bounds for axis 2 with size " +
                             std::to_string(c));
    }
    band = *band_idx;
  } else if (c == 1) {
    band = 0;
  }
  if (band < 0) return frame;
  core::NdArray<float> plane({h, w});
  // Bands are interleaved per pixel, so a plane takes every c-th value: with 3 bands, pixel 2 of
  // band 1 is at 2 * 3 + 1 = 7.
  for (std::int64_t p = 0; p < h * w; ++p) plane.data()[p] = frame.data()[p * c + band];
  return plane;
}

// Row and column are cut toward zero before the dataset sees them, so 7.8 reads pixel 7.
core::NdArray<float> MultiChunkReaderShim::reconstruct_pixel_series(double row, double col) {
  dataset::SeriesOptions options;
  options.rowcol = std::vector<double>{std::trunc(row), std::trunc(col)};
  return _ds.series(options);
}

// Takes (lon, lat) but returns (row, col), the reverse axis order. The result is not limited to
// the grid, so callers must be ready for negative or too large indices.
std::pair<std::int64_t, std::int64_t> MultiChunkReaderShim::_lonlat_to_rowcol(double lon, double lat) const {
  const auto& t = _ds._meta().transform;
  if (!t) throw core::ValueError("dataset has no transform; lonlat unavailable");
  const double col = (lon - t->c()) / t->a();
  const double row = (lat - t->f()) / t->e();
  // A zero divisor above gives infinity or NaN, and casting either to an integer is undefined, so
  // this check has to precede the return.
  if (!std::isfinite(col) || !std::isfinite(row)) {
    throw core::ValueError("cannot convert float NaN or infinity to integer");
  }
  // The pixel that contains the point, as the dataset maps points.
  return {static_cast<std::int64_t>(std::floor(row)), static_cast<std::int64_t>(std::floor(col))};
}

}  // namespace qorv::viewer
