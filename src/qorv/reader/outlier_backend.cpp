#include "qorv/reader/outlier_backend.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/reader/xz_codec.hpp"
#include "qorv/reader/zstd_frames.hpp"

namespace qorv::reader {

using core::floor_div;
using core::floor_mod;

namespace {

template <typename List, typename Key>
auto lru_find(List& list, const Key& key) {
  return std::find_if(list.begin(), list.end(), [&](const auto& kv) { return kv.first == key; });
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
  if (C > 32768) throw core::ValueError("outlier track has more than 32768 bands");
  vals_int8_ = options.vals_dtype == "int8";
  if (value_mode_ == "native" && options.band_scales) {
    std::vector<float> scales;
    for (double s : *options.band_scales) scales.push_back(static_cast<float>(s));
    if (scales.size() == 1 && C_ > 1) scales.assign(static_cast<std::size_t>(C_), scales.front());
    band_scales_ = std::move(scales);
  }
}

SparseFramePtr ChunkedResidualBackend::decode_frame_outliers_uncached(std::int64_t t) const {
  if (t < 0 || t >= T_ || static_cast<std::size_t>(t) + 1 >= offsets_.size()) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", t, T_));
  }
  const std::uint64_t start = offsets_[static_cast<std::size_t>(t)];
  const std::uint64_t end = std::min<std::uint64_t>(offsets_[static_cast<std::size_t>(t) + 1], bytes_.size());
  const core::ByteView record = start < end ? core::ByteView(bytes_).subspan(start, end - start) : core::ByteView{};
  const float frame_scale = core::load_le<float>(record, 0);
  const std::uint32_t pos_len = core::load_le<std::uint32_t>(record, 4);
  const std::size_t pos_end = std::min<std::size_t>(8 + std::size_t{pos_len}, record.size());
  const core::ByteView pos_run = record.subspan(8, pos_end - 8);
  const std::size_t cursor = 8 + std::size_t{pos_len};
  const std::uint32_t vals_count = core::load_le<std::uint32_t>(record, cursor);
  const std::uint32_t vals_len = core::load_le<std::uint32_t>(record, cursor + 4);
  auto out = std::make_shared<SparseFrame>();
  {
    std::lock_guard lock(mutex_);
    ++frame_decodes_;
  }
  if (vals_count == 0) return out;
  const std::size_t vals_start = cursor + 8;
  const std::size_t vals_end = std::min<std::size_t>(vals_start + vals_len, record.size());
  const core::ByteView vals_run = record.subspan(std::min(vals_start, record.size()), vals_end - std::min(vals_start, record.size()));

  // A frame holds at most H*W*C outliers: bound both runs by that.
  const auto cells = static_cast<std::size_t>(H_ * W_ * C_);
  const core::Bytes deltas = decompress_frame(pos_run, cells * 4);
  if (deltas.size() % 4 != 0) throw core::ValueError("outlier position run is not a whole number of int32 values");
  const std::size_t elem = vals_int8_ ? 1 : 2;
  const core::Bytes q = vals_codec_ == "lzma" ? xz_decompress(vals_run, cells * elem) : decompress_frame(vals_run, cells * elem);
  if (q.size() % elem != 0) throw core::ValueError("outlier value run is not a whole number of values");
  const std::size_t n_pos = deltas.size() / 4;
  const std::size_t n_val = q.size() / elem;
  if (n_pos != n_val) {
    throw core::ValueError(fmt::format("outlier frame {} holds {} positions but {} values", t, n_pos, n_val));
  }
  out->positions.resize(n_pos);
  std::int64_t acc = 0;
  for (std::size_t i = 0; i < n_pos; ++i) {
    acc += core::load_le<std::int32_t>(deltas, i * 4);
    out->positions[i] = acc;
  }
  out->values.resize(n_val);
  const bool native = value_mode_ == "native" && band_scales_.has_value();
  for (std::size_t i = 0; i < n_val; ++i) {
    const float v = vals_int8_ ? static_cast<float>(static_cast<std::int8_t>(q[i]))
                               : static_cast<float>(core::load_le<std::int16_t>(q, i * 2));
    if (native) {
      const std::int64_t band = floor_mod(out->positions[i], C_);
      if (band >= static_cast<std::int64_t>(band_scales_->size())) {
        throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", band, band_scales_->size()));
      }
      out->values[i] = v * (*band_scales_)[static_cast<std::size_t>(band)];
    } else {
      out->values[i] = v * frame_scale;
    }
  }
  return out;
}

SparseFramePtr ChunkedResidualBackend::decode_frame_outliers(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = lru_find(sparse_cache_, t); it != sparse_cache_.end()) {
      sparse_cache_.splice(sparse_cache_.end(), sparse_cache_, it);
      return sparse_cache_.back().second;
    }
  }
  SparseFramePtr pair = decode_frame_outliers_uncached(t);
  const std::size_t size = pair->bytes();
  if (size <= sparse_cache_limit_) {
    std::lock_guard lock(mutex_);
    if (auto it = lru_find(sparse_cache_, t); it != sparse_cache_.end()) {
      sparse_cache_bytes_ -= it->second->bytes();
      sparse_cache_.erase(it);
    }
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

DenseFramePtr ChunkedResidualBackend::get_frame(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = lru_find(dense_cache_, t); it != dense_cache_.end()) {
      dense_cache_.splice(dense_cache_.end(), dense_cache_, it);
      return dense_cache_.back().second;
    }
  }
  const SparseFramePtr pair = decode_frame_outliers(t);
  auto frame = std::make_shared<core::NdArray<float>>(core::Shape{H_, W_, C_}, 0.0f);
  const std::int64_t n = frame->size();
  for (std::size_t i = 0; i < pair->positions.size(); ++i) {
    const std::int64_t p = pair->positions[i];
    if (p < 0 || p >= n) throw core::IndexError(fmt::format("index {} is out of bounds for size {}", p, n));
    (*frame)[p] = pair->values[i];
  }
  std::lock_guard lock(mutex_);
  if (auto it = lru_find(dense_cache_, t); it != dense_cache_.end()) dense_cache_.erase(it);
  dense_cache_.emplace_back(t, frame);
  if (static_cast<std::int64_t>(dense_cache_.size()) > cache_size_) dense_cache_.pop_front();
  return frame;
}

void ChunkedResidualBackend::build_pixel_index() {
  std::vector<std::int64_t> keys;
  std::vector<std::int32_t> frames;
  std::vector<std::int16_t> bands;
  std::vector<float> values;
  for (std::int64_t t = 0; t < T_; ++t) {
    const SparseFramePtr pair = decode_frame_outliers(t);
    for (std::size_t i = 0; i < pair->positions.size(); ++i) {
      keys.push_back(floor_div(pair->positions[i], C_));
      bands.push_back(static_cast<std::int16_t>(floor_mod(pair->positions[i], C_)));
      frames.push_back(static_cast<std::int32_t>(t));
      values.push_back(pair->values[i]);
    }
  }
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  auto index = std::make_shared<PixelIndex>();
  index->spat.reserve(order.size());
  index->t.reserve(order.size());
  index->band.reserve(order.size());
  index->val.reserve(order.size());
  for (std::size_t i : order) {
    index->spat.push_back(keys[i]);
    index->t.push_back(frames[i]);
    index->band.push_back(bands[i]);
    index->val.push_back(values[i]);
  }
  std::lock_guard lock(mutex_);
  pix_ = std::move(index);
}

core::NdArray<float> ChunkedResidualBackend::get_pixel_series(std::int64_t row, std::int64_t col) {
  std::shared_ptr<const PixelIndex> index;
  {
    std::lock_guard lock(mutex_);
    index = pix_;
  }
  if (!index) {
    build_pixel_index();
    std::lock_guard lock(mutex_);
    index = pix_;
  }
  core::NdArray<float> out({T_, C_}, 0.0f);
  const std::int64_t key = row * W_ + col;
  const auto lo = std::lower_bound(index->spat.begin(), index->spat.end(), key);
  const auto hi = std::upper_bound(lo, index->spat.end(), key);
  for (auto it = lo; it != hi; ++it) {
    const auto i = static_cast<std::size_t>(it - index->spat.begin());
    out(index->t[i], index->band[i]) = index->val[i];
  }
  return out;
}

core::NdArray<float> ChunkedResidualBackend::get_points(std::int64_t t, const std::vector<std::int64_t>& rows,
                                                        const std::vector<std::int64_t>& cols) {
  if (rows.size() != cols.size()) throw core::ValueError("rows and cols must have the same shape");
  const SparseFramePtr pair = decode_frame_outliers(t);
  const auto n = static_cast<std::int64_t>(rows.size());
  core::NdArray<float> out({n, C_}, 0.0f);
  if (pair->positions.empty() || n == 0) return out;
  std::vector<std::int64_t> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = rows[i] * W_ + cols[i];
  const bool increasing = std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
  const auto& pos = pair->positions;
  if (static_cast<std::int64_t>(pos.size()) < n && increasing) {
    for (std::size_t j = 0; j < pos.size(); ++j) {
      const std::int64_t okey = floor_div(pos[j], C_);
      const auto it = std::lower_bound(keys.begin(), keys.end(), okey);
      if (it != keys.end() && *it == okey) out(it - keys.begin(), floor_mod(pos[j], C_)) = pair->values[j];
    }
    return out;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t c = 0; c < C_; ++c) {
      const std::int64_t target = keys[static_cast<std::size_t>(i)] * C_ + c;
      const auto it = std::lower_bound(pos.begin(), pos.end(), target);
      if (it != pos.end() && *it == target) out(i, c) = pair->values[static_cast<std::size_t>(it - pos.begin())];
    }
  }
  return out;
}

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
std::int64_t ChunkedResidualBackend::frame_decodes() const {
  std::lock_guard lock(mutex_);
  return frame_decodes_;
}

}  // namespace qorv::reader
