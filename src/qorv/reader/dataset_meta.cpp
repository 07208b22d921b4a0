/*
 * Derives one JSON record from the dataset metadata, the chunk metadata and the chunk's manifest
 * entry in a single pass. The window is settled first, as half-open ranges per axis, because the
 * shape, the timestamps and the moved origin all depend on it. The remaining fields come from the
 * chunk where it has its own value and otherwise from the dataset or a fixed default. Nothing is
 * kept between calls.
 */
#include "qorv/reader/dataset_meta.hpp"

#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/format/document_checks.hpp"

namespace qorv::reader {

namespace {

// An axis without a manifest bound spans the whole dataset, [0, n).
format::IndexRange bound_or(const format::ChunkEntry& entry, const char* axis, std::int64_t n) {
  if (const auto* b = entry.bounds.find(axis)) return *b;
  return {0, n};
}

}  // namespace

core::Json build_legacy_dataset_meta(const DatasetMetaOptions& o) {
  if (!o.outer_meta || !o.chunk_meta || !o.chunk_entry) {
    throw core::TypeError("_build_legacy_dataset_meta() missing required keyword-only argument");
  }
  const format::Meta& meta = *o.outer_meta;
  const format::ChunkMeta& cm = *o.chunk_meta;
  const std::int64_t n_frames = meta.n_frames();
  const std::int64_t height = meta.height();
  const std::int64_t width = meta.width();
  const auto tb = bound_or(*o.chunk_entry, "time", n_frames);
  const auto yb = bound_or(*o.chunk_entry, "y", height);
  const auto xb = bound_or(*o.chunk_entry, "x", width);

  std::int64_t y0 = yb.lo, y1 = yb.hi, x0 = xb.lo, x1 = xb.hi, t0 = tb.lo, t1 = tb.hi;
  // Clipping happens only together with widening; with no overlap the manifest bounds are used as
  // they stand. Rows [0, 100) of a height of 120 with overlap 8 become [0, 108).
  if (o.overlap > 0) {
    y0 = std::max<std::int64_t>(0, yb.lo - o.overlap);
    y1 = std::min(height, yb.hi + o.overlap);
    x0 = std::max<std::int64_t>(0, xb.lo - o.overlap);
    x1 = std::min(width, xb.hi + o.overlap);
  }
  if (o.t_overlap > 0) {
    t0 = std::max<std::int64_t>(0, tb.lo - o.t_overlap);
    t1 = std::min(n_frames, tb.hi + o.t_overlap);
  }
  const std::int64_t n_bands = meta.n_bands();
  format::check_train_data_range(cm.train_data_range, n_bands, o.chunk_entry->file);

  core::Json timestamps = core::Json::array();
  if (meta.time && meta.time->values && !meta.time->values->empty()) {
    const auto& values = *meta.time->values;
    // Frames beyond the stored values are left out, so this list can be shorter than the window:
    // frames [3, 7) with five values give two timestamps.
    for (std::int64_t i = std::max<std::int64_t>(t0, 0); i < t1 && i < static_cast<std::int64_t>(values.size()); ++i) {
      timestamps.push_back(values[static_cast<std::size_t>(i)]);
    }
  }

  core::Json transform = nullptr;
  if (meta.transform) {
    // Uses the widened corner, not the manifest one, so that pixel (0, 0) of the window keeps its
    // true position.
    const auto moved = meta.transform->translate_pixel(static_cast<double>(x0), static_cast<double>(y0)).to_list();
    transform = core::Json::array();
    for (double v : moved) transform.push_back(v);
  }

  core::Json start = nullptr, end = nullptr;
  // The chunk's own segment replaces both dataset dates. Without it, either date may stay null
  // independently of the other.
  if (cm.train_time_range) {
    start = cm.train_time_range->start;
    end = cm.train_time_range->end;
  } else if (meta.time) {
    if (meta.time->global_start) start = *meta.time->global_start;
    if (meta.time->global_end) end = *meta.time->global_end;
  }

  const double scale_factor = meta.bands.empty() ? 1.0 : meta.bands.front().scale_factor;
  // The default is one flat pair, while stored ranges become a list of rows.
  core::Json data_range = core::Json::array({0.0, 1.0});
  if (!cm.train_data_range.empty()) {
    data_range = core::Json::array();
    for (const auto& row : cm.train_data_range) data_range.push_back(row);
  }
  core::Json block_size = core::Json::array({1, 1});
  if (const core::Json* bs = core::find(cm.model_config, "block_size")) block_size = core::list_copy(*bs);

  core::Json out = core::Json::object();
  out["shape"] = core::Json::array({t1 - t0, y1 - y0, x1 - x0, n_bands});
  out["height"] = y1 - y0;
  out["width"] = x1 - x0;
  out["n_bands"] = n_bands;
  out["timestamps"] = std::move(timestamps);
  out["global_start_date"] = std::move(start);
  out["global_end_date"] = std::move(end);
  out["crs"] = meta.crs ? *meta.crs : core::Json(nullptr);
  // Copied rather than moved, because the next key needs the same value.
  out["transform"] = transform;
  out["trans_matrix"] = transform;
  out["scale_factor"] = scale_factor;
  out["data_range"] = std::move(data_range);
  out["use_log"] = meta.use_log;
  out["block_size"] = std::move(block_size);
  const core::Json* nm = core::find(cm.extras, "norm_mode");
  out["norm_mode"] = nm ? *nm : core::Json(2);
  const core::Json* xyz = core::find(cm.extras, "local_xyz_params");
  out["local_xyz_params"] = xyz ? *xyz : core::Json(nullptr);
  const core::Json* planar = core::find(cm.extras, "local_planar_params");
  out["local_planar_params"] = planar ? *planar : core::Json(nullptr);
  out["bounds"] = nullptr;
  return out;
}

}  // namespace qorv::reader
