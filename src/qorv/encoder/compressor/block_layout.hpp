// The block layout of training values: one sample per block of bh x bw
// pixels and frame, its outputs the block's cells in row-major order
// (output k = (i * bw + j) * C + b), and the validity of each block.
#pragma once

#include <cstdint>
#include <memory>

#include "qorv/core/float16.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::encoder {

// (T*H*W, C) values as (T*Hb*Wb, bh*bw*C), cells beyond the cube 0. The
// result lives in `storage` when one is given (room for all its elements),
// else in a new array. Defined for float and float16.
template <typename T>
core::NdArray<T> block_values(const core::NdArray<T>& flat, std::int64_t t_count, std::int64_t h, std::int64_t w,
                              std::int64_t c_count, std::int64_t bh, std::int64_t bw,
                              std::shared_ptr<T[]> storage = nullptr);

// T*H*W pixel flags as T*Hb*Wb block flags: a block is valid when one of its
// pixels is.
core::NdArray<bool> block_validity(const core::NdArray<bool>& valid, std::int64_t t_count, std::int64_t h,
                                   std::int64_t w, std::int64_t bh, std::int64_t bw);

}  // namespace qorv::encoder
