// Fused host batch gather (see batch_gather.hpp).
#include "qorv/engine/batch_gather.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/parallel.hpp"

namespace qorv::engine {

namespace {

// (offset + step * stride) mod count, exact: the product can pass 2^64 on
// large pools, and a wrapped product would no longer visit a permutation.
inline std::uint64_t strided_index(std::uint64_t offset, std::uint64_t step, std::uint64_t stride,
                                   std::uint64_t count) {
  // The largest possible sum, (2^64-1) + (2^64-1)^2, is still below 2^128, so the 128-bit value
  // cannot wrap. With offset 5, step 3, stride 7 and count 10 it is 26, giving index 6. `count`
  // must not be zero here.
  const unsigned __int128 v = static_cast<unsigned __int128>(offset) +
                              static_cast<unsigned __int128>(step) * static_cast<unsigned __int128>(stride);
  return static_cast<std::uint64_t>(v % count);
}


// Checks every argument and every position the batch will read, before
// anything is written.
template <typename V>
std::int64_t check(std::span<const std::int64_t> valid, std::span<const V> values, std::span<const float> spatial,
                   std::span<const float> times, std::int64_t spatial_size, std::uint64_t start, std::uint64_t stride,
                   std::uint64_t offset, std::span<float> coords, std::size_t targets_size) {
  // Tested first because the size of `valid` is the modulus of strided_index. An empty list throws
  // even when the batch itself has no rows.
  if (valid.empty()) throw core::ValueError("NativeBatchGather.fill needs at least one valid position");
  if (spatial_size <= 0) throw core::ValueError("NativeBatchGather.fill needs a positive spatial_size");
  if (coords.size() % 3 != 0) throw core::ValueError("NativeBatchGather.fill coords must have shape (B, 3)");
  const std::size_t rows = coords.size() / 3;
  // An empty batch leaves here, before `rows` becomes a divisor. The targets are not examined in
  // that case, and the returned 0 is not a channel count.
  if (rows == 0) return 0;
  if (targets_size % rows != 0) throw core::ValueError("NativeBatchGather.fill targets do not match the batch rows");
  // The channel count comes from the target buffer, not from a parameter: 12 target values for 4
  // rows mean 3 channels, and `values` must then divide into rows of 3.
  const std::size_t channels = targets_size / rows;
  if (channels == 0 || values.size() % channels != 0) {
    throw core::ValueError("NativeBatchGather.fill values do not have " + std::to_string(channels) + " channels");
  }
  const std::uint64_t value_rows = values.size() / channels;
  const std::uint64_t spatial_rows = spatial.size() / 2;
  const std::uint64_t count = valid.size();
  if (count == 0 && rows > 0) throw core::ValueError("NativeBatchGather.fill has no valid positions to draw from");
  // Walks the same index sequence as the copy loop in gather, on the calling thread, so a bad
  // position throws before the first write. The two index expressions must stay identical.
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t k = strided_index(offset, start + i, stride, count);
    const std::int64_t p = valid[k];
    // The sign is tested first because the casts below would turn a negative position into a huge
    // number. With spatial_size 100, position 250 needs spatial row 50 and time index 2, so at
    // least 51 spatial rows and 3 time values.
    if (p < 0 || static_cast<std::uint64_t>(p) >= value_rows ||
        static_cast<std::uint64_t>(p % spatial_size) >= spatial_rows ||
        static_cast<std::uint64_t>(p / spatial_size) >= times.size()) {
      throw core::IndexError("NativeBatchGather.fill position " + std::to_string(p) + " is outside the arrays");
    }
  }
  return static_cast<std::int64_t>(channels);
}

// Shared body of both fill overloads. V is only an element size here: target rows are copied as
// bytes, so float16 bits arrive unchanged and no conversion takes place.
template <typename V>
void gather(std::int64_t workers, std::span<const std::int64_t> valid, std::span<const V> values,
            std::span<const float> spatial, std::span<const float> times, std::int64_t spatial_size,
            std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::span<float> coords,
            std::span<V> targets) {
  const std::int64_t channels =
      check(valid, values, spatial, times, spatial_size, start, stride, offset, coords, targets.size());
  const std::int64_t rows = static_cast<std::int64_t>(coords.size() / 3);
  if (rows == 0) return;
  const std::uint64_t count = valid.size();
  if (count == 0 && rows > 0) throw core::ValueError("NativeBatchGather.fill has no valid positions to draw from");
  // One thread per started 1024 rows, limited by `workers`: 5000 rows with 8 workers give 5000 /
  // 1024 + 1 = 5 threads.
  const int threads = static_cast<int>(std::clamp<std::int64_t>(std::min(workers, rows / 1024 + 1), 1, 1024));
  constexpr std::int64_t kRows = 1024;
  core::parallel_for((rows + kRows - 1) / kRows, threads, [&](std::int64_t block, int) {
  for (std::int64_t i = block * kRows; i < std::min(rows, (block + 1) * kRows); ++i) {
    // Each index is computed from the row number, not stepped from the previous row, so a block
    // can start anywhere and the split cannot change the batch. When stride and count share no
    // factor, `count` consecutive steps visit each valid position once; more rows than that repeat
    // positions.
    const std::uint64_t k = strided_index(offset, start + static_cast<std::uint64_t>(i), stride, count);
    const std::int64_t p = valid[k];
    const std::int64_t s = p % spatial_size;
    coords[static_cast<std::size_t>(3 * i)] = spatial[static_cast<std::size_t>(2 * s)];
    coords[static_cast<std::size_t>(3 * i + 1)] = spatial[static_cast<std::size_t>(2 * s + 1)];
    coords[static_cast<std::size_t>(3 * i + 2)] = times[static_cast<std::size_t>(p / spatial_size)];
    // Row i writes only its own three coordinates and its own `channels` targets, so blocks need
    // no locking.
    std::memcpy(targets.data() + i * channels, values.data() + p * channels,
                static_cast<std::size_t>(channels) * sizeof(V));
  }
  });
}

}  // namespace

BatchGather::BatchGather(std::int64_t workers) : workers_(std::max<std::int64_t>(1, workers)) {}

void BatchGather::fill(std::span<const std::int64_t> valid_positions, std::span<const float> values,
                       std::span<const float> spatial_coords, std::span<const float> time_values,
                       std::int64_t spatial_size, std::uint64_t start, std::uint64_t stride, std::uint64_t offset,
                       std::span<float> coords, std::span<float> targets) const {
  gather<float>(workers_, valid_positions, values, spatial_coords, time_values, spatial_size, start, stride, offset,
                coords, targets);
}

void BatchGather::fill(std::span<const std::int64_t> valid_positions, std::span<const std::uint16_t> values_f16,
                       std::span<const float> spatial_coords, std::span<const float> time_values,
                       std::int64_t spatial_size, std::uint64_t start, std::uint64_t stride, std::uint64_t offset,
                       std::span<float> coords, std::span<std::uint16_t> targets_f16) const {
  gather<std::uint16_t>(workers_, valid_positions, values_f16, spatial_coords, time_values, spatial_size, start,
                        stride, offset, coords, targets_f16);
}

}  // namespace qorv::engine
