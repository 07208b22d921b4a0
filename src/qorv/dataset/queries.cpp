// The query front ends of a dataset: observed frames, interpolated instants,
// batches of points or a box over many times and bands, and the reader
// warm-up that loads ahead what such a query will need.
#include <map>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

namespace {

// An empty list or a negative index selects nothing sensible: refuse it
// before any chunk is read.
void check_bands(const std::optional<std::vector<std::int64_t>>& bands) {
  // Absent bands pass, which is different from an empty list. The upper limit is not tested, since
  // the band count is not known here.
  if (!bands) return;
  if (bands->empty()) throw core::ValueError("bands must not be empty");
  for (auto b : *bands)
    if (b < 0) throw core::ValueError(fmt::format("band index {} is negative", b));
}

// Filled by position, so the order has to follow SpatialSelector's members; they share one type,
// and a swapped pair would still compile.
SpatialSelector where_of(const ReadOptions& o) { return {o.window, o.bbox, o.rowcol, o.latlng}; }

// (N, 2) points; a single (2) pair becomes one row.
core::NdArray<double> point_rows(const core::NdArray<double>& points, bool single_ok, const char* single_message) {
  // A flat array counts as one point only when it holds exactly two values: (x, y) becomes shape
  // (1, 2), while four values are refused rather than split into two points.
  if (points.ndim() == 1) {
    if (!single_ok || points.shape(0) != 2) throw core::ValueError(single_message);
    return points.reshape({1, 2});
  }
  if (points.ndim() != 2 || points.shape(1) != 2) throw core::ValueError("points must have shape (N, 2)");
  return points;
}

}  // namespace

core::NdArray<float> QORVDataset::read(const TimeValue& time, const ReadOptions& options) {
  _check_open();
  check_bands(options.bands);
  // An observed time resolves to a frame index and an interpolated one to a normalised time;
  // _extract is given one of the two and nullopt for the other.
  const std::int64_t t_idx = _resolve_observed_time(time);
  return _extract(where_of(options), options.bands, t_idx, std::nullopt);
}

core::NdArray<float> QORVDataset::interpolate(const TimeValue& time, const ReadOptions& options) {
  _check_open();
  check_bands(options.bands);
  const double t_norm = _resolve_time_to_norm(time);
  return _extract(where_of(options), options.bands, std::nullopt, t_norm);
}

// Only a window or a box can narrow the frame; no point selector is forwarded to read.
core::NdArray<float> QORVDataset::to_numpy(const TimeValue& t, const FrameOptions& options) {
  return read(t, {.window = options.window, .bbox = options.bbox, .bands = options.bands});
}

core::NdArray<float> QORVDataset::query(const QueryOptions& o) {
  _check_open();
  if (o.points.has_value() == o.bbox.has_value()) throw core::ValueError("provide exactly one of points= or bbox=");
  if (o.resolution || o.out_shape) {
    throw core::ValueError("resolution and out_shape are currently available on QORVCollection queries");
  }
  const auto bands = _resolve_query_bands(o.bands);
  const auto times = _resolve_query_times(o.time, o.interpolate);

  if (o.bbox) {
    std::vector<core::NdArray<float>> frames;
    for (const auto& t : times) {
      ReadOptions ro{.bbox = o.bbox, .bands = bands};
      frames.push_back(o.interpolate ? interpolate(t, ro) : read(t, ro));
    }
    if (frames.size() == 1) return frames.front();
    if (frames.empty()) {
      const auto win = _bbox_to_pixel_window(*o.bbox);
      return core::NdArray<float>({0, win[2], win[3], static_cast<std::int64_t>(bands.size())});
    }
    // Several frames are stacked under a new first axis. They share box and bands, so the first
    // one's size serves as the stride: with 16 values per frame, frame 2 starts at offset 32.
    core::Shape shape{static_cast<std::int64_t>(frames.size())};
    for (auto d : frames.front().shape()) shape.push_back(d);
    core::NdArray<float> out(shape);
    const std::int64_t n = frames.front().size();
    for (std::size_t k = 0; k < frames.size(); ++k) {
      std::copy(frames[k].begin(), frames[k].end(), out.data() + static_cast<std::int64_t>(k) * n);
    }
    return out;
  }

  const bool single = o.points->ndim() == 1;
  const auto pts = point_rows(*o.points, true, "a point must be an (x, y) pair");
  const std::int64_t T = n_timestamps();
  // True only when no time was named, so listing each frame explicitly still goes through the
  // selected-times path.
  const bool all_frames = !o.interpolate && !o.time && static_cast<std::int64_t>(times.size()) == T;
  core::NdArray<float> result;
  if (all_frames && _has_single_temporal_chunk()) {
    result = _query_full_series_points(pts, bands);
  } else if (all_frames) {
    const std::int64_t N = pts.shape(0), B = static_cast<std::int64_t>(bands.size());
    result = core::NdArray<float>({N, T, B});
    // series yields the T x B values of one point, which fill row i: with T = 5 and B = 3, point 1
    // starts at offset 15.
    for (std::int64_t i = 0; i < N; ++i) {
      const auto s = series({.latlng = std::vector<double>{pts(i, 0), pts(i, 1)}, .bands = bands});
      std::copy(s.begin(), s.end(), result.data() + i * T * B);
    }
  } else {
    result = _query_selected_point_times(pts, times, bands, o.interpolate);
    // One selected time drops the time axis, (N, 1, B) to (N, B). The all-frames branches do no
    // such reshape, even when T is 1.
    if (times.size() == 1) result = result.reshape({result.shape(0), result.shape(2)});
  }
  // A bare pair gets its answer without the point axis; as that axis comes first, its only row is
  // the leading first.size() values.
  if (single) {
    core::Shape rest(result.shape().begin() + 1, result.shape().end());
    core::NdArray<float> first(rest);
    std::copy(result.data(), result.data() + first.size(), first.data());
    return first;
  }
  return result;
}

std::int64_t QORVDataset::prefetch(const PrefetchOptions& o) {
  _check_open();
  if (o.points.has_value() == o.bbox.has_value()) throw core::ValueError("provide exactly one of points= or bbox=");
  const auto times = _resolve_query_times(o.time, o.interpolate);
  auto frame_of = [&](const TimeValue& t) {
    return o.interpolate ? _tnorm_to_frame_index(_resolve_time_to_norm(t)) : _resolve_observed_time(t);
  };
  std::vector<const format::ChunkEntry*> selected;
  // Several points or times can hit the same chunk; the map lets it in once, and selected keeps
  // the order of first hits.
  std::map<ChunkKey, bool> seen;
  auto select = [&](const std::vector<const format::ChunkEntry*>& hits) {
    for (const auto* e : hits)
      if (seen.emplace(e->id, true).second) selected.push_back(e);
  };
  if (o.points) {
    const auto pts = point_rows(*o.points, true, "points must have shape (N, 2)");
    std::vector<std::pair<std::int64_t, std::int64_t>> pixels;
    for (std::int64_t i = 0; i < pts.shape(0); ++i) {
      pixels.push_back(_resolve_point(std::nullopt, std::vector<double>{pts(i, 0), pts(i, 1)}));
    }
    auto select_at = [&](std::optional<std::int64_t> frame) {
      for (const auto& [r, c] : pixels) {
        format::AxisMap<std::int64_t> at;
        if (frame) at.set("time", *frame);
        at.set("y", r);
        at.set("x", c);
        select(manifest_.chunks_for_point(at));
      }
    };
    if (!o.time) select_at(std::nullopt);
    else for (const auto& t : times) select_at(frame_of(t));
  } else {
    const PixelRegion reg = _resolve_spatial({.bbox = o.bbox});
    auto select_range = [&](std::int64_t t0, std::int64_t t1) {
      format::AxisMap<format::IndexRange> ranges;
      ranges.set("time", {t0, t1});
      ranges.set("y", {reg.row_off, reg.row_off + reg.h});
      ranges.set("x", {reg.col_off, reg.col_off + reg.w});
      select(manifest_.chunks_intersecting(ranges));
    };
    if (!o.time) select_range(0, n_timestamps());
    else for (const auto& t : times) {
      const std::int64_t f = frame_of(t);
      // Ranges exclude their end, so f to f + 1 covers frame f alone.
      select_range(f, f + 1);
    }
  }
  for (const auto* e : selected) {
    // The lease ends with each iteration, so nothing here keeps a reader loaded; how many stay
    // depends on the cache or pool. In a dataset cache bounded to 2, loading 5 chunks leaves the
    // last 2.
    ReaderLease lease = _acquire_chunk_reader(*e);
  }
  // Counts the chunks selected, including those whose readers were already loaded.
  return static_cast<std::int64_t>(selected.size());
}

}  // namespace qorv::dataset
