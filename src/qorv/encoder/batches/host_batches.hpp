// Host-fed native training batches: how many buffer pairs circulate, how
// many workers fill one batch, the float16 target mirror, and the parallel
// gather of coordinates and targets into a buffer pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"
#include "qorv/core/parallel.hpp"

namespace qorv::encoder {

// Rows of one block of a parallel gather, about 0.1 ms of copying: a batch
// of at most this many rows is gathered by the caller alone, as waking a
// team costs more than it saves, and beside a training step a team's
// threads would only take cores from the step's.
inline constexpr std::int64_t kGatherBlockRows = 16384;
// The threads of a batch producer's gather team: "qorv-gather1", ...
inline constexpr const char* kGatherTeamName = "qorv-gather";

// PYQORV_NATIVE_STREAM_BUFFERS (default 3, at least 2).
std::int64_t native_stream_buffer_count();
// PYQORV_NATIVE_STREAM_PREP_THREADS (default min(CPUs, 4), positive).
std::int64_t native_stream_prep_threads();
// Physical memory that can be handed out without swapping; nullopt when the
// system gives no figure.
std::optional<std::int64_t> available_memory_bytes();

// The array to gather targets from: `values` itself, or — for float16
// targets and float32 values, when PYQORV_NATIVE_STREAM_FP16_MIRROR allows
// it — a float16 copy (printing one line).
ValueArray native_stream_values(const ValueArray& values, ValueType target_dtype);

// Fills rows 0..n-1 of `coords` (B, 3) and `targets` (B, K) for the n flat
// positions `selected` (position = frame * spatial_size + slot). With a
// team and workers > 1 the batch is cut into blocks of kGatherBlockRows
// rows that up to `workers` threads fill, the caller among them; every
// block has finished when the call returns or throws.
void fill_native_stream_batch(std::span<const std::int64_t> selected, const ValueArray& values,
                              const core::NdArray<float>& spatial_coords, const core::NdArray<float>& time_values,
                              std::int64_t spatial_size, core::NdArray<float>& coords, ValueArray& targets,
                              core::WorkerTeam* team = nullptr, std::int64_t workers = 1);
void fill_native_stream_batch(std::span<const std::uint32_t> selected, const ValueArray& values,
                              const core::NdArray<float>& spatial_coords, const core::NdArray<float>& time_values,
                              std::int64_t spatial_size, core::NdArray<float>& coords, ValueArray& targets,
                              core::WorkerTeam* team = nullptr, std::int64_t workers = 1);

namespace detail {
// The rules behind the functions above, with the machine facts passed in.
std::int64_t stream_prep_threads(std::int64_t cpu_count);
ValueArray stream_values(const ValueArray& values, ValueType target_dtype,
                         const std::optional<std::int64_t>& available_bytes);
}  // namespace detail

}  // namespace qorv::encoder
