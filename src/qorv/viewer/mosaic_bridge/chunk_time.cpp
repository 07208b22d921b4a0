// The time a chunk's field is evaluated at for a global frame or a global
// normalised time. Each chunk was trained on its own time range, so the
// global time is mapped onto that range; frame indices count from the
// chunk's stored first frame (its time halo included).
#include <algorithm>

#include "qorv/core/errors.hpp"
#include "qorv/reader/frame_time.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "qorv/viewer/mosaic_bridge/time_text.hpp"

namespace qorv::viewer {

namespace {

const core::Json& chunk_meta(const reader::QORVReader& r) {
  if (!r.dataset_meta()) throw core::RuntimeError("chunk reader holds no loaded chunk");
  return *r.dataset_meta();
}

bool present_text(const std::optional<core::Json>& v) {
  return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// Seconds since 1970-01-01 UTC; a value without an offset is UTC.
double epoch_seconds(const core::DateTime& t) { return t.timestamp(); }

}  // namespace

double MultiChunkReaderShim::_chunk_t_val(const reader::QORVReader& chunk_reader, std::optional<std::int64_t> t_idx,
                                          std::optional<double> t_norm, format::IndexRange stored_time) const {
  if (t_idx) {
    const std::int64_t local_t = *t_idx - stored_time.lo;
    const core::Json& meta = chunk_meta(chunk_reader);
    const core::Json* norms = core::find(meta, "t_norms");
    if (norms != nullptr && norms->is_array() && local_t >= 0 &&
        local_t < static_cast<std::int64_t>(norms->size())) {
      return core::to_float((*norms)[static_cast<std::size_t>(local_t)]);
    }
    return reader::even_frame_time(local_t, stored_time.hi - stored_time.lo);
  }
  if (!t_norm) return 0.0;
  return _chunk_time_map(chunk_reader)(*t_norm);
}

ChunkTimeMap MultiChunkReaderShim::_chunk_time_map(const reader::QORVReader& chunk_reader) const {
  const auto& time = _ds._meta().time;
  if (!time || !present_text(time->global_start) || !present_text(time->global_end)) return {};
  const core::Json& meta = chunk_meta(chunk_reader);
  const core::DateTime g0 = parse_time_text(*time->global_start);
  const core::DateTime g1 = parse_time_text(*time->global_end);
  const core::DateTime c0 = parse_time_text(core::require(meta, "global_start_date"));
  const core::DateTime c1 = parse_time_text(core::require(meta, "global_end_date"));
  ChunkTimeMap map;
  map.identity = false;
  map.global_start = epoch_seconds(g0);
  map.global_secs = span_seconds(g0, g1);
  if (map.global_secs == 0.0) map.global_secs = 1.0;
  map.chunk_start = epoch_seconds(c0);
  map.chunk_secs = span_seconds(c0, c1);
  if (map.chunk_secs == 0.0) map.chunk_secs = 1.0;
  return map;
}

double ChunkTimeMap::operator()(double t_norm) const {
  if (identity) return t_norm;
  const double target = global_start + t_norm * global_secs;
  return (target - chunk_start) / chunk_secs;
}

}  // namespace qorv::viewer
