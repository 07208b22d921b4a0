// Where the GPU compressor's training batches come from: the strided walk
// without replacement over the valid positions (host super-batches, and its
// stride), the time-chunk pool of a streaming source, the device-side batch
// gather and sampling by cumulative importance weights.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {
class ZarrStreamingSource;
}

namespace qorv::encoder::gpugrid {

class QORVCompressor;

// 1 when nn <= 2; else up to 128 draws from [nn/4 + 1, nn) for one coprime
// with nn, 1 when none is.
std::int64_t rand_coprime_stride(std::int64_t nn);

// Position k of a walk over n entries: (offset + k * stride) mod n, exact
// for any n below 2^63.
std::int64_t walk_index(std::int64_t offset, std::int64_t k, std::int64_t stride, std::int64_t n);

// A host tensor over the array's storage (no copy).
torch::Tensor host_tensor(const ValueArray& values);
torch::Tensor host_tensor(const core::NdArray<float>& values);

// (coordinates, targets); both undefined when nothing could be drawn.
struct Batch {
  torch::Tensor coords;
  torch::Tensor targets;
  bool empty() const { return !coords.defined(); }
};

// Coordinates of flat positions: the cell's row of `xyz` and the frame's
// time as the last column (on the tensors' device).
torch::Tensor coords_of(const torch::Tensor& positions, const torch::Tensor& xyz, const torch::Tensor& time_lut,
                        std::int64_t spatial_size);

// Super-batches of valid samples from in-memory training data: one cycle
// delivers every valid position once, in a strided order with a random
// offset and stride; sampling with replacement when the position list
// cannot be built.
class StandardSampler {
 public:
  StandardSampler(ValueArray values, core::NdArray<bool> mask, core::NdArray<float> xyz, torch::Tensor cpu_time_lut,
                  std::int64_t spatial_size, std::int64_t total_pixels);
  Batch operator()(std::int64_t size);

  std::int64_t n() const { return n_; }
  bool fallback() const { return fallback_; }

 private:
  ValueArray values_;
  core::NdArray<bool> mask_;
  core::NdArray<float> xyz_;
  torch::Tensor time_lut_;
  std::int64_t spatial_size_, total_pixels_;
  std::optional<torch::Tensor> pos_;
  std::int64_t n_ = 0, cur_ = 0, offset_ = 0, stride_ = 1;
  bool fallback_ = false;
};

// Super-batches drawn uniformly (with replacement, validity ignored) from a
// pool of whole time chunks of the compressor's streaming source, reloaded
// after a number of uses. The pool lives on the compressor.
class StreamingSampler {
 public:
  StreamingSampler(QORVCompressor& c, core::NdArray<float> xyz, torch::Tensor cpu_time_lut);
  Batch operator()(std::int64_t size);
  void refresh_pool();

 private:
  QORVCompressor& c_;
  core::NdArray<float> xyz_;
  torch::Tensor time_lut_;
};

// Rows `valid_indices` of the device values with their coordinates.
Batch gpu_batch(const torch::Tensor& valid_indices, const torch::Tensor& values, const torch::Tensor& xyz,
                const torch::Tensor& time_lut, std::int64_t spatial_size);

// k indices drawn with probability proportional to the weights whose
// cumulative sums are `cdf` (with replacement).
torch::Tensor cumulative_draw(const torch::Tensor& cdf, std::int64_t k);

// Per row: the squared error averaged over the finite targets (0 without).
torch::Tensor row_errors(const torch::Tensor& preds, const torch::Tensor& targets);

}  // namespace qorv::encoder::gpugrid
