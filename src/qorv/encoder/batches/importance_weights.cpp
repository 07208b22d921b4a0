// The error-weighted importance distribution: one evaluation of the model
// over the listed samples, chunk by chunk, turned into a sampler state.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"

namespace qorv::encoder {

namespace {

[[noreturn]] void weight_out_of_bounds(std::uint64_t index, std::int64_t size) {
  throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", index, size));
}

// Works in three steps: check the positions and turn them into coordinates, run the model on all
// rows at once, then reduce each row's errors to one weight. `weights` must have room for one
// float per position.
template <typename V>
void chunk_weights(const FieldForward& forward, const core::NdArray<V>& values,
                   std::span<const std::int64_t> positions, const core::NdArray<float>& spatial,
                   const core::NdArray<float>& times, std::uint64_t spatial_size, float alpha, float* weights) {
  const auto rows = static_cast<std::int64_t>(positions.size());
  const std::int64_t k_count = values.shape(1);
  core::NdArray<float> coords({rows, 3});
  for (std::int64_t i = 0; i < rows; ++i) {
    const auto u = static_cast<std::uint64_t>(positions[static_cast<std::size_t>(i)]);
    // A position is frame * spatial_size + slot, so 250 with spatial_size 100 splits into slot 50
    // and frame 2.
    const std::uint64_t slot = u % spatial_size;
    const std::uint64_t frame = u / spatial_size;
    if (slot >= static_cast<std::uint64_t>(spatial.shape(0))) weight_out_of_bounds(slot, spatial.shape(0));
    if (frame >= static_cast<std::uint64_t>(times.size())) weight_out_of_bounds(frame, times.size());
    // A negative position became a huge unsigned number in the cast, so this bound refuses it too.
    // The check must stay ahead of the second loop, which indexes the targets by position without
    // testing again.
    if (u >= static_cast<std::uint64_t>(values.shape(0))) weight_out_of_bounds(u, values.shape(0));
    coords(i, 0) = spatial.data()[slot * 2];
    coords(i, 1) = spatial.data()[slot * 2 + 1];
    coords(i, 2) = times.data()[frame];
  }
  const core::NdArray<float> prediction = forward(coords);
  // The loop below walks the prediction by raw pointer with a stride of k_count, so another shape
  // would read the wrong cells or run past the end.
  if (prediction.ndim() != 2 || prediction.shape(0) != rows || prediction.shape(1) != k_count) {
    throw core::ValueError(fmt::format("operands could not be broadcast together with shapes {} {}",
                                       core::shape_str(prediction.shape()), core::shape_str({rows, k_count})));
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    const V* target = values.data() + static_cast<std::int64_t>(positions[static_cast<std::size_t>(i)]) * k_count;
    const float* pred = prediction.data() + i * k_count;
    float sum = 0.0f;
    std::int64_t counted = 0;
    for (std::int64_t k = 0; k < k_count; ++k) {
      const auto v = static_cast<float>(target[k]);
      // Missing targets are masked out of the loss, so they say nothing
      // about how well the model fits this sample.
      if (!std::isfinite(v)) continue;
      const float d = pred[k] - v;
      sum += d * d;
      ++counted;
    }
    const float error = counted > 0 ? sum / static_cast<float>(counted) : 0.0f;
    // Targets (0.5, NaN) with predictions (0.7, 9) leave one counted error, 0.04, which alpha 0.5
    // makes a weight of about 0.2. The small addend keeps a perfectly fitted sample above zero. A
    // NaN error passes through std::max as its first argument, so the caller's finiteness test
    // still sees it.
    weights[i] = std::pow(std::max(error, 0.0f), alpha) + 1e-8f;
  }
}

}  // namespace

// Four batches of rows, held between 8192 and 65536: a batch size of 1000 gives 8192, 10000 gives
// 40000 and 524288 gives 65536.
std::int64_t importance_eval_chunk(std::int64_t batch_size) {
  return std::max<std::int64_t>(std::min<std::int64_t>(4 * batch_size, 65536), 8192);
}

SamplerState importance_sampler_state(const FieldForward& forward, const ValueArray& values,
                                      std::span<const std::int64_t> valid_positions,
                                      const core::NdArray<float>& spatial_coords,
                                      const core::NdArray<float>& time_values, std::int64_t spatial_size,
                                      std::int64_t batch_size, double alpha) {
  if (values.ndim() != 2) throw core::ValueError("importance sampling expects 2-D target values");
  if (spatial_size <= 0) throw core::ValueError("spatial_size must be positive");
  const auto n = static_cast<std::int64_t>(valid_positions.size());
  std::vector<float> weights(static_cast<std::size_t>(n));
  const std::int64_t chunk = importance_eval_chunk(batch_size);
  // Each chunk writes from its own start, so weight i belongs to valid_positions[i]. With 20000
  // positions and a chunk of 8192, the last chunk covers 3616 rows.
  for (std::int64_t start = 0; start < n; start += chunk) {
    const std::int64_t end = std::min(start + chunk, n);
    values.visit([&](const auto& arr) {
      chunk_weights(forward, arr, valid_positions.subspan(static_cast<std::size_t>(start), end - start),
                    spatial_coords, time_values, static_cast<std::uint64_t>(spatial_size),
                    static_cast<float>(alpha), weights.data() + start);
    });
  }
  if (weights.empty()) throw core::ValueError("zero-size array to reduction operation minimum which has no identity");
  // A single non-finite weight is enough to replace the whole table with ones, the finite weights
  // included.
  const bool finite = std::all_of(weights.begin(), weights.end(), [](float w) { return std::isfinite(w); });
  if (!finite) {
    std::cout << "Warning: importance weights are not finite (the model predicts non-finite values); "
                 "sampling uniformly until the next refresh.\n"
              << std::flush;
    std::fill(weights.begin(), weights.end(), 1.0f);
  }
  return build_sampler_state(std::move(weights));
}

}  // namespace qorv::encoder
