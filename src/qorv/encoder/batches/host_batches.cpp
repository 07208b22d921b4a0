/*
 * Turns flat sample positions into filled coordinate and target rows, and settles the buffer
 * count, worker count and target precision that such batches use. The public settings functions
 * collect machine facts and pass them to the rules in detail, which read the environment on every
 * call. Both fill_native_stream_batch overloads lead to fill_batch, which checks shapes before it
 * writes anything, then runs gather_range over the whole batch or over blocks shared by a team.
 * Blocks write disjoint row ranges and only read the sources, so they need no lock among
 * themselves.
 */
#include "qorv/encoder/batches/host_batches.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"
#include "qorv/encoder/training/native_env.hpp"

namespace qorv::encoder {

namespace detail {

std::int64_t stream_prep_threads(std::int64_t cpu_count) {
  // A CPU count of zero or less counts as one: 0 gives 1, 2 gives 2 and 16 gives 4.
  const std::int64_t fallback = std::min<std::int64_t>(std::max<std::int64_t>(cpu_count, 1), 4);
  const std::int64_t threads = env_int_or("PYQORV_NATIVE_STREAM_PREP_THREADS", std::to_string(fallback));
  if (threads <= 0) throw core::ValueError("PYQORV_NATIVE_STREAM_PREP_THREADS must be positive");
  return threads;
}

// Decides whether targets are converted to float16 once, up front, or batch by batch in
// gather_range. Returning `values` is the fallback on every path, so a caller gets a usable array
// whether or not the mirror is built.
ValueArray stream_values(const ValueArray& values, ValueType target_dtype,
                         const std::optional<std::int64_t>& available_bytes) {
  if (target_dtype != ValueType::float16 || values.dtype() == ValueType::float16) return values;
  const std::string mode = env_switch("PYQORV_NATIVE_STREAM_FP16_MIRROR", "auto");
  if (mode == "0" || mode == "false" || mode == "no" || mode == "off") return values;

  const std::int64_t mirror_bytes = values.size() * 2;
  // The size limit is read and checked before the mode is weighed, so a bad limit throws even when
  // the mode would build the mirror regardless of size.
  const double max_mb = env_float_or("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "2048");
  if (max_mb <= 0.0) throw core::ValueError("PYQORV_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive");
  // NaN compares false with everything and so passes the test above; it has to be caught here,
  // before the cap is computed from it.
  if (std::isnan(max_mb)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(max_mb)) throw core::ValueError("cannot convert float infinity to integer");
  const double cap = std::trunc(max_mb * 1048576.0);
  bool fits = static_cast<double>(mirror_bytes) <= cap;
  // A known memory figure adds a second limit, a quarter of it: with 8 GiB available the mirror
  // may take at most 2 GiB. Without a figure the cap alone decides.
  if (available_bytes) {
    fits = fits && mirror_bytes <= static_cast<std::int64_t>(std::trunc(0.25 * static_cast<double>(*available_bytes)));
  }
  // Only "auto" gives way to the limits; any other mode that was not switched off above goes on to
  // the allocation even when the mirror does not fit.
  if (mode == "auto" && !fits) return values;

  ValueArray mirror;
  try {
    mirror = ValueArray(values.f32().astype<core::float16>());
  } catch (const std::bad_alloc&) {
    return values;  // per-batch conversion still works, only slower
  }
  std::cout << "Native CUDA host target mirror: FP16 " << format_mb(mirror_bytes)
            << " (avoids per-batch FP32 conversion)\n"
            << std::flush;
  return mirror;
}

}  // namespace detail

std::int64_t native_stream_buffer_count() {
  const std::int64_t count = detail::env_int_or("PYQORV_NATIVE_STREAM_BUFFERS", "3");
  if (count < 2) throw core::ValueError("PYQORV_NATIVE_STREAM_BUFFERS must be at least 2");
  return count;
}

std::int64_t native_stream_prep_threads() { return detail::stream_prep_threads(detail::cpu_count()); }

// /proc/meminfo is some 1.5 KiB; far more is no meminfo.
constexpr std::size_t kMaxMeminfoBytes = 1 << 16;

// Scans line by line for the MemAvailable entry. If no text could be read, the stream is empty,
// the loop never runs and the result is nullopt, as it is when the entry is absent or holds no
// number.
std::optional<std::int64_t> available_memory_bytes() {
  std::istringstream meminfo(core::read_small_text("/proc/meminfo", kMaxMeminfoBytes).value_or(""));
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:", and the extraction skips the padding after it. The
    // figure is in KiB, so an entry of 16384 returns 16777216 bytes.
    std::istringstream fields(line.substr(13));
    std::int64_t kib = 0;
    if (fields >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

ValueArray native_stream_values(const ValueArray& values, ValueType target_dtype) {
  // The same test as in detail::stream_values, made first so that /proc/meminfo is not read when
  // no mirror can come of it.
  if (target_dtype != ValueType::float16 || values.dtype() == ValueType::float16) return values;
  return detail::stream_values(values, target_dtype, available_memory_bytes());
}

namespace {

[[noreturn]] void out_of_bounds(std::uint64_t index, std::int64_t size) {
  throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", index, size));
}

// Fills destination rows start to end-1 and touches no others, which is what lets several threads
// work on one batch. A bad position throws when its row is reached, so rows before it may already
// be written.
template <typename P, typename V, typename D>
void gather_range(std::span<const P> selected, const core::NdArray<V>& values, const core::NdArray<float>& spatial,
                  const core::NdArray<float>& times, std::uint64_t spatial_size, core::NdArray<float>& coords,
                  core::NdArray<D>& targets, std::int64_t start, std::int64_t end) {
  const std::int64_t rows = values.shape(0);
  const std::int64_t k_count = values.shape(1);
  const std::int64_t slots = spatial.shape(0);
  const std::int64_t frames = times.size();
  for (std::int64_t i = start; i < end; ++i) {
    // A negative position becomes a huge unsigned number, so the upper-bound checks below reject
    // it too and no separate sign test is needed.
    const auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(selected[static_cast<std::size_t>(i)]));
    // With spatial_size 100, position 250 is slot 50 of frame 2. All three bounds are checked
    // before the row is read or written, since the raw pointers below check nothing.
    const std::uint64_t slot = u % spatial_size;
    const std::uint64_t frame = u / spatial_size;
    if (slot >= static_cast<std::uint64_t>(slots)) out_of_bounds(slot, slots);
    if (frame >= static_cast<std::uint64_t>(frames)) out_of_bounds(frame, frames);
    if (u >= static_cast<std::uint64_t>(rows)) out_of_bounds(u, rows);
    float* c = coords.data() + i * 3;
    c[0] = spatial.data()[slot * 2];
    c[1] = spatial.data()[slot * 2 + 1];
    c[2] = times.data()[frame];
    const V* src = values.data() + static_cast<std::int64_t>(u) * k_count;
    D* dst = targets.data() + i * k_count;
    // Equal types are copied as bytes; differing types go through float one value at a time, which
    // is the per-batch cost the float16 mirror avoids.
    if constexpr (std::is_same_v<V, D>) {
      std::memcpy(dst, src, static_cast<std::size_t>(k_count) * sizeof(V));
    } else {
      for (std::int64_t k = 0; k < k_count; ++k) dst[k] = static_cast<D>(static_cast<float>(src[k]));
    }
  }
}

template <typename P>
void fill_batch(std::span<const P> selected, const ValueArray& values, const core::NdArray<float>& spatial_coords,
                const core::NdArray<float>& time_values, std::int64_t spatial_size, core::NdArray<float>& coords,
                ValueArray& targets, core::WorkerTeam* team, std::int64_t workers) {
  const auto n = static_cast<std::int64_t>(selected.size());
  // The dimension tests come first so that shape(1) is asked only of a 2-D array.
  if (values.ndim() != 2 || targets.ndim() != 2 || coords.ndim() != 2 || spatial_coords.ndim() != 2 ||
      spatial_coords.shape(1) < 2) {
    throw core::ValueError("batch gather expects 2-D values, targets, coords and spatial coordinates");
  }
  // Buffers may have more rows than the batch; the surplus rows keep their old contents.
  if (coords.shape(1) != 3 || coords.shape(0) < n || targets.shape(1) != values.shape(1) || targets.shape(0) < n) {
    throw core::ValueError(fmt::format("could not broadcast a batch of {} rows into buffers {} and {}", n,
                                       core::shape_str(coords.shape()), core::shape_str(targets.shape())));
  }
  // gather_range divides by this value, so zero must not get through. An empty batch returns only
  // after these checks and still reports mismatched shapes.
  if (spatial_size <= 0) throw core::ValueError("spatial_size must be positive");
  if (n == 0) return;
  // The element types are resolved once per call of this lambda, outside the row loop, so the
  // inner loop runs on concrete types.
  auto gather = [&](std::int64_t start, std::int64_t end) {
    values.visit([&](const auto& src) {
      targets.visit([&](auto& dst) {
        gather_range(selected, src, spatial_coords, time_values, static_cast<std::uint64_t>(spatial_size), coords,
                     dst, start, end);
      });
    });
  };
  // Rounds up: 16384 rows make one block and 16385 make two. With 40000 rows there are three, the
  // last covering rows 32768 to 39999, hence the min with n below.
  const std::int64_t blocks = (n + kGatherBlockRows - 1) / kGatherBlockRows;
  if (team == nullptr || workers <= 1 || blocks == 1) {
    gather(0, n);
    return;
  }
  // Blocks are handed out one at a time, the caller taking its share, so a
  // worker the scheduler has not run leaves its blocks to the others.
  team->run(blocks, static_cast<int>(std::min<std::int64_t>(workers, blocks)), [&](std::int64_t b, int) {
    gather(b * kGatherBlockRows, std::min(n, (b + 1) * kGatherBlockRows));
  });
}

}  // namespace

void fill_native_stream_batch(std::span<const std::int64_t> selected, const ValueArray& values,
                              const core::NdArray<float>& spatial_coords, const core::NdArray<float>& time_values,
                              std::int64_t spatial_size, core::NdArray<float>& coords, ValueArray& targets,
                              core::WorkerTeam* team, std::int64_t workers) {
  fill_batch(selected, values, spatial_coords, time_values, spatial_size, coords, targets, team, workers);
}

// 32-bit positions are widened without sign in gather_range, so values above 2147483647 stay
// positive.
void fill_native_stream_batch(std::span<const std::uint32_t> selected, const ValueArray& values,
                              const core::NdArray<float>& spatial_coords, const core::NdArray<float>& time_values,
                              std::int64_t spatial_size, core::NdArray<float>& coords, ValueArray& targets,
                              core::WorkerTeam* team, std::int64_t workers) {
  fill_batch(selected, values, spatial_coords, time_values, spatial_size, coords, targets, team, workers);
}

}  // namespace qorv::encoder
