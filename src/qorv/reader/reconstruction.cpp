// The reader's reconstruction paths: windows and frames, pixel series, point
// sets at one time, at listed frames and over all frames. Every path
// evaluates the model, de-normalises, adds the stored residuals and then sets
// masked cells to NaN, so a masked cell is NaN whatever its residual.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/frame_time.hpp"
#include "qorv/reader/decoded_values.hpp"
#include "qorv/reader/network_coords.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::reader {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Shape4 {
  std::int64_t T, H, W, C;
};

// Reads the stored shape as frames, rows, columns and bands, in that order. The residual volume,
// the range checks and the output sizes all rely on this order. A value that is not an array of
// four entries is refused here, before anything is sized from it.
Shape4 chunk_shape(const core::Json& meta) {
  const core::Json& s = core::require(meta, "shape");
  if (!s.is_array() || s.size() != 4) {
    throw core::ValueError(fmt::format("expected 4 values in dataset_meta shape, got {}", s.is_array() ? s.size() : 0));
  }
  return {core::to_int(s[0]), core::to_int(s[1]), core::to_int(s[2]), core::to_int(s[3])};
}

// A missing or null block_size means one model output cell per pixel, reported as {1, 1}. Entries
// after the second are ignored. Both values serve as divisors later, so anything below 1 is
// refused here.
std::pair<std::int64_t, std::int64_t> block_size(const core::Json& config) {
  const core::Json* bs = core::find(config, "block_size");
  if (!bs || bs->is_null()) return {1, 1};
  if (!bs->is_array() || bs->size() < 2) throw core::ValueError("block_size must hold two entries");
  const std::int64_t bh = core::to_int((*bs)[0]);
  const std::int64_t bw = core::to_int((*bs)[1]);
  if (bh < 1 || bw < 1) throw core::ValueError("block_size entries must be at least 1");
  return {bh, bw};
}

// A configuration with a missing or null n_bands counts as a single-band model.
std::int64_t n_bands_of(const core::Json& config) {
  const core::Json* nb = core::find(config, "n_bands");
  return nb && !nb->is_null() ? core::to_int(*nb) : 1;
}

// The model's band count must be the chunk's: residual frames, masks and
// value ranges are all sized by the chunk.
std::int64_t checked_bands(const core::Json& config, const Shape4& s) {
  const std::int64_t n = n_bands_of(config);
  if (n != s.C) throw core::ValueError(fmt::format("model predicts {} bands but the chunk holds {}", n, s.C));
  return n;
}

// `failure`: why the load could not rebuild them, which the refusal names.
std::vector<double> t_norms_of(const core::Json& meta, const std::string& failure) {
  std::vector<double> out;
  const core::Json* t_norms = core::find(meta, "t_norms");
  if (t_norms == nullptr) {
    // Built at load from meta.json time.values and the time window.
    throw core::KeyError(fmt::format("dataset_meta: missing key 't_norms' (the frames' normalised times, from meta.json "
                                     "time.values){}",
                                     failure.empty() ? "" : ": they could not be rebuilt: " + failure));
  }
  // The list may be shorter than the chunk's frame count; frame_time supplies a time for the
  // frames beyond its end.
  for (const auto& v : *t_norms) out.push_back(core::to_float(v));
  return out;
}

// The time the network is evaluated at for local frame `t` of `n_frames`.
// A frame past the stored times (a container with fewer time values than
// frames, or none) has no date to be normalised: it takes its even share of
// the chunk's span, as frames do between the chunk's first and last.
double frame_time(const std::vector<double>& tn, std::int64_t t, std::int64_t n_frames) {
  if (t >= 0 && t < static_cast<std::int64_t>(tn.size())) return tn[static_cast<std::size_t>(t)];
  if (t < 0 || t >= n_frames) throw core::IndexError(fmt::format("t_idx {} out of range for {} frames", t, n_frames));
  return even_frame_time(t, n_frames);
}

// Points must be checked before they are split into cell and slot: integer division truncates
// towards zero, so with blocks of 4 row -1 would fall in cell 0, a real cell, and leave a negative
// remainder as its slot.
void check_points(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols, const Shape4& s) {
  for (auto r : rows) {
    if (r < 0 || r >= s.H) throw core::ValueError(fmt::format("point coordinates out of bounds ({}x{})", s.H, s.W));
  }
  for (auto c : cols) {
    if (c < 0 || c >= s.W) throw core::ValueError(fmt::format("point coordinates out of bounds ({}x{})", s.H, s.W));
  }
}

core::NdArray<std::int64_t> as_array(const std::vector<std::int64_t>& v) {
  return core::NdArray<std::int64_t>::from_vector({static_cast<std::int64_t>(v.size())}, v);
}

// Network input rows: each spatial row repeated for every time, the time
// appended as the last column (row i * times + k).
core::NdArray<float> with_times(const core::NdArray<float>& spatial, std::span<const double> times) {
  // With 2 spatial rows and 3 times the result has 6 rows, and spatial row 1 at time 2 lands in
  // row 1 * 3 + 2 = 5. reconstruct_points_at reads the model output back by this same formula, so
  // the order must change in both places or in neither.
  const std::int64_t n = spatial.shape(0), s = spatial.shape(1);
  const auto k_count = static_cast<std::int64_t>(times.size());
  core::NdArray<float> out({n * k_count, s + 1});
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = 0; k < k_count; ++k) {
      float* row = &out(i * k_count + k, 0);
      std::copy_n(&spatial(i, 0), s, row);
      row[s] = static_cast<float>(times[static_cast<std::size_t>(k)]);
    }
  }
  return out;
}

}  // namespace

void QORVReader::require_model() const {
  if (!has_model()) throw core::RuntimeError("Model not loaded.");
}

// Queries leave the device to the decoder, which records it under its own
// lock; the reader's copy changes only while loading or resetting.
std::string QORVReader::device() const {
  // A decoder that has not yet recorded a device returns an empty string; the reader's own copy
  // answers then, as it does when a network is loaded instead.
  if (native_model_) {
    std::string last = native_model_->last_device();
    if (!last.empty()) return last;
  }
  return device_;
}

std::optional<std::string> QORVReader::device_fallback_reason() const {
  return native_model_ ? native_model_->fallback_reason() : std::nullopt;
}

// This has to run while the native model still exists, because device() asks that model first.
// Without a native model device_ stays as it is.
void QORVReader::settle_device() {
  if (native_model_) device_ = device();
}

// The network takes the coordinates of every normalisation mode; the native
// engine those of mode 3 only.
void QORVReader::check_norm_mode() const {
  if (backend_ == "tcnn") return;
  if (format::norm_mode_in(*dataset_meta_) == format::kPixelMode) return;
  throw core::NotImplementedError("mode='" + mode_ + "' supports norm_mode=3 only");
}

// Returns the time to evaluate the model at and the frame whose residuals and mask go with it.
// When both arguments are given, t_norm wins and t_idx is ignored.
std::pair<double, std::int64_t> QORVReader::resolve_time(const std::optional<std::int64_t>& t_idx,
                                                         const std::optional<double>& t_norm) const {
  const auto tn = t_norms_of(*dataset_meta_, t_norms_failure_);
  if (t_norm) {
    std::int64_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < tn.size(); ++k) {
      const double d = std::fabs(tn[k] - *t_norm);
      // The strict comparison keeps the earlier frame on a tie. With stored times 0, 0.5 and 1, a
      // request for 0.75 is 0.25 away from both frames 1 and 2 and takes frame 1.
      if (d < best_d) {
        best_d = d;
        best = static_cast<std::int64_t>(k);
      }
    }
    // The requested time is returned unrounded: the model is evaluated between frames, while
    // corrections and mask come from the nearest one.
    return {*t_norm, best};
  }
  if (!t_idx) throw core::ValueError("provide t_idx or t_norm");
  return {frame_time(tn, *t_idx, chunk_shape(*dataset_meta_).T), *t_idx};
}

// Accepts two layouts of data_range: a list of [low, high] pairs, one per band or one shared, or a
// single flat low and high. The array must keep bands on its last axis, since the band of an
// element is worked out from its flat position. The array passed in is overwritten, so a second
// call would scale it twice.
core::NdArray<float>& QORVReader::_denorm(core::NdArray<float>& arr, const core::Json& meta) const {
  const core::Json& dr = core::require(meta, "data_range");
  if (!dr.is_array() || dr.empty()) throw core::IndexError("data_range is empty");
  const std::int64_t C = arr.ndim() ? arr.shape().back() : 1;
  const std::int64_t n = arr.size();
  float* p = arr.data();
  if (dr[0].is_array()) {
    std::vector<float> lo, hi;
    for (const auto& pair : dr) {
      lo.push_back(static_cast<float>(core::to_float(pair.at(0))));
      hi.push_back(static_cast<float>(core::to_float(pair.at(1))));
    }
    const auto m = static_cast<std::int64_t>(lo.size());
    // A single pair serves every band. Any other count has to equal the size of the last axis, or
    // the band index below would run past the ranges or pair bands with the wrong one.
    if (m != 1 && m != C) {
      throw core::ValueError(fmt::format("data_range holds {} band ranges for {} bands", m, C));
    }
    std::vector<float> span(lo.size());
    for (std::size_t i = 0; i < lo.size(); ++i) span[i] = hi[i] - lo[i];
    for (std::int64_t i = 0; i < n; ++i) {
      // Bands vary fastest in memory, so with C = 3 flat element 7 belongs to band 7 % 3 = 1,
      // counted from 0.
      const auto c = static_cast<std::size_t>(m == 1 ? 0 : i % C);
      p[i] = denormalised(p[i], span[c], lo[c]);
    }
  } else {
    const double lo = core::to_float(dr[0]);
    const double hi = core::to_float(dr.at(1));
    // The difference is taken in double and narrowed once, whereas the per-band branch subtracts
    // values already narrowed to float. Merging the two branches could therefore change the last
    // bits of the results.
    const auto span = static_cast<float>(hi - lo);
    const auto lo32 = static_cast<float>(lo);
    for (std::int64_t i = 0; i < n; ++i) p[i] = denormalised(p[i], span, lo32);
  }
  // The log step is undone after the linear scaling, so the stored range is in log units whenever
  // the flag is set. Swapping the two steps would give different values.
  if (format::log_flag_of(meta)) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = log_restored(p[i]);
  }
  return arr;
}

// Runs whichever model is loaded over the coordinates in slices of at most chunk_size rows and
// gathers the outputs in input order. Each row yields bands * block height * block width values.
// With no coordinates the model is not called and the result has shape (0, n_out).
core::NdArray<float> QORVReader::_forward_point_coords(const core::NdArray<float>& coords, std::int64_t chunk_size) {
  if (chunk_size < 1) throw core::ValueError("chunk_size must be at least 1");
  const std::int64_t N = coords.ndim() ? coords.shape(0) : 0;
  const auto [bh, bw] = block_size(*model_config_);
  const std::int64_t n_out = n_bands_of(*model_config_) * bh * bw;
  core::NdArray<float> out({N, n_out});
  for (std::int64_t i = 0; i < N; i += chunk_size) {
    // reconstruct_pixel_series passes the largest int64 as chunk_size to get a single batch. The
    // sum does not overflow then, because i is 0 on the only pass and the loop ends after it.
    const std::int64_t j = std::min(i + chunk_size, N);
    const core::NdArray<float> batch = coords.slice(i, j);
    const core::NdArray<float> res = native_model_ ? native_model_->forward(batch) : network_->forward(batch);
    // The size is checked before the copy, as a larger result would write beyond this batch's part
    // of the output and a smaller one would leave a gap.
    if (res.size() != (j - i) * n_out) {
      throw core::ValueError(fmt::format("model returned {} values for {} coordinates of {} outputs", res.size(), j - i, n_out));
    }
    std::copy(res.begin(), res.end(), out.data() + i * n_out);
  }
  return out;
}

// Model outputs of a grid of cells: `width` x `rows` cells starting at
// (col0, row0) of a grid of div_w x div_h cells, at time t_val.
core::NdArray<float> QORVReader::evaluate_window(std::int64_t row0, std::int64_t col0, std::int64_t div_h,
                                                 std::int64_t div_w, std::int64_t rows, std::int64_t width,
                                                 double t_val, std::int64_t chunk_size) {
  // The native decoder builds the coordinates itself from the window description, so chunk_size
  // has no effect on this path. It takes column before row and width before the cell count, the
  // reverse of this method's own parameter order.
  if (native_model_) {
    auto out = native_model_->forward_window(col0, row0, static_cast<double>(div_w), static_cast<double>(div_h), width,
                                             rows * width, t_val);
    return out;
  }
  // The cells are listed row by row, the order in which reconstruct_window_impl reads the output
  // back. For a width of 5, cell (2, 3) of the window is entry 13.
  std::vector<std::int64_t> cell_rows(static_cast<std::size_t>(rows * width)), cell_cols(cell_rows.size());
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < width; ++j) {
      cell_rows[static_cast<std::size_t>(i * width + j)] = row0 + i;
      cell_cols[static_cast<std::size_t>(i * width + j)] = col0 + j;
    }
  }
  const double times[1] = {t_val};
  return _forward_point_coords(
      with_times(network_spatial_coords(*dataset_meta_, cell_rows, cell_cols, div_h, div_w), times), chunk_size);
}

core::NdArray<float> QORVReader::reconstruct_window(const WindowRequest& q) { return reconstruct_window_impl(q, nullptr); }

// Does the work behind every window and frame read. `stored` may hold the corrections of the frame
// being read; with null they are looked up through get_residual. The pointer is only borrowed for
// the call, so the caller must keep the frame alive until it returns.
core::NdArray<float> QORVReader::reconstruct_window_impl(const WindowRequest& q, const SparseFrame* stored) {
  require_model();
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_norm_mode();
  if (q.row_off < 0 || q.col_off < 0 || q.height <= 0 || q.width <= 0 || q.row_off + q.height > s.H ||
      q.col_off + q.width > s.W) {
    throw core::ValueError(fmt::format("window out of bounds ({}x{})", s.H, s.W));
  }
  // f is the frame for corrections and mask, t_val the time for the model; they describe different
  // moments when t_norm falls between frames.
  const auto [t_val, f] = resolve_time(q.t_idx, q.t_norm);
  const std::int64_t C = checked_bands(*model_config_, s);
  if (q.band_idx != -1 && (q.band_idx < 1 || q.band_idx > C)) {
    throw core::ValueError(fmt::format("band_idx must be -1 or between 1 and {}, got {}", C, q.band_idx));
  }
  // Only the network path slices its coordinates by chunk_size, so a value below 1 is accepted
  // with the native decoder, which does not use it here.
  if (backend_ == "tcnn" && q.chunk_size < 1) throw core::ValueError("chunk_size must be at least 1");
  const auto [bh, bw] = block_size(*model_config_);

  // Every band is reconstructed even when one is requested, since the value ranges and corrections
  // below are indexed by band. The selection happens at the very end.
  core::NdArray<float> window({q.height, q.width, C});
  if (bh == 1 && bw == 1) {
    auto raw = evaluate_window(q.row_off, q.col_off, s.H, s.W, q.height, q.width, t_val, q.chunk_size);
    if (raw.size() != window.size()) throw core::ValueError("model output does not match the window");
    std::copy(raw.begin(), raw.end(), window.data());
  } else {
    // The block grid is rounded up so that a partly filled last block still has a cell: 10 rows in
    // blocks of 4 give (10 + 3) / 4 = 3 cells.
    const std::int64_t Hb = (s.H + bh - 1) / bh, Wb = (s.W + bw - 1) / bw;
    // The block range is half open and covers the window completely. With blocks of 4, row_off 5
    // and height 6, br0 is 5 / 4 = 1 and br1 is (5 + 6 + 3) / 4 = 3, so blocks 1 and 2 are
    // evaluated, which span rows 4 to 11.
    const std::int64_t br0 = q.row_off / bh, br1 = (q.row_off + q.height + bh - 1) / bh;
    const std::int64_t bc0 = q.col_off / bw, bc1 = (q.col_off + q.width + bw - 1) / bw;
    const std::int64_t nbr = br1 - br0, nbc = bc1 - bc0;
    auto raw = evaluate_window(br0, bc0, Hb, Wb, nbr, nbc, t_val, q.chunk_size);
    if (raw.size() != nbr * nbc * bh * bw * C) throw core::ValueError("model output does not match the window blocks");
    // Distance from the first evaluated block's corner to the window's corner; in the example
    // above, 5 - 1 * 4 = 1 row.
    const std::int64_t r_in = q.row_off - br0 * bh, c_in = q.col_off - bc0 * bw;
    for (std::int64_t i = 0; i < q.height; ++i) {
      const std::int64_t pr = r_in + i;  // row in the block mosaic
      for (std::int64_t j = 0; j < q.width; ++j) {
        const std::int64_t pc = c_in + j;
        // `cell` picks the block within the evaluated ones and `slot` the pixel inside it, both
        // row by row. With 4x4 blocks, mosaic position (6, 3) is in block row 1 and block column
        // 0, so cell is nbc, and slot is 2 * 4 + 3 = 11. The pixel's bands lie next to each other
        // at that slot, hence the factor C.
        const std::int64_t cell = (pr / bh) * nbc + pc / bw;
        const std::int64_t slot = (pr % bh) * bw + pc % bw;
        const float* src = raw.data() + (cell * bh * bw + slot) * C;
        std::copy(src, src + C, &window(i, j, 0));
      }
    }
  }
  // Scaling comes before the corrections because those are added to physical values; adding them
  // first would scale them as well.
  _denorm(window, *dataset_meta_);
  if (q.add_residuals && has_residuals_) {
    // `stored`: the frame's corrections, already decoded by a batch read.
    auto r = stored && residual_.backend ? std::optional(residual_.backend->densify(*stored)) : get_residual(f);
    if (r) {
      // The corrections cover the whole frame while the window starts at its own corner, so the
      // offsets are added on this side only. Bands the correction frame does not hold are left as
      // predicted.
      for (std::int64_t i = 0; i < q.height; ++i)
        for (std::int64_t j = 0; j < q.width; ++j)
          for (std::int64_t c = 0; c < C && c < r->shape(2); ++c) {
            float& v = window(i, j, c);
            v = corrected(v, (*r)(q.row_off + i, q.col_off + j, c));
          }
    }
  }
  if (q.apply_mask && mask_.loaded()) {
    // An empty frame mask leaves the window as it is. A masked pixel is blanked in all of its
    // bands, since the mask has no band axis.
    if (FrameMask m = get_mask(f)) {
      for (std::int64_t i = 0; i < q.height; ++i)
        for (std::int64_t j = 0; j < q.width; ++j)
          if ((*m)(q.row_off + i, q.col_off + j)) std::fill_n(&window(i, j, 0), C, kNaN);
    }
  }
  if (q.band_idx == -1) return window;
  core::NdArray<float> plane({q.height, q.width});
  // band_idx counts from 1, hence the - 1. With C = 3 and band_idx 2, pixel 4 is read from element
  // 4 * 3 + 2 - 1 = 13.
  for (std::int64_t k = 0; k < q.height * q.width; ++k) plane[k] = window[k * C + q.band_idx - 1];
  return plane;
}

core::NdArray<float> QORVReader::reconstruct_single_frame(std::int64_t t_idx, const FrameRequest& q) {
  require_model();
  const Shape4 s = chunk_shape(*dataset_meta_);
  return reconstruct_window({.t_idx = t_idx, .row_off = 0, .col_off = 0, .height = s.H, .width = s.W,
                             .band_idx = q.band_idx, .chunk_size = q.chunk_size, .apply_mask = q.apply_mask,
                             .add_residuals = q.add_residuals});
}

core::NdArray<float> QORVReader::reconstruct_frames(const std::vector<std::int64_t>& t_indices, const FrameRequest& q) {
  require_model();
  const Shape4 s = chunk_shape(*dataset_meta_);
  std::vector<std::int64_t> frames = t_indices;
  if (frames.empty()) {
    frames.resize(static_cast<std::size_t>(s.T));
    for (std::int64_t t = 0; t < s.T; ++t) frames[static_cast<std::size_t>(t)] = t;
  }
  for (const std::int64_t f : frames) resolve_time(f, std::nullopt);  // the single-frame errors, up front
  const auto n = static_cast<std::int64_t>(frames.size());
  // Every element is written below (each frame's whole plane), so the
  // storage is not zeroed first: its pages are first touched by the tasks
  // that fill them, in parallel, not all by this thread up front.
  const core::Shape shape = q.band_idx == -1 ? core::Shape{n, s.H, s.W, s.C} : core::Shape{n, s.H, s.W};
  core::NdArray<float> out(
      shape, std::shared_ptr<float[]>(new float[static_cast<std::size_t>(std::max<std::int64_t>(core::shape_size(shape), 1))]));
  // Number of values per frame, and so the distance between the places where two neighbouring
  // frames are written.
  const std::int64_t plane = q.band_idx == -1 ? s.H * s.W * s.C : s.H * s.W;
  // Frames are read a batch at a time, each frame by one task that decodes
  // its corrections and evaluates it: one wait per batch, and memory bounded
  // by the batch (a frame alone is often too small to keep every thread
  // busy). A model that only one thread may run still gets the corrections
  // of its batch decoded in parallel first. Each frame's values are its
  // single-frame read's, whatever the thread count.
  const bool batched = q.add_residuals && has_residuals_ && residual_.backend != nullptr;
  const int threads = engine::thread_count();
  // Only the native decoder is called from several threads at once; a network is run by one task
  // at a time.
  const int eval_threads = native_model_ ? threads : 1;
  // Four frames per thread but at least 8: one thread gives batches of 8, sixteen give batches of
  // 64. A larger factor raises the number of decoded correction frames held at once on the
  // single-evaluator path.
  const std::int64_t batch = std::max<std::int64_t>(8, 4 * threads);
  for (std::int64_t b0 = 0; b0 < n; b0 += batch) {
    const std::int64_t b1 = std::min(n, b0 + batch);
    std::vector<SparseFramePtr> stored;
    // Corrections are decoded either here for the whole batch or inside each task, never twice.
    // `stored` stays empty when the tasks are to decode their own, and that emptiness is what they
    // test.
    if (batched && eval_threads == 1) {
      stored = residual_.backend->decode_frames(std::vector<std::int64_t>(frames.begin() + b0, frames.begin() + b1),
                                                threads);
    }
    core::parallel_for(b1 - b0, eval_threads, [&](std::int64_t i, int) {
      const std::int64_t k = b0 + i;
      const std::int64_t t = frames[static_cast<std::size_t>(k)];
      // Holds the decoded frame for the length of the task, because reconstruct_window_impl gets
      // only a raw pointer to it. It stays null when corrections are not read through the backend,
      // and that call then falls back to get_residual.
      SparseFramePtr own;
      if (batched) {
        own = stored.empty() ? residual_.backend->decode_frame_outliers_uncached(t) : stored[static_cast<std::size_t>(i)];
      }
      const auto frame = reconstruct_window_impl(
          {.t_idx = t, .row_off = 0, .col_off = 0, .height = s.H, .width = s.W, .band_idx = q.band_idx,
           .chunk_size = q.chunk_size, .apply_mask = q.apply_mask, .add_residuals = q.add_residuals},
          own.get());
      // Each task writes only the plane of its own position k, so no lock is needed and a frame
      // listed twice is simply written to two places. The order follows the request, not the order
      // in which tasks finish.
      std::copy(frame.begin(), frame.end(), out.data() + k * plane);
    });
  }
  return out;
}

// Without metadata the series is asked for with a length of one frame; otherwise the length is the
// chunk's frame count.
core::NdArray<bool> QORVReader::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  std::int64_t frames = 1;
  if (dataset_meta_ && !dataset_meta_->empty()) frames = core::to_int(core::require(*dataset_meta_, "shape").at(0));
  return mask_.get_pixel_mask_series(row, col, frames);
}

core::NdArray<bool> QORVReader::get_point_mask_series(const core::NdArray<std::int64_t>& rows,
                                                      const core::NdArray<std::int64_t>& cols) {
  if (rows.shape() != cols.shape()) throw core::ValueError("rows and cols must have the same shape");
  std::int64_t frames = 1;
  if (dataset_meta_ && !dataset_meta_->empty()) frames = core::to_int(core::require(*dataset_meta_, "shape").at(0));
  return mask_.get_point_mask_series(rows, cols, frames);
}

core::NdArray<float> QORVReader::reconstruct_pixel_series(std::int64_t row, std::int64_t col, const SeriesRequest& q) {
  require_model();
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_norm_mode();
  check_points({row}, {col}, s);
  // One query row per frame; the native engine takes them all at once.
  const auto series = reconstruct_point_series({row}, {col},
                                               {.chunk_size = native_model_ ? std::numeric_limits<std::int64_t>::max()
                                                                            : q.chunk_size,
                                                .apply_mask = q.apply_mask,
                                                .add_residuals = q.add_residuals});
  // The series of one point has shape (1, T, C); dropping the leading axis gives the promised (T,
  // C).
  return series.reshape({series.shape(1), series.shape(2)});
}

core::NdArray<float> QORVReader::reconstruct_points(const std::vector<std::int64_t>& rows,
                                                    const std::vector<std::int64_t>& cols, const PointsRequest& q) {
  require_model();
  if (rows.size() != cols.size()) throw core::ValueError("rows and cols must have the same shape");
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_points(rows, cols, s);
  const auto [t_val, f] = resolve_time(q.t_idx, q.t_norm);
  // A single frame and a single time make the result (N, 1, C), whose middle axis is removed
  // below.
  const auto res = reconstruct_points_at(rows, cols, {f}, {t_val}, q.chunk_size, q.apply_mask, q.add_residuals);
  return res.reshape({res.shape(0), res.shape(2)});
}

core::NdArray<float> QORVReader::reconstruct_pixel_at_times(std::int64_t row, std::int64_t col,
                                                            const std::vector<double>& t_norms,
                                                            const PointSeriesRequest& q) {
  require_model();
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_points({row}, {col}, s);
  // No times give an empty result that still carries the band count, so the last axis has its
  // usual size.
  if (t_norms.empty()) return core::NdArray<float>({0, checked_bands(*model_config_, s)});
  std::vector<std::int64_t> frames;
  frames.reserve(t_norms.size());
  // Several times may share a nearest frame. Each still gets its own model evaluation at its exact
  // time and takes that frame's corrections and mask.
  for (const double t : t_norms) frames.push_back(resolve_time(std::nullopt, t).second);
  const auto res = reconstruct_points_at({row}, {col}, frames, t_norms, q.chunk_size, q.apply_mask, q.add_residuals);
  return res.reshape({res.shape(1), res.shape(2)});
}

core::NdArray<float> QORVReader::reconstruct_points_times(const std::vector<std::int64_t>& rows,
                                                          const std::vector<std::int64_t>& cols,
                                                          const std::vector<std::int64_t>& t_indices,
                                                          const PointSeriesRequest& q) {
  require_model();
  if (rows.size() != cols.size()) throw core::ValueError("rows and cols must have the same shape");
  if (t_indices.empty()) throw core::ValueError("t_indices must be a non-empty one-dimensional sequence");
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_points(rows, cols, s);
  // Indices are checked against the chunk's frame count, not against the number of stored times,
  // so frames without a stored time remain valid. Order and repeats are kept in the output.
  for (auto t : t_indices) {
    if (t < 0 || t >= s.T) throw core::ValueError(fmt::format("time indices out of bounds (0..{})", s.T - 1));
  }
  const auto tn = t_norms_of(*dataset_meta_, t_norms_failure_);
  std::vector<double> times;
  for (auto t : t_indices) times.push_back(frame_time(tn, t, s.T));
  return reconstruct_points_at(rows, cols, t_indices, times, q.chunk_size, q.apply_mask, q.add_residuals);
}

core::NdArray<float> QORVReader::reconstruct_point_series(const std::vector<std::int64_t>& rows,
                                                          const std::vector<std::int64_t>& cols,
                                                          const PointSeriesRequest& q) {
  require_model();
  if (rows.size() != cols.size()) throw core::ValueError("rows and cols must have the same shape");
  const Shape4 s = chunk_shape(*dataset_meta_);
  check_points(rows, cols, s);
  // Every frame at the time a window of it is decoded at, undated ones too.
  const auto tn = t_norms_of(*dataset_meta_, t_norms_failure_);
  // The frames are listed as 0 to T - 1 in order, which is the pattern reconstruct_points_at
  // recognises for its whole-series shortcuts.
  std::vector<std::int64_t> frames(static_cast<std::size_t>(s.T));
  std::vector<double> times(frames.size());
  for (std::int64_t t = 0; t < s.T; ++t) {
    frames[static_cast<std::size_t>(t)] = t;
    times[static_cast<std::size_t>(t)] = frame_time(tn, t, s.T);
  }
  return reconstruct_points_at(rows, cols, frames, times, q.chunk_size, q.apply_mask, q.add_residuals);
}

// (P, K, C): every point at every listed frame (model evaluated at times[k],
// residuals and mask of frames[k]).
core::NdArray<float> QORVReader::reconstruct_points_at(const std::vector<std::int64_t>& rows,
                                                       const std::vector<std::int64_t>& cols,
                                                       const std::vector<std::int64_t>& frames,
                                                       const std::vector<double>& times, std::int64_t chunk_size,
                                                       bool apply_mask, bool add_residuals) {
  // Callers have already checked that rows and cols match in length and lie inside the chunk, and
  // that frames and times are equally long. Nothing below checks this again, although the vectors
  // are indexed on that basis.
  const Shape4 s = chunk_shape(*dataset_meta_);
  const auto P = static_cast<std::int64_t>(rows.size());
  const auto K = static_cast<std::int64_t>(frames.size());
  const auto [bh, bw] = block_size(*model_config_);
  const std::int64_t C = checked_bands(*model_config_, s);
  const std::int64_t n_out = C * bh * bw;
  core::NdArray<float> result({P, K, C});
  if (P == 0) return result;
  // The grid is rounded up just as in reconstruct_window_impl. The two must stay the same, or a
  // point would be evaluated at other coordinates than the same pixel in a window.
  const std::int64_t Hc = (s.H + bh - 1) / bh, Wc = (s.W + bw - 1) / bw;
  std::vector<std::int64_t> cell_rows(rows.size()), cell_cols(cols.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cell_rows[i] = rows[i] / bh;
    cell_cols[i] = cols[i] / bw;
  }
  const auto raw = _forward_point_coords(
      with_times(network_spatial_coords(*dataset_meta_, cell_rows, cell_cols, Hc, Wc), times), chunk_size);
  for (std::int64_t i = 0; i < P; ++i) {
    // Finds the pixel inside its block's output. With 2x2 blocks and C = 3, point (5, 4) lies in
    // cell (2, 2) at slot 1 * 2 + 0 = 2, so its bands are values 6 to 8 of the cell's 12.
    const std::int64_t slot = (rows[static_cast<std::size_t>(i)] % bh) * bw + cols[static_cast<std::size_t>(i)] % bw;
    for (std::int64_t k = 0; k < K; ++k) {
      const float* src = raw.data() + (i * K + k) * n_out + slot * C;
      std::copy(src, src + C, &result(i, k, 0));
    }
  }
  _denorm(result, *dataset_meta_);

  // True only for the exact list 0, 1, ..., T - 1. A list of T frames in another order or with
  // repeats fails the test, because the series lookups below are indexed by position and would
  // then pair values with the wrong frames.
  const bool all_frames = K == s.T && [&] {
    for (std::int64_t k = 0; k < K; ++k)
      if (frames[static_cast<std::size_t>(k)] != k) return false;
    return true;
  }();
  if (add_residuals && has_residuals_) {
    // A residual volume held in memory is used in preference to the backend. It is indexed by
    // frame number, so it serves listed frames and whole series alike.
    if (residual_.residuals) {
      const auto& vol = *residual_.residuals;
      for (std::int64_t i = 0; i < P; ++i)
        for (std::int64_t k = 0; k < K; ++k)
          for (std::int64_t c = 0; c < C; ++c)
            result(i, k, c) = corrected(result(i, k, c), vol(frames[static_cast<std::size_t>(k)],
                                                             rows[static_cast<std::size_t>(i)],
                                                             cols[static_cast<std::size_t>(i)], c));
    } else if (residual_.backend) {
      auto& backend = *residual_.backend;
      // Picks the route with fewer backend calls: 3 points over 100 frames take 3 series reads,
      // while 200 points over 100 frames take 100 reads of one frame each.
      if (all_frames && P <= K) {
        // Whole series: the backend's per-pixel index answers each point.
        for (std::int64_t i = 0; i < P; ++i) {
          const auto ser = backend.get_pixel_series(rows[static_cast<std::size_t>(i)], cols[static_cast<std::size_t>(i)]);
          for (std::int64_t k = 0; k < K; ++k)
            for (std::int64_t c = 0; c < C; ++c) result(i, k, c) = corrected(result(i, k, c), ser(k, c));
        }
      } else {
        for (std::int64_t k = 0; k < K; ++k) {
          const auto pts = backend.get_points(frames[static_cast<std::size_t>(k)], rows, cols);
          for (std::int64_t i = 0; i < P; ++i)
            for (std::int64_t c = 0; c < C; ++c) result(i, k, c) = corrected(result(i, k, c), pts(i, c));
        }
      }
    }
  }
  if (apply_mask && mask_.loaded()) {
    const auto r = as_array(rows), c = as_array(cols);
    // A full series asks the mask once for all frames; otherwise each listed frame is looked up on
    // its own, repeats included.
    if (all_frames) {
      const auto ms = mask_.get_point_mask_series(r, c, s.T);
      const std::int64_t len = ms.shape(1);
      // A static mask has one frame: it applies to every frame of the series.
      if (len != 1 && len != K) {
        throw core::ValueError(fmt::format("mask series holds {} frames for {} frames", len, K));
      }
      for (std::int64_t i = 0; i < P; ++i)
        for (std::int64_t k = 0; k < K; ++k)
          if (ms(i, len == 1 ? 0 : k)) std::fill_n(&result(i, k, 0), C, kNaN);
    } else {
      for (std::int64_t k = 0; k < K; ++k) {
        const auto m = mask_.get_mask_points(frames[static_cast<std::size_t>(k)], r, c);
        for (std::int64_t i = 0; i < P; ++i)
          if (m[i]) std::fill_n(&result(i, k, 0), C, kNaN);
      }
    }
  }
  return result;
}

// Inverts the axis scale and offset of the transform, then subtracts 0.5 so that whole numbers
// fall on pixel centres. With a = 0.1 and c = 10, lon 10.25 gives 2.5 - 0.5 = 2, the centre of
// column 2. The result is neither rounded nor clamped, so a position outside the chunk gives
// indices outside it.
std::pair<double, double> QORVReader::_lonlat_to_rowcol(double lon, double lat) const {
  if (!dataset_meta_) throw core::RuntimeError("dataset_meta missing. Call load() first.");
  const core::Json* tr = core::find(*dataset_meta_, "transform");
  if (!tr) throw core::RuntimeError("GeoTransform missing in metadata.");
  if (!tr->is_array() || tr->size() < 6) throw core::IndexError("transform holds fewer than six values");
  const double c = core::to_float((*tr)[2]), a = core::to_float((*tr)[0]);
  const double f = core::to_float((*tr)[5]), e = core::to_float((*tr)[4]);
  // Division of doubles by zero does not throw in C++ but typically yields infinity or NaN, so a
  // zero pixel size is turned into an error here.
  if (a == 0.0 || e == 0.0) throw core::ValueError("float division by zero");
  return {(lat - f) / e - 0.5, (lon - c) / a - 0.5};
}

}  // namespace qorv::reader
