/*
 * Decodes sparse corrections stored as one compressed record per frame and serves them as sparse
 * frames, dense frames, single points or the time series of a pixel. Each path starts by cutting a
 * record into its parts and undoing the delta coding of its positions; values are then decoded and
 * scaled per frame or per band. Frame and point requests go through caches that drop the least
 * recently used entry, while pixel series use an index over all frames and partly decoded value
 * runs. One mutex guards caches, index pointer and counter and is released while data is
 * decompressed; a second one lets a single thread build the index.
 */
#include "qorv/reader/outlier_backend.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/decoded_values.hpp"
#include "qorv/reader/xz_codec.hpp"
#include "qorv/reader/zstd_frames.hpp"

namespace qorv::reader {

using core::floor_div;
using core::floor_mod;

namespace {

// Linear search over a cache list ordered from least to most recently used. The caller must hold
// mutex_, and the iterator is good only while the entry stays in the list.
template <typename List, typename Key>
auto lru_find(List& list, const Key& key) {
  return std::find_if(list.begin(), list.end(), [&](const auto& kv) { return kv.first == key; });
}

// A decoded outlier position that is not a cell of its frame.
core::IndexError outside_frame(std::optional<std::int64_t> t, std::int64_t p, std::int64_t cells) {
  // Builds the error without throwing it, so call sites read as a throw. The frame number is left
  // out when the caller does not know it.
  return core::IndexError(fmt::format("residual section: outlier position {}{} lies outside the frame's {} cells", p,
                                      t ? fmt::format(" of frame {}", *t) : std::string(), cells));
}

}  // namespace

ChunkedResidualBackend::ChunkedResidualBackend(core::Bytes chunked, std::vector<std::uint64_t> offsets, std::int64_t T,
                                               std::int64_t H, std::int64_t W, std::int64_t C,
                                               OutlierBackendOptions options)
    : bytes_(std::move(chunked)),
      offsets_(std::move(offsets)),
      T_(T),
      H_(H),
      W_(W),
      C_(C),
      vals_codec_(std::move(options.vals_codec)),
      cache_size_(options.cache_size),
      value_mode_(std::move(options.value_mode)) {
  if (T < 0 || H < 0 || W < 0 || C < 0) throw core::ValueError("outlier track sizes must not be negative");
  // Band numbers are kept as int16 in the pixel index, whose largest value is 32767, so 32768
  // bands is the most that fits.
  if (C > 32768) throw core::ValueError("outlier track has more than 32768 bands");
  // Frame cells (H*W*C) index the position runs; the sizes come from the
  // file, so their product is checked before any step of it is formed.
  if (!core::product_within({T, H, W, C}, kMaxTrackCells)) {
    throw core::ValueError(fmt::format("outlier track of shape ({}, {}, {}, {}) has more than 2^40 cells", T, H, W, C));
  }
  // Any other dtype name is read as little-endian int16, two bytes a value.
  vals_int8_ = options.vals_dtype == "int8";
  // A record needs the offset after it to mark its end, so 8 offsets describe 7 frames whatever T
  // says. The vector keeps this size from here on, and load_values indexes it by frame number
  // under the same bound that record() enforces.
  frame_values_.resize(std::min<std::size_t>(static_cast<std::size_t>(T), offsets_.empty() ? 0 : offsets_.size() - 1));
  // Band scales are kept in native mode only; without them every value is scaled by its frame's
  // own factor.
  if (value_mode_ == "native" && options.band_scales) {
    std::vector<float> scales;
    for (double s : *options.band_scales) scales.push_back(static_cast<float>(s));
    // One scale given for a track of several bands applies to all of them.
    if (scales.size() == 1 && C_ > 1) scales.assign(static_cast<std::size_t>(C_), scales.front());
    band_scales_ = std::move(scales);
  }
}

// Cuts one frame's record into views of bytes_, without copying. The layout is a float scale at
// byte 0, the position length at 4, the packed positions from 8, then the value count, the value
// length and the packed values. With 20 bytes of positions the count sits at 28, the length at 32
// and the values start at 36.
ChunkedResidualBackend::Record ChunkedResidualBackend::record(std::int64_t t) const {
  if (t < 0 || t >= T_ || static_cast<std::size_t>(t) + 1 >= offsets_.size()) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", t, T_));
  }
  const std::uint64_t start = offsets_[static_cast<std::size_t>(t)];
  // The end is clipped to the data held, and a start at or past it gives an empty view, so offsets
  // from the file cannot lead outside the buffer.
  const std::uint64_t end = std::min<std::uint64_t>(offsets_[static_cast<std::size_t>(t) + 1], bytes_.size());
  const core::ByteView rec = start < end ? core::ByteView(bytes_).subspan(start, end - start) : core::ByteView{};
  Record out;
  out.frame_scale = core::load_le<float>(rec, 0);
  const std::uint32_t pos_len = core::load_le<std::uint32_t>(rec, 4);
  // The stored length is widened before 8 is added, as a 32-bit sum could wrap, and the end is
  // then clipped to the record so that the subspan stays inside it.
  const std::size_t pos_end = std::min<std::size_t>(8 + std::size_t{pos_len}, rec.size());
  out.positions = rec.subspan(std::min<std::size_t>(8, rec.size()), pos_end - std::min<std::size_t>(8, pos_end));
  // Uses the length as stored, not the clipped one, so a run reaching past the record puts the
  // following fields out of range instead of reading them from the wrong place.
  const std::size_t cursor = 8 + std::size_t{pos_len};
  out.vals_count = core::load_le<std::uint32_t>(rec, cursor);
  // Per-frame values are multiplied by it; the writer stores a positive one.
  if (out.vals_count != 0 && !band_scaled() && !(std::isfinite(out.frame_scale) && out.frame_scale > 0.0f)) {
    throw core::ValueError(fmt::format("outlier frame {} has the value scale {}, not a finite positive number", t,
                                       out.frame_scale));
  }
  const std::uint32_t vals_len = core::load_le<std::uint32_t>(rec, cursor + 4);
  const std::size_t vals_start = std::min(cursor + 8, rec.size());
  const std::size_t vals_end = std::min<std::size_t>(cursor + 8 + std::size_t{vals_len}, rec.size());
  out.values = rec.subspan(vals_start, vals_end - vals_start);
  return out;
}

// Turns the packed int32 deltas into flat cell indices by a running sum that starts at 0: deltas
// 5, 3, 10 give positions 5, 8, 18. A frame with no values returns at once and its position bytes
// are not looked at.
std::vector<std::int64_t> ChunkedResidualBackend::decode_positions(std::int64_t t, const Record& rec) const {
  if (rec.vals_count == 0) return {};
  // A frame holds at most H*W*C outliers: bound the run by that.
  const auto cells = static_cast<std::size_t>(H_ * W_ * C_);
  const core::Bytes deltas = decompress_frame(rec.positions, cells * 4);
  if (deltas.size() % 4 != 0) throw core::ValueError("outlier position run is not a whole number of int32 values");
  std::vector<std::int64_t> positions(deltas.size() / 4);
  std::int64_t acc = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Summed in 64 bits, so a step past the int32 range cannot wrap, and tested after each
    // addition, so an index outside the frame is not stored.
    acc += core::load_le<std::int32_t>(deltas, i * 4);
    if (acc < 0 || acc >= static_cast<std::int64_t>(cells)) throw outside_frame(t, acc, static_cast<std::int64_t>(cells));
    positions[i] = acc;
  }
  return positions;
}

// Unpacks the integer values of a frame. A prefix asks for just the first values of the run, which
// only the lzma codec honours; otherwise the whole run comes back, so the result can be longer
// than the prefix but not shorter.
std::vector<std::int16_t> ChunkedResidualBackend::decode_quantised(std::int64_t t, const Record& rec,
                                                                   std::size_t n_positions,
                                                                   std::optional<std::size_t> prefix) const {
  if (rec.vals_count == 0) return {};
  const auto cells = static_cast<std::size_t>(H_ * W_ * C_);
  const std::size_t elem = vals_int8_ ? 1 : 2;
  // A prefix as long as the run is treated as a full read, which keeps the comparison with the
  // position count.
  const bool partial = prefix && *prefix < n_positions && vals_codec_ == "lzma";
  // The full decoders are capped at one value per cell, so a small packed run cannot unpack to
  // more than the frame could hold.
  const core::Bytes q = partial                  ? xz_decompress_prefix(rec.values, *prefix * elem)
                        : vals_codec_ == "lzma" ? xz_decompress(rec.values, cells * elem)
                                                 : decompress_frame(rec.values, cells * elem);
  if (q.size() % elem != 0) throw core::ValueError("outlier value run is not a whole number of values");
  const std::size_t n_val = q.size() / elem;
  // A full run must match the positions one to one. A partial run can only be compared with the
  // length that was asked for.
  if (partial ? n_val != *prefix : n_positions != n_val) {
    throw core::ValueError(fmt::format("outlier frame {} holds {} positions but {} values", t, n_positions, n_val));
  }
  return quantised(q);
}

// Widens stored values to int16 whatever their size. An int8 byte goes through a signed type
// first, so 0xFF becomes -1 and not 255.
std::vector<std::int16_t> ChunkedResidualBackend::quantised(core::ByteView raw) const {
  const std::size_t elem = vals_int8_ ? 1 : 2;
  std::vector<std::int16_t> values(raw.size() / elem);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = vals_int8_ ? static_cast<std::int8_t>(raw[i]) : core::load_le<std::int16_t>(raw, i * 2);
  }
  return values;
}

// The single place where a stored integer becomes a correction, so frames and pixel series agree
// to the bit. The band is ignored when the frame scale applies.
float ChunkedResidualBackend::scaled(std::int16_t q, std::int64_t band, float frame_scale) const {
  if (!band_scaled()) return correction_value(q, frame_scale);
  if (band < 0 || band >= static_cast<std::int64_t>(band_scales_->size())) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", band, band_scales_->size()));
  }
  return correction_value(q, (*band_scales_)[static_cast<std::size_t>(band)]);
}

// The values of a whole frame in run order. With band scales the band has to be derived from the
// position, so positions are required then and may be null otherwise.
std::vector<float> ChunkedResidualBackend::decode_values(std::int64_t t, const Record& rec, std::size_t n_positions,
                                                         const std::vector<std::int64_t>* positions) const {
  const std::vector<std::int16_t> q = decode_quantised(t, rec, n_positions);
  const bool native = band_scaled();
  if (native && (!positions || positions->size() < q.size())) {
    throw core::ValueError("band-scaled values need their positions");
  }
  std::vector<float> values(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    // Bands vary fastest in the flat index, so the remainder gives the band: position 22 with 3
    // bands is band 1.
    values[i] = scaled(q[i], native ? floor_mod((*positions)[i], C_) : 0, rec.frame_scale);
  }
  return values;
}

// Decodes a frame without looking at the caches or filling them, so several threads can call it at
// once; the lock covers the counter alone.
SparseFramePtr ChunkedResidualBackend::decode_frame_outliers_uncached(std::int64_t t) const {
  const Record rec = record(t);
  auto out = std::make_shared<SparseFrame>();
  {
    std::lock_guard lock(mutex_);
    ++frame_decodes_;
  }
  // Positions come first because their count is what the value run is checked against.
  out->positions = decode_positions(t, rec);
  out->values = decode_values(t, rec, out->positions.size(), &out->positions);
  return out;
}

// Looks the frame up, decodes it outside the lock on a miss, then stores it. Two threads missing
// the same frame both decode it, in exchange for never blocking other readers during
// decompression.
SparseFramePtr ChunkedResidualBackend::decode_frame_outliers(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = lru_find(sparse_cache_, t); it != sparse_cache_.end()) {
      // Moves the entry to the back, the most recently used end. Splicing relinks the node without
      // copying, so back() is the entry just found.
      sparse_cache_.splice(sparse_cache_.end(), sparse_cache_, it);
      return sparse_cache_.back().second;
    }
  }
  SparseFramePtr pair = decode_frame_outliers_uncached(t);
  const std::size_t size = pair->bytes();
  // A frame larger than the whole budget is returned but not stored; making room for it would
  // empty the cache and still not fit it.
  if (size <= sparse_cache_limit_) {
    std::lock_guard lock(mutex_);
    // Another thread may have stored this frame meanwhile. Its entry is removed and its bytes
    // subtracted, otherwise they would be counted twice.
    if (auto it = lru_find(sparse_cache_, t); it != sparse_cache_.end()) {
      sparse_cache_bytes_ -= it->second->bytes();
      sparse_cache_.erase(it);
    }
    // Evicts from the oldest end until both the byte budget and the entry limit leave room. Frames
    // still held by a caller survive through their shared pointer.
    while (!sparse_cache_.empty() &&
           (sparse_cache_bytes_ + size > sparse_cache_limit_ || sparse_cache_.size() >= kSparseCacheEntries)) {
      sparse_cache_bytes_ -= sparse_cache_.front().second->bytes();
      sparse_cache_.pop_front();
    }
    sparse_cache_.emplace_back(t, pair);
    sparse_cache_bytes_ += size;
  }
  return pair;
}

// Results follow the order of ts, and a frame listed twice is decoded twice. Going past the cache
// keeps a long batch from pushing out frames in use; each task writes its own element, so no lock
// is needed on the output.
std::vector<SparseFramePtr> ChunkedResidualBackend::decode_frames(const std::vector<std::int64_t>& ts,
                                                                 int threads) const {
  std::vector<SparseFramePtr> out(ts.size());
  core::parallel_for(static_cast<std::int64_t>(ts.size()), threads, [&](std::int64_t i, int) {
    out[static_cast<std::size_t>(i)] = decode_frame_outliers_uncached(ts[static_cast<std::size_t>(i)]);
  });
  return out;
}

// Cells without an outlier stay 0. The flat index is (row * W + col) * C + band, so with W = 5 and
// C = 3, row 1, column 2, band 1 is cell 22.
core::NdArray<float> ChunkedResidualBackend::densify(const SparseFrame& pair) const {
  core::NdArray<float> frame(core::Shape{H_, W_, C_}, 0.0f);
  const std::int64_t n = frame.size();
  for (std::size_t i = 0; i < pair.positions.size(); ++i) {
    const std::int64_t p = pair.positions[i];
    if (p < 0 || p >= n) throw outside_frame(std::nullopt, p, n);
    // Where a position repeats, the later entry overwrites the earlier one. direct_pixel_series
    // keeps to the same rule.
    frame[p] = pair.values[i];
  }
  return frame;
}

// The dense counterpart of decode_frame_outliers, which it calls on a miss, so one request can
// fill both caches.
DenseFramePtr ChunkedResidualBackend::get_frame(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = lru_find(dense_cache_, t); it != dense_cache_.end()) {
      dense_cache_.splice(dense_cache_.end(), dense_cache_, it);
      return dense_cache_.back().second;
    }
  }
  auto frame = std::make_shared<core::NdArray<float>>(densify(*decode_frame_outliers(t)));
  std::lock_guard lock(mutex_);
  // Drops a copy stored by another thread during the decode, so a frame appears once in the list.
  if (auto it = lru_find(dense_cache_, t); it != dense_cache_.end()) dense_cache_.erase(it);
  dense_cache_.emplace_back(t, frame);
  // Each call adds at most one entry, so removing one is enough. With a cache size of 0 the new
  // entry goes straight away and the caller still gets the frame.
  if (static_cast<std::int64_t>(dense_cache_.size()) > cache_size_) dense_cache_.pop_front();
  return frame;
}

// Returns the index from pixels to their outliers, building it on first use. index_mutex_ is held
// throughout, so later callers wait and then find the finished index; mutex_ is taken inside it
// and only briefly. Code holding mutex_ must not call this, or the two locks would be taken in
// opposite orders.
std::shared_ptr<const ChunkedResidualBackend::PixelIndex> ChunkedResidualBackend::pixel_index() {
  std::lock_guard build(index_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (pix_) return pix_;
  }
  // The pixels are split into one contiguous range per thread. Each frame's
  // position run is decoded in parallel (small zstd frames) and its entries
  // bucketed by range, in order; then each range counts and places its own
  // entries, frames in order, so a pixel's entries come out in frame order
  // and the index is the same for any thread count.
  const std::int64_t pixels = H_ * W_;
  // Pixel keys are stored as 32-bit numbers to keep the temporary runs small.
  if (pixels > std::int64_t{UINT32_MAX}) throw core::ValueError("outlier track has too many pixels to index");
  const int threads = engine::thread_count();
  const std::int64_t parts = std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(pixels, 1));
  // Range r holds the pixels p with p * parts / pixels == r.
  std::vector<std::uint32_t> range_lo(static_cast<std::size_t>(parts) + 1);
  // Rounds r * pixels / parts up. With 10 pixels in 4 parts the bounds are 0, 3, 5, 8, 10, so
  // pixel 3 opens range 1, as 3 * 4 / 10 = 1 requires.
  for (std::int64_t r = 0; r <= parts; ++r) {
    range_lo[static_cast<std::size_t>(r)] = static_cast<std::uint32_t>((r * pixels + parts - 1) / parts);
  }
  // Searches the inner bounds only, so the result is between 0 and parts - 1. With bounds 0, 3, 5,
  // 8, 10 the inner ones are 3, 5, 8 and key 5 gives range 2.
  const auto part_of = [&](std::uint32_t key) {
    return static_cast<std::size_t>(std::upper_bound(range_lo.begin() + 1, range_lo.end() - 1, key) -
                                    (range_lo.begin() + 1));
  };
  // One frame's entries grouped by range, each group in entry order.
  struct FrameRun {
    // slot is an entry's place in the frame's stored run, the number by which its value is found
    // later. Values themselves are not decoded while the index is built.
    std::size_t count = 0;
    std::vector<std::uint32_t> key, slot;
    std::vector<std::int16_t> band;
    std::vector<std::size_t> range_start;  // parts + 1 offsets
  };
  std::vector<FrameRun> runs(static_cast<std::size_t>(T_));
  core::parallel_for(T_, threads, [&](std::int64_t t, int) {
    FrameRun& run = runs[static_cast<std::size_t>(t)];
    const std::vector<std::int64_t> pos = decode_positions(t, record(t));
    run.count = pos.size();
    std::vector<std::uint32_t> key(pos.size());
    std::vector<std::size_t> part(pos.size());
    run.range_start.assign(static_cast<std::size_t>(parts) + 1, 0);
    for (std::size_t i = 0; i < pos.size(); ++i) {
      if (pos[i] < 0 || pos[i] >= pixels * C_) {
        throw outside_frame(t, pos[i], pixels * C_);
      }
      key[i] = static_cast<std::uint32_t>(pos[i] / C_);
      part[i] = part_of(key[i]);
      // Counts go one place to the right, so the prefix sum turns them into start offsets: counts
      // of 2, 0 and 1 become 0, 2, 2, 3.
      ++run.range_start[part[i] + 1];
    }
    for (std::size_t r = 1; r < run.range_start.size(); ++r) run.range_start[r] += run.range_start[r - 1];
    // Works on a copy of the starts, since range_start is still needed to find each group. Filling
    // in run order keeps the entries of a group in that order.
    std::vector<std::size_t> fill(run.range_start.begin(), run.range_start.end() - 1);
    run.key.resize(pos.size());
    run.slot.resize(pos.size());
    run.band.resize(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const std::size_t j = fill[part[i]]++;
      run.key[j] = key[i];
      run.slot[j] = static_cast<std::uint32_t>(i);
      // The remainder of the division by C_, taken by subtraction: position 22 with 3 bands has
      // key 7 and band 22 - 21 = 1.
      run.band[j] = static_cast<std::int16_t>(pos[i] - std::int64_t{key[i]} * C_);
    }
  });
  // Three parallel arrays hold the entries of all pixels back to back, and those of pixel p lie
  // from start[p] up to start[p + 1]. A pixel without outliers has two equal bounds.
  auto index = std::make_shared<PixelIndex>();
  index->start.assign(static_cast<std::size_t>(pixels) + 1, 0);
  index->frame_counts.resize(static_cast<std::size_t>(T_));
  // Entries before each range: the ranges are contiguous pixel blocks.
  std::vector<std::int64_t> range_base(static_cast<std::size_t>(parts) + 1, 0);
  for (std::int64_t t = 0; t < T_; ++t) {
    const FrameRun& run = runs[static_cast<std::size_t>(t)];
    index->frame_counts[static_cast<std::size_t>(t)] = run.count;
    for (std::size_t r = 0; r < static_cast<std::size_t>(parts); ++r) {
      // Adds up each range's entries over all frames, so every thread knows where its part of the
      // arrays begins before any of them writes.
      range_base[r + 1] += static_cast<std::int64_t>(run.range_start[r + 1] - run.range_start[r]);
    }
  }
  for (std::size_t r = 1; r < range_base.size(); ++r) range_base[r] += range_base[r - 1];
  const auto total = static_cast<std::size_t>(range_base.back());
  index->t.resize(total);
  index->band.resize(total);
  index->slot.resize(total);
  core::parallel_for(parts, threads, [&](std::int64_t r, int) {
    const auto ru = static_cast<std::size_t>(r);
    const std::size_t lo = range_lo[ru], hi = range_lo[ru + 1];
    auto& start = index->start;
    for (const FrameRun& run : runs) {
      // First pass: count entries per pixel, shifted by one. A range holds keys lo to hi - 1 and
      // so touches start[lo + 1] to start[hi], which no other range writes.
      for (std::size_t j = run.range_start[ru]; j < run.range_start[ru + 1]; ++j) ++start[std::size_t{run.key[j]} + 1];
    }
    // Prefix sums of this range's pixels, from the entries of earlier
    // ranges; the range owns start[lo + 1 .. hi] and nothing else.
    std::vector<std::int64_t> cursor(hi - lo);
    // With 10 entries before the range and pixels of 2 and 3 entries, the cursors become 10 and 12
    // and the start values after them 12 and 15.
    std::int64_t before = range_base[ru];
    for (std::size_t k = lo; k < hi; ++k) {
      cursor[k - lo] = before;
      start[k + 1] += before;
      before = start[k + 1];
    }
    // Second pass: frames are visited in ascending order, which get_pixel_series relies on when it
    // groups a pixel's entries by frame.
    for (std::size_t t = 0; t < runs.size(); ++t) {
      const FrameRun& run = runs[t];
      for (std::size_t j = run.range_start[ru]; j < run.range_start[ru + 1]; ++j) {
        const auto at = static_cast<std::size_t>(cursor[run.key[j] - lo]++);
        index->t[at] = static_cast<std::int32_t>(t);
        index->band[at] = run.band[j];
        index->slot[at] = run.slot[j];
      }
    }
  });
  // The index is published only when complete. From then on it is read without a lock, through a
  // shared pointer to const.
  std::lock_guard lock(mutex_);
  frame_decodes_ += T_;
  pix_ = std::move(index);
  return pix_;
}

// Tells whether slots lo up to but not including hi can be read through at(). A piece may hold
// only the beginning of its block, so its length counts as well: with blocks starting at 0 and
// 100, slots 90 to 119 need all 100 values of the first piece and at least 20 of the second.
bool ChunkedResidualBackend::FrameValues::covers(std::size_t lo, std::size_t hi) const {
  for (std::size_t b = 0; b < pieces.size(); ++b) {
    const std::size_t first = block_first[b], end = std::min(hi, block_first[b + 1]);
    if (end <= lo || first >= hi) continue;
    if (!pieces[b] || first + pieces[b]->size() < end) return false;
  }
  return true;
}

// Valid only for slots that covers() has confirmed, as nothing is checked here. The last bound is
// left out of the search because it is the end of the run: with bounds 0, 100, 250, slot 120 is
// found in piece 1 at offset 20.
std::int16_t ChunkedResidualBackend::FrameValues::at(std::size_t slot) const {
  const auto b = static_cast<std::size_t>(std::upper_bound(block_first.begin(), block_first.end() - 1, slot) -
                                          block_first.begin() - 1);
  return (*pieces[b])[slot - block_first[b]];
}

// A null result means that nothing is decoded for the frame yet. What is returned is a snapshot
// that later widening does not change.
ChunkedResidualBackend::FrameValuesPtr ChunkedResidualBackend::cached_values(std::int64_t t) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(t) < frame_values_.size() ? frame_values_[static_cast<std::size_t>(t)] : nullptr;
}

// Returns values covering the slots of run, decoding only the blocks that have is lacking. Stored
// objects are never modified: a copy is extended and then swapped in, so threads reading the old
// one are undisturbed. The copy shares the decoded pieces and costs little.
ChunkedResidualBackend::FrameValuesPtr ChunkedResidualBackend::load_values(const SlotRun& run, FrameValuesPtr have) {
  const Record rec = record(run.t);
  const std::size_t elem = vals_int8_ ? 1 : 2;
  auto next = std::make_shared<FrameValues>();
  if (have) {
    *next = *have;
  } else {
    next->frame_scale = rec.frame_scale;
    // A multi-block xz run is entered at the block holding a slot; any other
    // run is decoded from its start.
    if (vals_codec_ == "lzma" && run.count > 0) {
      if (auto blocks = xz_blocks(rec.values); blocks && blocks->size() > 1) {
        std::uint64_t end = 0;
        bool aligned = true;
        for (const XzBlock& blk : *blocks) {
          // Blocks can be used separately if they follow each other without gaps from byte 0 and
          // each holds whole values. Otherwise the bounds are cleared and the run is treated as
          // one piece.
          aligned = aligned && blk.first == end && blk.size % elem == 0;
          next->block_first.push_back(static_cast<std::size_t>(blk.first / elem));
          end = blk.first + blk.size;
        }
        // The block list already gives the unpacked length, so a mismatch with the positions is
        // found without decoding anything.
        if (aligned && end != std::uint64_t{run.count} * elem) {
          throw core::ValueError(
              fmt::format("outlier frame {} holds {} positions but {} values", run.t, run.count, end / elem));
        }
        if (aligned) {
          next->xz = std::move(*blocks);
        } else {
          next->block_first.clear();
        }
      }
    }
    if (next->block_first.empty()) next->block_first.push_back(0);
    // Closes the list with the end of the run, so block b spans block_first[b] to block_first[b +
    // 1]. A run without usable blocks becomes one block from 0 to its count.
    next->block_first.push_back(run.count);
    next->pieces.resize(next->block_first.size() - 1);
  }
  for (std::size_t b = 0; b < next->pieces.size(); ++b) {
    // Decoding starts at the block's beginning and stops at the last slot wanted: for slots 110 to
    // 119 in a block starting at 100, 20 values are unpacked and the rest of the block is left
    // alone.
    const std::size_t first = next->block_first[b], end = std::min(run.hi, next->block_first[b + 1]);
    if (end <= run.lo || first >= run.hi) continue;
    if (next->pieces[b] && first + next->pieces[b]->size() >= end) continue;
    std::vector<std::int16_t> q;
    if (next->xz.empty()) {
      // Without a block list there is one piece starting at 0, so end is also the number of values
      // needed. It may return the whole run, which then serves later requests.
      q = decode_quantised(run.t, rec, run.count, end);
    } else {
      q = quantised(xz_decompress_block(rec.values, next->xz[b], (end - first) * elem));
    }
    // Keeps the promise at() depends on: a piece is stored only when it reaches the last slot
    // requested.
    if (first + q.size() < end) throw core::ValueError("outlier frame holds fewer values than positions");
    next->pieces[b] = std::make_shared<const std::vector<std::int16_t>>(std::move(q));
  }
  std::lock_guard lock(mutex_);
  auto& stored = frame_values_[static_cast<std::size_t>(run.t)];
  // If the entry is still the one this call started from, nothing was added meanwhile and it can
  // be replaced.
  if (!stored || stored == have) {
    stored = next;
  } else if (stored->pieces.size() == next->pieces.size()) {
    // Another series widened this frame meanwhile: keep the longer piece of each block.
    auto merged = std::make_shared<FrameValues>(*stored);
    for (std::size_t b = 0; b < merged->pieces.size(); ++b) {
      if (next->pieces[b] && (!merged->pieces[b] || merged->pieces[b]->size() < next->pieces[b]->size())) {
        merged->pieces[b] = next->pieces[b];
      }
    }
    stored = merged;
  }
  // Returns the local object rather than the stored one, because it is certain to cover the slots
  // this caller asked for.
  return next;
}

// The series of one pixel without the index: every frame's positions are decoded, but values only
// for frames in which the pixel has an outlier. Each task writes row t of the result and no other,
// so the rows need no lock.
core::NdArray<float> ChunkedResidualBackend::direct_pixel_series(std::int64_t key) {
  core::NdArray<float> out({T_, C_}, 0.0f);
  const std::int64_t first = key * C_;
  const std::int64_t cells = H_ * W_ * C_;
  core::parallel_for(T_, engine::thread_count(), [&](std::int64_t t, int) {
    const Record rec = record(t);
    const std::vector<std::int64_t> pos = decode_positions(t, rec);
    if (pos.empty()) return;
    // The pixel's slots, in run order, from a scan of the whole run as a
    // dense frame reads it (where a position repeats, the later slot wins
    // there and here); decoding the run already costs a pass.
    std::vector<std::size_t> slots;
    for (std::size_t j = 0; j < pos.size(); ++j) {
      if (pos[j] < 0 || pos[j] >= cells) throw outside_frame(t, pos[j], cells);
      // A pixel's cells are neighbours in the flat index: key 7 with 3 bands covers positions 21
      // to 23.
      if (pos[j] >= first && pos[j] < first + C_) slots.push_back(j);
    }
    if (slots.empty()) return;
    const auto [lo, hi] = std::minmax_element(slots.begin(), slots.end());
    // hi is one past the last slot. The range runs from the smallest to the largest slot found,
    // and anything between them is decoded along.
    const SlotRun run{.t = t, .lo = *lo, .hi = *hi + 1, .count = pos.size()};
    FrameValuesPtr have = cached_values(t);
    if (!have || !have->covers(run.lo, run.hi)) have = load_values(run, std::move(have));
    for (const std::size_t j : slots) {
      const std::int64_t band = pos[j] - first;
      // Slots are visited in ascending order, which makes the later of two entries for the same
      // band the one that stays.
      out(t, band) = scaled(have->at(j), band, have->frame_scale);
    }
  });
  std::lock_guard lock(mutex_);
  frame_decodes_ += T_;
  return out;
}

// All bands of one pixel over all frames, with 0 where nothing is stored. A key outside the grid
// gives a series of zeros instead of an error.
core::NdArray<float> ChunkedResidualBackend::get_pixel_series(std::int64_t row, std::int64_t col) {
  const std::int64_t key = row * W_ + col;
  if (key < 0 || key >= H_ * W_) return core::NdArray<float>({T_, C_}, 0.0f);
  bool direct = false;
  {
    // The first series reads the position runs once; building the index
    // costs more than that and pays off from the second series on.
    std::lock_guard lock(mutex_);
    // Test and set happen under one lock, so exactly one caller takes the direct route; others
    // arriving at the same time go on to build the index.
    if (!pix_ && !direct_series_done_) direct = direct_series_done_ = true;
  }
  if (direct) return direct_pixel_series(key);

  const std::shared_ptr<const PixelIndex> index = pixel_index();
  core::NdArray<float> out({T_, C_}, 0.0f);
  const auto lo = static_cast<std::size_t>(index->start[static_cast<std::size_t>(key)]);
  const auto hi = static_cast<std::size_t>(index->start[static_cast<std::size_t>(key) + 1]);
  // The pixel's entries are in frame order, and a frame's are neighbouring slots.
  std::vector<SlotRun> runs;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::int64_t t = index->t[i];
    const std::size_t slot = index->slot[i];
    if (runs.empty() || runs.back().t != t) {
      runs.push_back({.t = t, .lo = slot, .hi = slot + 1, .count = index->frame_counts[static_cast<std::size_t>(t)]});
    } else {
      // Widens the frame's slot range in both directions, so it does not depend on the order in
      // which the slots come.
      runs.back().lo = std::min(runs.back().lo, slot);
      runs.back().hi = std::max(runs.back().hi, slot + 1);
    }
  }
  std::vector<FrameValuesPtr> have(runs.size());
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(mutex_);
    // All frames are checked under one lock. Frames whose snapshot already covers the slots are
    // used as they are, and only the others go to the parallel decode.
    for (std::size_t k = 0; k < runs.size(); ++k) {
      have[k] = frame_values_[static_cast<std::size_t>(runs[k].t)];
      if (!have[k] || !have[k]->covers(runs[k].lo, runs[k].hi)) missing.push_back(k);
    }
  }
  core::parallel_for(static_cast<std::int64_t>(missing.size()), engine::thread_count(), [&](std::int64_t m, int) {
    const std::size_t k = missing[static_cast<std::size_t>(m)];
    // Each task replaces its own element of have, which keeps the vector free of races.
    // load_values also stores the result for later series.
    have[k] = load_values(runs[k], have[k]);
  });
  // Entries and runs are both in frame order and every entry belongs to a run, so k only moves
  // forward and always stops at a match.
  for (std::size_t i = lo, k = 0; i < hi; ++i) {
    while (runs[k].t != index->t[i]) ++k;
    out(index->t[i], index->band[i]) = scaled(have[k]->at(index->slot[i]), index->band[i], have[k]->frame_scale);
  }
  return out;
}

// The corrections of frame t at a list of points, one row per point with all bands. Two strategies
// give the same layout, chosen by whether there are fewer outliers or fewer points.
core::NdArray<float> ChunkedResidualBackend::get_points(std::int64_t t, const std::vector<std::int64_t>& rows,
                                                        const std::vector<std::int64_t>& cols) {
  if (rows.size() != cols.size()) throw core::ValueError("rows and cols must have the same shape");
  const SparseFramePtr pair = decode_frame_outliers(t);
  const auto n = static_cast<std::int64_t>(rows.size());
  core::NdArray<float> out({n, C_}, 0.0f);
  if (pair->positions.empty() || n == 0) return out;
  std::vector<std::int64_t> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = rows[i] * W_ + cols[i];
  // Finding no neighbour that is greater or equal means the keys strictly increase. Equal keys
  // must be ruled out because the search below finds one row per key and would leave its
  // duplicates at 0.
  const bool increasing = std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
  const auto& pos = pair->positions;
  // With fewer outliers than points, each outlier is looked up among the points, so the work grows
  // with the shorter list.
  if (static_cast<std::int64_t>(pos.size()) < n && increasing) {
    for (std::size_t j = 0; j < pos.size(); ++j) {
      const std::int64_t okey = floor_div(pos[j], C_);
      const auto it = std::lower_bound(keys.begin(), keys.end(), okey);
      if (it != keys.end() && *it == okey) out(it - keys.begin(), floor_mod(pos[j], C_)) = pair->values[j];
    }
    return out;
  }
  // Looks up every band of every point among the frame's positions, which must be in ascending
  // order for the binary search. The points themselves may be unsorted or repeated here.
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t c = 0; c < C_; ++c) {
      const std::int64_t target = keys[static_cast<std::size_t>(i)] * C_ + c;
      const auto it = std::lower_bound(pos.begin(), pos.end(), target);
      if (it != pos.end() && *it == target) out(i, c) = pair->values[static_cast<std::size_t>(it - pos.begin())];
    }
  }
  return out;
}

// Frame numbers from the least to the most recently used, so the first one is the next to be
// evicted.
std::vector<std::int64_t> ChunkedResidualBackend::sparse_cache_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> k;
  for (const auto& kv : sparse_cache_) k.push_back(kv.first);
  return k;
}
std::vector<std::int64_t> ChunkedResidualBackend::dense_cache_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> k;
  for (const auto& kv : dense_cache_) k.push_back(kv.first);
  return k;
}
std::size_t ChunkedResidualBackend::sparse_cache_bytes() const {
  std::lock_guard lock(mutex_);
  return sparse_cache_bytes_;
}
bool ChunkedResidualBackend::pixel_index_built() const {
  std::lock_guard lock(mutex_);
  return pix_ != nullptr;
}
// Counts frames whose positions were decoded: one for each sparse decode, and T_ for a direct
// series or an index build. Cache hits leave it unchanged.
std::int64_t ChunkedResidualBackend::frame_decodes() const {
  std::lock_guard lock(mutex_);
  return frame_decodes_;
}

}  // namespace qorv::reader
