// Point paths of a dataset: one pixel's series blended across temporal
// chunks, and point sets over every frame, at selected frames or at
// interpolated times. Points are grouped by the chunk whose core holds them
// and each chunk answers all of its points in one reader call; points are
// never blended across spatial seams.
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

namespace {

// Results start out as NaN, so a point or frame that no chunk answers stays NaN without being
// marked separately.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A chunk without bounds on the axis counts as starting at 0, the start of the dataset.
std::int64_t lower_bound_of(const format::ChunkEntry& e, const char* axis) {
  const auto* b = e.bounds.find(axis);
  return b ? b->lo : 0;
}

// A chunk without bounds on the axis covers all n positions. The ranges are half open: lo is
// included, hi is not.
format::IndexRange point_bound_or(const format::ChunkEntry& e, const char* axis, std::int64_t n) {
  if (const auto* b = e.bounds.find(axis)) return *b;
  return {0, n};
}

// Points grouped by chunk, in the order of each chunk's first point.
struct ChunkGroup {
  // Borrowed from the manifest, which has to stay unchanged while the group is in use.
  const format::ChunkEntry* entry = nullptr;
  std::vector<std::int64_t> points;
};

// Parallel lists with one slot per input point. Points outside the raster keep their slot with
// valid = false, so index i remains the row in the result.
struct ResolvedPoints {
  std::vector<std::int64_t> rows, cols;
  std::vector<bool> valid;
};

void check_coordinates(const core::NdArray<double>& c) {
  if (c.ndim() != 2 || c.shape(1) != 2) throw core::ValueError("points must have shape (N, 2)");
}

// Copies the bands `bands` of values[m, k, :] into out[points[m], k0 + k, :].
void scatter(core::NdArray<float>& out, const core::NdArray<float>& values, const std::vector<std::int64_t>& points,
             std::int64_t k0, const std::vector<std::int64_t>& bands) {
  // The leading axis of values follows the group's points, and out has one row per query point.
  // The bands are all checked before the first write, so a refused index leaves out untouched.
  const std::int64_t K = values.shape(1), C = values.shape(2);
  const std::int64_t T_out = out.shape(1), B = out.shape(2);
  for (auto b : bands) {
    if (b < 0 || b >= C) refuse_band_index(b, C);
  }
  for (std::size_t m = 0; m < points.size(); ++m) {
    for (std::int64_t k = 0; k < K; ++k) {
      // Both arrays are addressed as flat row-major memory: with K=3 and C=4, point m=2 at k=1
      // starts at (2*3+1)*4 = 28. The target uses the original point number, its own time length
      // and the requested band count, so `bands` must hold B entries.
      const float* src = values.data() + (static_cast<std::int64_t>(m) * K + k) * C;
      float* dst = out.data() + (points[m] * T_out + k0 + k) * B;
      for (std::int64_t j = 0; j < B; ++j) dst[j] = src[bands[static_cast<std::size_t>(j)]];
    }
  }
}

// Fills the unobserved bands of out[:, k, :] for frame `frame`.
void fill_time_slice(const QORVDataset& ds, core::NdArray<float>& out, std::int64_t k, std::int64_t frame,
                     const std::vector<std::int64_t>& bands, float fill) {
  // No flags means nothing to fill for this frame. Otherwise a flagged band is overwritten for
  // every point, the points that no chunk answered included.
  const auto flags = ds._unobserved_flags(frame, bands);
  if (!flags) return;
  const std::int64_t N = out.shape(0), T = out.shape(1), B = out.shape(2);
  for (std::int64_t i = 0; i < N; ++i) {
    float* row = out.data() + (i * T + k) * B;
    for (std::int64_t j = 0; j < B; ++j)
      if ((*flags)[static_cast<std::size_t>(j)]) row[j] = fill;
  }
}

}  // namespace

// Each chunk that holds the pixel adds its frames with a feather weight, and the sum is divided by
// the total weight per frame. Frames without any weight stay NaN, and unobserved bands are filled
// last.
core::NdArray<float> QORVDataset::series(const SeriesOptions& options) {
  _check_open();
  // Negative indices are refused before any chunk is read. The upper limit is tested per chunk
  // further down, against the bands its series really holds.
  if (options.bands) {
    if (options.bands->empty()) throw core::ValueError("bands must not be empty");
    for (auto b : *options.bands)
      if (b < 0) throw core::ValueError(fmt::format("band index {} is negative", b));
  }
  const auto [row, col] = _resolve_point(options.rowcol, options.latlng);
  const std::int64_t T = n_timestamps();
  const std::int64_t C = options.bands ? static_cast<std::int64_t>(options.bands->size()) : n_bands();
  core::NdArray<float> out({T, C}, kNaN);
  // The lookup leaves out the time axis, so it finds the chunks of all periods that hold this
  // pixel.
  format::AxisMap<std::int64_t> at;
  at.set("y", row);
  at.set("x", col);
  const auto cands = manifest_.chunks_for_point(at);
  if (cands.empty()) return out;
  const std::int64_t ov = halo(), tov = t_halo();
  std::vector<float> acc(static_cast<std::size_t>(T * C), 0.0f), wsum(static_cast<std::size_t>(T), 0.0f);
  for (const auto* e : cands) {
    const auto tb = point_bound_or(*e, "time", T);
    // The stored frames are the core plus the halo, clipped to the dataset. A core of 10 to 20
    // with a halo of 2 in a dataset of 21 frames gives 8 to 21, not 22.
    const std::int64_t st0 = std::max<std::int64_t>(0, tb.lo - tov), st1 = std::min(T, tb.hi + tov);
    // The reader counts from the start of the stored area, halo included. For row 300, a core
    // starting at 256 and a halo of 16, that area starts at 240 and the local row is 60.
    const std::int64_t lr = row - std::max<std::int64_t>(0, lower_bound_of(*e, "y") - ov);
    const std::int64_t lc = col - std::max<std::int64_t>(0, lower_bound_of(*e, "x") - ov);
    core::NdArray<float> s;
    {
      // The lease ends with this block, so the reader is not held during the blending and before
      // the next chunk's is acquired.
      ReaderLease lease = _acquire_chunk_reader(*e);
      s = lease->reconstruct_pixel_series(lr, lc, {.apply_mask = options.apply_mask});
    }
    // A one-dimensional series is a single band; the extra axis lets the code below index it as
    // [frame, band].
    if (s.ndim() == 1) s = s.reshape({s.shape(0), 1});
    const std::int64_t n = st1 - st0, Cs = s.shape(1);
    // Frame k of the series is taken as dataset frame st0 + k, which holds only if the lengths
    // agree.
    if (s.shape(0) != n) {
      throw core::ValueError(fmt::format("chunk series holds {} frames for the chunk's {} stored frames", s.shape(0), n));
    }
    std::vector<std::int64_t> cols;
    if (options.bands) cols = *options.bands;
    else for (std::int64_t b = 0; b < Cs; ++b) cols.push_back(b);
    for (auto b : cols)
      if (b >= Cs) refuse_band_index(b, Cs);
    // The accumulator is laid out with C values per frame, so a chunk with another band count
    // would write into neighbouring frames.
    if (static_cast<std::int64_t>(cols.size()) != C) {
      throw core::ValueError(fmt::format("chunk series holds {} bands for {}", Cs, C));
    }
    std::vector<std::int64_t> frames(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) frames[static_cast<std::size_t>(k)] = st0 + k;
    // Weights for the stored frames, given both the core range and the stored range, so that
    // overlapping chunks can fade into each other.
    const auto wf = _feather_1d(frames, tb.lo, tb.hi, st0, st1);
    for (std::int64_t k = 0; k < n; ++k) {
      // One non-finite band drops the whole frame of this chunk. That lets all bands share a
      // single weight sum per frame and keeps NaN out of the accumulator.
      bool valid = true;
      for (auto b : cols) valid = valid && std::isfinite(s(k, b));
      if (!valid) continue;  // weight 0: this chunk adds nothing at this frame
      const float wt = static_cast<float>(wf[static_cast<std::size_t>(k)]);
      const std::int64_t j = st0 + k;
      for (std::int64_t c = 0; c < C; ++c) acc[static_cast<std::size_t>(j * C + c)] += s(k, cols[static_cast<std::size_t>(c)]) * wt;
      wsum[static_cast<std::size_t>(j)] += wt;
    }
  }
  // Dividing by the weight actually gathered keeps the scale right when a chunk dropped out.
  // Values 2 and 4 with weights 0.75 and 0.25 give 2.5; without the second chunk, 1.5 / 0.75 gives
  // back 2.
  for (std::int64_t j = 0; j < T; ++j) {
    const float ws = wsum[static_cast<std::size_t>(j)];
    if (ws > 0.0f)
      for (std::int64_t c = 0; c < C; ++c) out(j, c) = acc[static_cast<std::size_t>(j * C + c)] / ws;
  }
  std::vector<std::int64_t> band_list;
  if (options.bands) band_list = *options.bands;
  else for (std::int64_t b = 0; b < n_bands(); ++b) band_list.push_back(b);
  const float fill = fill_value();
  // Runs after the blend so that the fill value replaces whatever the chunks produced for a band
  // that was not observed at this frame.
  for (std::int64_t t = 0; t < T; ++t) {
    if (const auto flags = _unobserved_flags(t, band_list)) {
      for (std::int64_t c = 0; c < C; ++c)
        if ((*flags)[static_cast<std::size_t>(c)]) out(t, c) = fill;
    }
  }
  return out;
}

namespace {

// Turns each coordinate pair into a row and column through the given resolver. A result outside
// the raster is marked invalid and not refused, so one stray point does not fail the whole query.
template <typename Resolve>
ResolvedPoints resolve_points(const core::NdArray<double>& coordinates, std::int64_t H, std::int64_t W,
                              Resolve&& resolve) {
  check_coordinates(coordinates);
  ResolvedPoints p;
  const std::int64_t N = coordinates.shape(0);
  for (std::int64_t i = 0; i < N; ++i) {
    const auto [r, c] = resolve(coordinates(i, 0), coordinates(i, 1));
    p.rows.push_back(r);
    p.cols.push_back(c);
    p.valid.push_back(r >= 0 && r < H && c >= 0 && c < W);
  }
  return p;
}

// Groups the valid points by the first chunk (manifest order) holding them.
std::vector<ChunkGroup> group_points(const format::Manifest& manifest, const ResolvedPoints& p,
                                     std::optional<std::int64_t> frame) {
  std::vector<ChunkGroup> groups;
  // Maps a chunk id to its place in groups. Points 0, 1 and 2 in chunks A, B and A give A: [0, 2]
  // and B: [1], so A is read once for both of its points.
  std::map<std::vector<std::int64_t>, std::size_t> by_id;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    if (!p.valid[i]) continue;
    format::AxisMap<std::int64_t> at;
    // Without a frame the lookup spans all times and the first hit is used. That suits callers
    // whose chunks each cover the whole time axis.
    if (frame) at.set("time", *frame);
    at.set("y", p.rows[i]);
    at.set("x", p.cols[i]);
    const auto hits = manifest.chunks_for_point(at);
    // A point inside the raster that no chunk holds is left out of the groups, and its row keeps
    // the NaN it began with.
    if (hits.empty()) continue;
    const auto* e = hits.front();
    auto [it, fresh] = by_id.emplace(e->id, groups.size());
    // emplace leaves an existing id alone and returns its index, so a new group is appended only
    // for the first point of a chunk.
    if (fresh) groups.push_back({e, {}});
    groups[it->second].points.push_back(static_cast<std::int64_t>(i));
  }
  return groups;
}

}  // namespace

// Answers all frames for each point from a single chunk, without any temporal blending. It
// therefore depends on chunks that cover the full time axis, which the frame check after each read
// enforces.
core::NdArray<float> QORVDataset::_query_full_series_points(const core::NdArray<double>& coordinates,
                                                            const std::vector<std::int64_t>& bands) {
  check_coordinates(coordinates);
  const std::int64_t N = coordinates.shape(0), T = n_timestamps();
  const auto B = static_cast<std::int64_t>(bands.size());
  core::NdArray<float> result({N, T, B}, kNaN);
  // The pair is passed in the second argument, where series() passes latlng, and the row/column
  // argument stays empty.
  const auto pts = resolve_points(coordinates, height(), width(), [&](double x, double y) {
    return _resolve_point(std::nullopt, std::vector<double>{x, y});
  });
  const std::int64_t ov = halo();
  for (const auto& g : group_points(manifest_, pts, std::nullopt)) {
    // Start of the chunk's stored area; subtracting it turns dataset rows and columns into the
    // reader's own.
    const std::int64_t sy0 = std::max<std::int64_t>(0, lower_bound_of(*g.entry, "y") - ov);
    const std::int64_t sx0 = std::max<std::int64_t>(0, lower_bound_of(*g.entry, "x") - ov);
    std::vector<std::int64_t> rows, cols;
    for (auto i : g.points) {
      rows.push_back(pts.rows[static_cast<std::size_t>(i)] - sy0);
      cols.push_back(pts.cols[static_cast<std::size_t>(i)] - sx0);
    }
    core::NdArray<float> values;
    {
      ReaderLease lease = _acquire_chunk_reader(*g.entry);
      values = lease->reconstruct_point_series(rows, cols);
    }
    if (values.shape(1) != T) {
      throw core::ValueError(fmt::format("chunk series holds {} frames for {}", values.shape(1), T));
    }
    scatter(result, values, g.points, 0, bands);
  }
  const float fill = fill_value();
  // Here the result holds every frame, so the slice and the dataset frame are the same number.
  for (std::int64_t f = 0; f < T; ++f) fill_time_slice(*this, result, f, f, bands, fill);
  return result;
}

// Reads all requested times of a group in one reader call. The chunk is chosen by the first frame
// alone, so the frames must all lie in the same temporal chunk; _query_selected_point_times comes
// here only after testing for a single one.
core::NdArray<float> QORVDataset::_query_selected_observed_points_times(const core::NdArray<double>& coordinates,
                                                                        const std::vector<TimeValue>& times,
                                                                        const std::vector<std::int64_t>& bands) {
  check_coordinates(coordinates);
  const std::int64_t N = coordinates.shape(0);
  const auto K = static_cast<std::int64_t>(times.size()), B = static_cast<std::int64_t>(bands.size());
  core::NdArray<float> result({N, K, B}, kNaN);
  std::vector<std::int64_t> frames;
  for (const auto& t : times) frames.push_back(_resolve_observed_time(t));
  const auto pts = resolve_points(coordinates, height(), width(), [&](double x, double y) {
    return _resolve_point(std::nullopt, std::vector<double>{x, y});
  });
  // Returns before frames.front(), which needs at least one entry. The coordinates have been
  // checked and resolved by now, so bad input is still reported for an empty time list.
  if (K == 0) return result;
  const std::int64_t ov = halo(), tov = t_halo();
  for (const auto& g : group_points(manifest_, pts, frames.front())) {
    const std::int64_t sy0 = std::max<std::int64_t>(0, lower_bound_of(*g.entry, "y") - ov);
    const std::int64_t sx0 = std::max<std::int64_t>(0, lower_bound_of(*g.entry, "x") - ov);
    const std::int64_t st0 = std::max<std::int64_t>(0, lower_bound_of(*g.entry, "time") - tov);
    std::vector<std::int64_t> rows, cols, local;
    for (auto i : g.points) {
      rows.push_back(pts.rows[static_cast<std::size_t>(i)] - sy0);
      cols.push_back(pts.cols[static_cast<std::size_t>(i)] - sx0);
    }
    // Frames become relative to the chunk's stored start: frame 12 with a core from 10 and a halo
    // of 2 is local frame 4.
    for (auto f : frames) local.push_back(f - st0);
    core::NdArray<float> values;
    {
      ReaderLease lease = _acquire_chunk_reader(*g.entry);
      values = lease->reconstruct_points_times(rows, cols, local);
    }
    scatter(result, values, g.points, 0, bands);
  }
  const float fill = fill_value();
  // Slice k of the result belongs to frames[k], so the unobserved flags are asked for by dataset
  // frame and written by slice.
  for (std::int64_t k = 0; k < K; ++k) fill_time_slice(*this, result, k, frames[static_cast<std::size_t>(k)], bands, fill);
  return result;
}

core::NdArray<float> QORVDataset::_query_selected_point_times(const core::NdArray<double>& coordinates,
                                                              const std::vector<TimeValue>& times,
                                                              const std::vector<std::int64_t>& bands,
                                                              bool interpolate) {
  // With one temporal chunk, all observed times can share a reader call per group. Interpolated
  // times take the loop below, which handles one time after another.
  if (!interpolate && _has_single_temporal_chunk()) {
    return _query_selected_observed_points_times(coordinates, times, bands);
  }
  check_coordinates(coordinates);
  const std::int64_t N = coordinates.shape(0);
  const auto K = static_cast<std::int64_t>(times.size()), B = static_cast<std::int64_t>(bands.size());
  core::NdArray<float> result({N, K, B}, kNaN);
  const auto pts = resolve_points(coordinates, height(), width(), [&](double x, double y) {
    return _resolve_point(std::nullopt, std::vector<double>{x, y});
  });
  const std::int64_t ov = halo(), tov = t_halo();
  // The points are grouped anew for each time, because another time may fall into another temporal
  // chunk.
  for (std::int64_t k = 0; k < K; ++k) {
    const TimeValue& t = times[static_cast<std::size_t>(k)];
    double g = 0.0;
    std::int64_t frame = 0;
    if (interpolate) {
      // The normalised time serves twice: its frame index picks the chunk, and the value itself is
      // later converted to that chunk's own scale for the reader.
      g = _resolve_time_to_norm(t);
      frame = _tnorm_to_frame_index(g);
    } else {
      frame = _resolve_observed_time(t);
    }
    for (const auto& grp : group_points(manifest_, pts, frame)) {
      const std::int64_t y0 = std::max<std::int64_t>(0, lower_bound_of(*grp.entry, "y") - ov);
      const std::int64_t x0 = std::max<std::int64_t>(0, lower_bound_of(*grp.entry, "x") - ov);
      const std::int64_t t0 = std::max<std::int64_t>(0, lower_bound_of(*grp.entry, "time") - tov);
      std::vector<std::int64_t> rows, cols;
      for (auto i : grp.points) {
        rows.push_back(pts.rows[static_cast<std::size_t>(i)] - y0);
        cols.push_back(pts.cols[static_cast<std::size_t>(i)] - x0);
      }
      core::NdArray<float> values;
      {
        ReaderLease lease = _acquire_chunk_reader(*grp.entry);
        // Just one of the two time fields is set: a normalised time for interpolation, or a local
        // frame index for an observed time.
        reader::PointsRequest req;
        if (interpolate) req.t_norm = _global_norm_to_chunk_norm(g, *lease);
        else req.t_idx = frame - t0;
        values = lease->reconstruct_points(rows, cols, req);
      }
      // The reader returns [point, band]. A time axis of length 1 gives it the layout scatter()
      // expects, and k as the offset puts it into the right slice.
      scatter(result, values.reshape({values.shape(0), 1, values.shape(1)}), grp.points, k, bands);
    }
  }
  // Unobserved flags belong to a dataset frame, and an interpolated time need not match one, so
  // those results are returned without this fill.
  if (!interpolate) {
    const float fill = fill_value();
    for (std::int64_t k = 0; k < K; ++k) {
      fill_time_slice(*this, result, k, _resolve_observed_time(times[static_cast<std::size_t>(k)]), bands, fill);
    }
  }
  return result;
}

}  // namespace qorv::dataset
