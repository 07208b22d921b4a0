// Compute kernels of the field shared by the CPU trainer and decoder: the
// grid encoding of a chunk of points, the MLP on a chunk held feature-major
// (row i of a chunk matrix holds input or activation i of every point, `ld`
// floats apart), and the backward passes. Every sum runs in a fixed order, so
// a value does not depend on the chunk it was computed in or on the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/engine/model_config.hpp"

namespace qorv::engine::detail {

inline constexpr int kLanes = 16;  // points per vector group

inline int round_up_lanes(std::int64_t n) { return static_cast<int>((n + kLanes - 1) / kLanes * kLanes); }

// Float buffer aligned to 64 bytes.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t n) { resize(n); }
  void resize(std::size_t n);  // contents are not kept
  void zero();
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t size_ = 0;
};

struct LevelPlan {
  float scale = 0;
  std::int64_t res = 0, res2 = 0, table = 0;
  std::uint32_t mask = 0;  // table - 1 on hashed levels (tables are powers of two there)
  bool hashed = false;
  std::int64_t offset = 0;  // absolute start in the flat weight vector
  int features = 0;
  int feature_row = 0;  // first row of the level's features in the chunk input
  int dim = 0;
  std::int64_t cost = 0;  // relative work of the level's backward pass
};

struct LayerPlan {
  int out = 0, in = 0, stride = 0;  // stride: row length of the stored block
  std::int64_t offset = 0;
  bool relu = false;
  int in_row = 0, out_row = 0;  // first row of input / output in the activation stack
};

struct FieldPlan {
  std::vector<LevelPlan> levels;  // spatial levels, then temporal
  std::vector<LayerPlan> layers;
  float spatial_scale = 1.0f;
  int in_dim = 0, padded_in = 0, width = 0, out = 0;
  int act_rows = 0;  // rows of the activation stack: input, hidden outputs, output
  int max_rows = 0;  // widest layer input or output
  std::int64_t weight_count = 0, grid_params = 0;
};

FieldPlan make_plan(const NetworkLayout& layout);

// Row stride of chunk matrices for `cols` columns: one lane group more, so
// that rows of power-of-two length do not all fall into the same cache sets.
inline int row_stride(int cols) { return cols + kLanes; }

// Writes the padded input rows of `n` points (coords: n rows of x, y, t) into
// rows 0 .. padded_in - 1 of `x` (row stride `ld`, pad rows 1.0); columns
// n .. cols - 1 (cols a multiple of kLanes) are filled as for the origin so
// every lane holds finite values.
void encode_chunk(const FieldPlan& plan, const float* weights, const float* coords, int n, int cols, int ld,
                  float* x);

// Runs the MLP over `groups` lane groups of the activation stack `acts`
// (act_rows rows of `ld` floats, input already in place).
void mlp_forward(const FieldPlan& plan, const float* weights, int groups, int ld, float* acts);

// Copies the output rows of the first `n` points to row-major n x out values.
void store_outputs(const FieldPlan& plan, const float* acts, int n, int ld, float* out);

// Backward through the MLP for one chunk. `dy` holds the output gradient
// (out rows, ld); `wt` the transposed weight matrices (see transpose_layers);
// `scratch` two buffers of max_rows x ld floats. Writes the chunk's weight
// gradient into `dw` (the decoder part of the flat layout, assigned, padding
// untouched) and the gradient of the first in_dim input rows into `dx`
// (in_dim rows of `ld`).
void mlp_backward(const FieldPlan& plan, const float* wt, const float* acts, const float* dy, int groups, int ld,
                  float* scratch_a, float* scratch_b, float* dw, float* dx);

// Transposed copies of the layers' weight matrices (in x out each), packed.
void transpose_layers(const FieldPlan& plan, const float* weights, std::vector<float>& wt);

// Adds the gradient of one grid level for points [0, n): coords rows of
// (x, y, t), dfeat the level's `features` rows of the feature gradient, each
// `dfeat_stride` floats apart, point-indexed. Points in order, corners in
// order, so the sum into every entry is fixed.
void level_backward(const FieldPlan& plan, const LevelPlan& level, const float* coords, std::int64_t n,
                    const float* dfeat, std::int64_t dfeat_stride, float* grad);

// The SIMD kernels built for one instruction set, for each set this CPU
// runs (the first is the one in use): the MLP's dense layer and weight
// gradient, and the corner rows and weights of kLanes points in a 2-D or
// 3-D grid level. Every set gives the same bits.
using DenseKernel = void (*)(const float* w, int w_stride, int out, int in, const float* x, float* y, int ld,
                             int groups, bool relu);
using WeightGradientKernel = void (*)(const float* dy, int out, const float* x, int in, int ld, int groups,
                                      float* dw, int w_stride);
using LocateKernel = void (*)(const LevelPlan& level, const float* const* pos, std::int32_t* rows, float* wts);
struct SimdKernelSet {
  const char* isa;
  DenseKernel dense;
  WeightGradientKernel weight_gradient;
  LocateKernel locate[2];  // 2-D, 3-D levels
};
std::vector<SimdKernelSet> simd_kernel_sets();

}  // namespace qorv::engine::detail
