/*
 * Parses a chunk's mask section and answers bit queries on it by whole frame, grid, points or
 * pixel series. Decoding fills either raw_ with frame_index_, whose frames are decompressed when a
 * query needs them, or packed_, which holds the legacy frames uncompressed. A query maps its frame
 * number through effective_time, takes the packed bytes from a cache, a fresh decompression or
 * packed_, and picks bits from them. For series queries ensure_packed turns indexed frames into
 * packed_, so both layouts share one path. Until a mask is loaded, queries answer with nullptr or
 * all-false arrays.
 */
#include "qorv/reader/mask_state.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/zstd_frames.hpp"
#include "qorv/reader/zstd_frames.hpp"

namespace qorv::reader {

namespace {

// The legacy layout holds every frame in one zstd frame whose size the
// section cannot bound; cap it so a tiny section cannot claim gigabytes.
constexpr std::size_t kLegacyMaskMaxBytes = std::size_t{512} << 20;

// Sizes come from an untrusted header: negative ones have no meaning.
MaskShape checked_shape(std::int64_t T, std::int64_t H, std::int64_t W) {
  if (T < 0 || H < 0 || W < 0) {
    throw core::ValueError(fmt::format("mask header has a negative size: ({}, {}, {})", T, H, W));
  }
  // Zero sizes pass, so the queries have to cope with frames that have no cells.
  return {T, H, W};
}

// Bytes needed for one frame of H x W bits, rounded up: 3 x 5 gives (15 + 7) / 8 = 2. Each frame
// starts on a byte boundary, so this is also the stride between frames in a packed buffer.
std::int64_t packed_size(std::int64_t H, std::int64_t W) {
  const std::int64_t n = H * W + 7;
  return n >= 0 ? n / 8 : -((-n + 7) / 8);  // floor division
}

// The caller passes the byte already offset to its frame; only the low three bits of f choose the
// bit, so f = 10 reads bit 7 - 2 = 5. A byte outside the buffer raises IndexError, whereas
// get_mask reads it as unmasked.
bool bit_at(const core::Bytes& packed, std::int64_t byte_index, std::int64_t f) {
  if (byte_index < 0 || byte_index >= static_cast<std::int64_t>(packed.size())) {
    throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", byte_index, packed.size()));
  }
  return ((packed[static_cast<std::size_t>(byte_index)] >> (7 - (f & 7))) & 1) != 0;
}

void print_shape_line(const std::string& prefix, const MaskShape& s, const std::string& suffix) {
  const std::string line = prefix + core::shape_str({s.T, s.H, s.W}) + suffix;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// With n = 5, index 9 becomes 4 and -2 becomes 0. The inner max keeps the upper bound at 0 for n =
// 0, because std::clamp requires low <= high.
std::int64_t clamp_index(std::int64_t v, std::int64_t n) { return std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(n - 1, 0)); }

}  // namespace

bool MaskState::has_packed() const {
  std::lock_guard lock(cache_mutex_);
  return packed_ != nullptr;
}

std::int64_t MaskState::frame_bytes() const { return shape_ ? packed_size(shape_->H, shape_->W) : 0; }

// The caller must hold cache_mutex_; std::mutex is not recursive, so it cannot be locked again
// here. The byte counter has to drop to zero together with the list, since points_frame decides
// evictions by it.
void MaskState::clear_caches_locked() {
  frame_cache_.clear();
  decimated_cache_.clear();
  points_cache_.clear();
  points_cache_bytes_ = 0;
}

// Frames and masks already handed out stay valid, because this only releases the object's own
// share of them.
void MaskState::reset() {
  std::lock_guard lock(cache_mutex_);
  loaded_ = false;
  is_static_ = true;
  type_.reset();
  shape_.reset();
  bytes_per_frame_.reset();
  raw_.reset();
  frame_index_.reset();
  packed_.reset();
  clear_caches_locked();
}

void MaskState::decode(core::ByteView section, const std::string& version) {
  {
    std::lock_guard lock(cache_mutex_);
    clear_caches_locked();
  }
  if (section.empty()) return;
  if (version >= std::string("0.5")) {
    decode_v05(section);
  } else {
    decode_v04(section);
  }
}

// Byte 0 is the type, bytes 1 to 12 are T, H and W, and then each group is a 4-byte length
// followed by that many compressed bytes. Nothing is decompressed here; the loop only records
// where each group lies.
void MaskState::decode_v05(core::ByteView section) {
  if (section.size() < 13) {
    throw core::ValueError(fmt::format("mask section too short: {} bytes, header needs 13", section.size()));
  }
  const int type = section[0];
  const MaskShape shape = checked_shape(core::load_le<std::int32_t>(section, 1),
                                       core::load_le<std::int32_t>(section, 5), core::load_le<std::int32_t>(section, 9));
  // An owned copy, because the index stores offsets into it and later queries decompress from it
  // when the caller's view may be gone.
  auto raw = std::make_shared<const core::Bytes>(section.begin(), section.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> index;
  // Type 0 has a single group whatever T says. An unknown type is still indexed for T groups,
  // although it is then read as static.
  const std::int64_t groups = type == 0 ? 1 : shape.T;
  std::int64_t offset = 13;
  const auto size = static_cast<std::int64_t>(section.size());
  for (std::int64_t g = 0; g < groups; ++g) {
    // A section that ends early gives an index shorter than T instead of an error here; asking for
    // one of the absent frames raises IndexError later.
    if (offset + 4 > size) break;
    const std::int64_t len = core::load_le<std::uint32_t>(section, static_cast<std::size_t>(offset));
    offset += 4;
    // The offset points past the length field: groups of 20 and 30 bytes give (17, 20) and (41,
    // 30).
    index.emplace_back(offset, len);
    offset += len;
  }
  {
    std::lock_guard lock(cache_mutex_);
    type_ = type;
    shape_ = shape;
    bytes_per_frame_ = packed_size(shape.H, shape.W);
    raw_ = std::move(raw);
    frame_index_ = std::move(index);
    // ensure_packed returns early when packed_ is set, so a buffer left from an earlier section
    // would be served for this one.
    packed_.reset();
    loaded_ = true;
  }
  if (type == 0) {
    is_static_ = true;
    print_shape_line("  -> Mask decoded (v0.5): ", shape, " (Static, 1 chunk)");
  } else if (type == 1) {
    is_static_ = false;
    print_shape_line("  -> Mask decoded (v0.5): ", shape, fmt::format(" (Dynamic, {} chunks)", frame_index_->size()));
  } else {
    std::printf("Warning: Unknown mask type %d, treating as Static.\n", type);
    std::fflush(stdout);
    is_static_ = true;
  }
}

// Here the header itself is compressed: the section expands to the same 13 header bytes, followed
// by all frames back to back without length fields.
void MaskState::decode_v04(core::ByteView section) {
  const core::Bytes content = core::ZstdFrameReader().decompress(section, kLegacyMaskMaxBytes);
  if (content.size() < 13) {
    throw core::ValueError(fmt::format("mask content too short: {} bytes, header needs 13", content.size()));
  }
  const int type = content[0];
  const MaskShape shape = checked_shape(core::load_le<std::int32_t>(content, 1),
                                       core::load_le<std::int32_t>(content, 5), core::load_le<std::int32_t>(content, 9));
  {
    std::lock_guard lock(cache_mutex_);
    type_ = type;
    // Dropping the header puts frame t at byte t * bytes_per_frame_. The buffer may be shorter
    // than T frames, so queries check each byte index against its size.
    packed_ = std::make_shared<const core::Bytes>(content.begin() + 13, content.end());
    bytes_per_frame_ = packed_size(shape.H, shape.W);
    shape_ = shape;
    loaded_ = true;
  }
  if (type == 0) {
    is_static_ = true;
    print_shape_line("  -> Mask decoded (v0.4): ", shape, " (Static)");
  } else if (type == 1) {
    is_static_ = false;
    print_shape_line("  -> Mask decoded (v0.4): ", shape, " (Dynamic - Raw)");
  } else {
    std::printf("Warning: Unknown mask type %d, treating as Static.\n", type);
    std::fflush(stdout);
    is_static_ = true;
  }
}

// Decompresses one group into a new buffer and caches nothing; each caller decides how to keep the
// result.
PackedFrame MaskState::decompress_indexed(std::int64_t frame) const {
  if (!frame_index_ || frame < 0 || frame >= static_cast<std::int64_t>(frame_index_->size())) {
    throw core::IndexError("list index out of range");
  }
  const auto [offset, length] = (*frame_index_)[static_cast<std::size_t>(frame)];
  const auto size = static_cast<std::int64_t>(raw_->size());
  // A length that runs past the section is cut to the bytes present: offset 17 with length 100 in
  // a 60-byte section leaves 43.
  const std::int64_t end = std::min(offset + length, size);
  const core::ByteView data(raw_->data() + offset, static_cast<std::size_t>(std::max<std::int64_t>(end - offset, 0)));
  auto out = std::make_shared<const core::Bytes>(
      decompress_frame(data, static_cast<std::size_t>(std::max<std::int64_t>(frame_bytes(), 0))));
  {
    // Takes the mutex for the counter, so callers must not hold it when they call this method.
    std::lock_guard lock(cache_mutex_);
    ++decompressions_;
  }
  return out;
}

FrameMask MaskState::get_mask(std::int64_t t_idx) {
  if (!loaded_) return nullptr;
  const std::int64_t H = shape_->H, W = shape_->W;
  const std::int64_t n = std::max<std::int64_t>(H, 0) * std::max<std::int64_t>(W, 0);
  if (frame_index_) {
    const std::int64_t key = effective_time(t_idx);
    {
      std::lock_guard lock(cache_mutex_);
      // A stored nullptr is a hit too: it records a frame without masked cells and saves
      // decompressing it again.
      if (auto it = frame_cache_.find(key); it != frame_cache_.end()) return it->second;
    }
    const PackedFrame content = decompress_indexed(key);
    const auto bits_available = static_cast<std::int64_t>(content->size()) * 8;
    bool any = false;
    for (std::size_t i = 0; i < content->size() && !any; ++i) {
      if ((*content)[i] == 0) continue;
      // Only bits inside the frame count.
      for (int b = 0; b < 8; ++b) {
        const std::int64_t f = static_cast<std::int64_t>(i) * 8 + b;
        // Padding bits must not make a frame count as masked: a 3 x 5 frame has n = 15, so the
        // last bit of its second byte is ignored.
        if (f < n && ((*content)[i] >> (7 - b) & 1)) { any = true; break; }
      }
    }
    std::lock_guard lock(cache_mutex_);
    if (!any) {
      frame_cache_[key] = nullptr;
      return nullptr;
    }
    auto mask = std::make_shared<core::NdArray<bool>>(core::Shape{H, W}, false);
    for (std::int64_t f = 0; f < std::min(n, bits_available); ++f) {
      (*mask)[f] = ((*content)[static_cast<std::size_t>(f >> 3)] >> (7 - (f & 7)) & 1) != 0;
    }
    // Keeps at most one expanded mask, while the cheap nullptr markers stay until the caches are
    // cleared.
    std::erase_if(frame_cache_, [](const auto& kv) { return kv.second != nullptr; });
    frame_cache_[key] = mask;
    return mask;
  }
  // Legacy buffer: a new array on every call, missing bits read as 0.
  PackedFrame packed;
  {
    std::lock_guard lock(cache_mutex_);
    // The copied shared pointer keeps the buffer alive while the loop below reads it without the
    // lock.
    packed = packed_;
  }
  const std::int64_t B = *bytes_per_frame_;
  const std::int64_t start = effective_time(t_idx) * B;
  auto mask = std::make_shared<core::NdArray<bool>>(core::Shape{std::max<std::int64_t>(H, 0), std::max<std::int64_t>(W, 0)}, false);
  for (std::int64_t f = 0; f < n && f < B * 8; ++f) {
    const std::int64_t byte = start + (f >> 3);
    // Skipped bytes leave their cells false, so a frame that starts past the buffer gives an
    // all-false mask rather than an error.
    if (byte < 0 || byte >= static_cast<std::int64_t>(packed->size())) continue;
    (*mask)[f] = ((*packed)[static_cast<std::size_t>(byte)] >> (7 - (f & 7)) & 1) != 0;
  }
  return mask;
}

// Lays the indexed frames out at a fixed stride of B bytes, so a series can step through time
// without decompressing again. It needs frame_index_ to be set, which its caller tests.
void MaskState::ensure_packed() {
  {
    std::lock_guard lock(cache_mutex_);
    if (packed_) return;
  }
  const std::int64_t B = std::max<std::int64_t>(frame_bytes(), 0);
  // A static mask is read at frame 0 only, whatever count its header gives;
  // a dynamic one has the chunk's frames, so the buffer is bounded by it.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(frame_index_->size()), is_static_ ? 1 : INT64_MAX);
  const auto total = core::product_within({n, B}, PTRDIFF_MAX);
  if (!total) throw core::ValueError(fmt::format("mask frames of {} bytes each are too large", B));
  auto buffer = std::make_shared<core::Bytes>(static_cast<std::size_t>(*total), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const PackedFrame content = decompress_indexed(i);
    // A frame that expands to fewer than B bytes keeps zeros, that is unmasked cells, at its end;
    // a longer one is cut so it cannot run into the next slot.
    std::copy_n(content->begin(), std::min<std::size_t>(content->size(), static_cast<std::size_t>(B)),
                buffer->begin() + i * B);
  }
  std::lock_guard lock(cache_mutex_);
  // Two threads may both get here after building the same content; the later one simply replaces
  // the buffer.
  packed_ = std::move(buffer);
  bytes_per_frame_ = B;
}

core::NdArray<bool> MaskState::get_mask_decimated(std::int64_t t_idx, const std::vector<std::int64_t>& rows,
                                                  const std::vector<std::int64_t>& cols) {
  const auto nr = static_cast<std::int64_t>(rows.size());
  const auto nc = static_cast<std::int64_t>(cols.size());
  core::NdArray<bool> out({nr, nc}, false);
  if (!loaded_) return out;
  const auto [T, H, W] = *shape_;
  const std::int64_t e = effective_time(t_idx);
  // Leaves the grid all false for a frame outside the chunk, and keeps the clamping below from
  // yielding index 0 in a frame without cells.
  if (e < 0 || e >= T || H <= 0 || W <= 0) return out;
  PackedFrame packed;
  std::int64_t base = 0;
  if (frame_index_) {
    {
      std::lock_guard lock(cache_mutex_);
      if (auto it = decimated_cache_.find(e); it != decimated_cache_.end()) packed = it->second;
    }
    if (!packed) {
      packed = decompress_indexed(e);
      std::lock_guard lock(cache_mutex_);
      // Only one packed frame is kept, so repeated grids of the same frame cost one decompression
      // and a new frame displaces the old.
      decimated_cache_.clear();
      decimated_cache_[e] = packed;
    }
  } else {
    std::lock_guard lock(cache_mutex_);
    packed = packed_;
    // The legacy buffer holds all frames, so base moves to frame e; an indexed frame comes alone
    // and base stays 0.
    base = e * packed_size(H, W);
  }
  for (std::int64_t i = 0; i < nr; ++i) {
    const std::int64_t r = clamp_index(rows[static_cast<std::size_t>(i)], H);
    for (std::int64_t j = 0; j < nc; ++j) {
      // Row 2, column 3 of a frame 5 wide is f = 13, found in byte 1 at bit 7 - 5 = 2.
      const std::int64_t f = r * W + clamp_index(cols[static_cast<std::size_t>(j)], W);
      out(i, j) = bit_at(*packed, base + (f >> 3), f);
    }
  }
  return out;
}

PackedFrame MaskState::points_frame(std::int64_t frame) {
  {
    std::lock_guard lock(cache_mutex_);
    for (auto it = points_cache_.begin(); it != points_cache_.end(); ++it) {
      if (it->first == frame) {
        // Relinks the node at the back without copying it, which marks the frame as most recently
        // used.
        points_cache_.splice(points_cache_.end(), points_cache_, it);
        return points_cache_.back().second;
      }
    }
  }
  PackedFrame packed = decompress_indexed(frame);
  const std::size_t n = packed->size();
  // A frame larger than the whole budget would empty the cache and still not fit, so it is
  // returned uncached.
  if (n > kPointsCacheBytes) return packed;
  std::lock_guard lock(cache_mutex_);
  // Another thread may have inserted this frame during the unlocked decompression. Removing that
  // entry first keeps keys unique and the byte count exact.
  std::erase_if(points_cache_, [&](const auto& kv) {
    if (kv.first != frame) return false;
    points_cache_bytes_ -= kv.second->size();
    return true;
  });
  // Evicts from the front until both limits allow the new entry. Two frames of 900,000 bytes fit;
  // a third would bring 2,700,000, over 2,097,152, so the oldest goes.
  while (!points_cache_.empty() &&
         (points_cache_bytes_ + n > kPointsCacheBytes || points_cache_.size() >= kPointsCacheEntries)) {
    points_cache_bytes_ -= points_cache_.front().second->size();
    points_cache_.pop_front();
  }
  points_cache_.emplace_back(frame, packed);
  points_cache_bytes_ += n;
  return packed;
}

core::NdArray<bool> MaskState::get_mask_points(std::int64_t t_idx, const core::NdArray<std::int64_t>& rows,
                                               const core::NdArray<std::int64_t>& cols) {
  if (rows.shape() != cols.shape()) throw core::ValueError("rows and cols must have the same shape");
  core::NdArray<bool> out(rows.shape(), false);
  if (!loaded_) return out;
  const auto [T, H, W] = *shape_;
  const std::int64_t e = effective_time(t_idx);
  if (e < 0 || e >= T) return out;
  PackedFrame packed;
  std::int64_t base = 0;
  if (frame_index_) {
    packed = points_frame(e);
  } else {
    std::lock_guard lock(cache_mutex_);
    packed = packed_;
    base = e * packed_size(H, W);
  }
  if (H <= 0 || W <= 0) return out;
  for (std::int64_t i = 0; i < rows.size(); ++i) {
    // Points outside the frame read the nearest edge cell, whereas get_pixel_mask_series raises
    // IndexError for them.
    const std::int64_t f = clamp_index(rows[i], H) * W + clamp_index(cols[i], W);
    out[i] = bit_at(*packed, base + (f >> 3), f);
  }
  return out;
}

core::NdArray<bool> MaskState::get_pixel_mask_series(std::int64_t row, std::int64_t col, std::int64_t chunk_frames) {
  if (!loaded_) return core::NdArray<bool>({std::max<std::int64_t>(chunk_frames, 0)}, false);
  const auto [T, H, W] = *shape_;
  if (row < 0 || row >= H || col < 0 || col >= W) {
    throw core::IndexError(fmt::format("pixel ({}, {}) is outside the {}x{} mask", row, col, H, W));
  }
  // The first series query on the indexed layout pays for decompressing its frames; later ones
  // reuse the buffer.
  if (frame_index_) ensure_packed();
  PackedFrame packed;
  std::int64_t B = 0;
  {
    std::lock_guard lock(cache_mutex_);
    packed = packed_;
    B = *bytes_per_frame_;
  }
  const std::int64_t f = row * W + col;
  const std::int64_t k = f >> 3;
  const std::int64_t n = std::max<std::int64_t>(T, 0);
  core::NdArray<bool> out({n}, false);
  if (is_static_) {
    // One stored frame answers for every time step, so a single bit fills the series.
    if (n > 0) out.fill(bit_at(*packed, k, f));
    return out;
  }
  // The bit stays the same and the byte moves by B: f = 13 with B = 4 reads bytes 1, 5, 9. A frame
  // absent from the buffer raises IndexError.
  for (std::int64_t t = 0; t < n; ++t) out[t] = bit_at(*packed, t * B + k, f);
  return out;
}

core::NdArray<bool> MaskState::get_point_mask_series(const core::NdArray<std::int64_t>& rows,
                                                     const core::NdArray<std::int64_t>& cols,
                                                     std::int64_t chunk_frames) {
  if (rows.shape() != cols.shape()) throw core::ValueError("rows and cols must have the same shape");
  const std::int64_t n = rows.size();
  if (!loaded_) return core::NdArray<bool>({n, std::max<std::int64_t>(chunk_frames, 0)}, false);
  // series.front() below needs at least one point, so an empty set returns here, still with T
  // columns.
  if (n == 0) return core::NdArray<bool>({0, std::max<std::int64_t>(shape_->T, 0)}, false);
  std::vector<core::NdArray<bool>> series;
  series.reserve(static_cast<std::size_t>(n));
  // One point outside the frame raises and discards the whole answer.
  for (std::int64_t i = 0; i < n; ++i) series.push_back(get_pixel_mask_series(rows[i], cols[i], chunk_frames));
  const std::int64_t len = series.front().size();
  core::NdArray<bool> out({n, len}, false);
  // All series have the same length, so point i fills row i: with length 4, point 2 starts at
  // element 8.
  for (std::int64_t i = 0; i < n; ++i) std::copy(series[i].begin(), series[i].end(), out.data() + i * len);
  return out;
}

std::size_t MaskState::estimated_resident_bytes() const {
  std::lock_guard lock(cache_mutex_);
  // Reports the full allowance of the points cache, not its current use, so the figure does not
  // change as the cache fills.
  return frame_index_ ? kPointsCacheBytes : 0;
}

// Keys come in eviction order, least recently used first.
std::vector<std::int64_t> MaskState::points_cache_keys() const {
  std::lock_guard lock(cache_mutex_);
  std::vector<std::int64_t> keys;
  for (const auto& kv : points_cache_) keys.push_back(kv.first);
  return keys;
}

std::size_t MaskState::points_cache_bytes() const {
  std::lock_guard lock(cache_mutex_);
  return points_cache_bytes_;
}

std::int64_t MaskState::decompressions() const {
  std::lock_guard lock(cache_mutex_);
  return decompressions_;
}

}  // namespace qorv::reader
