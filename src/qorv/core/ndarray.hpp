// A small n-dimensional array: a shape and contiguous, shared, C-ordered
// storage. Copies share storage (as numpy views do); clone() makes an
// independent copy. Caches hand out arrays of const T so a caller never
// receives memory that someone else will write into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::core {

using Shape = std::vector<std::int64_t>;

inline std::int64_t shape_size(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
    if (d != 0 && n > INT64_MAX / d) throw ValueError("array is too big");
    n *= d;
  }
  return n;
}

template <typename T>
class NdArray {
 public:
  NdArray() = default;
  explicit NdArray(Shape shape) : shape_(std::move(shape)) {
    size_ = shape_size(shape_);
    storage_ = std::shared_ptr<T[]>(new T[static_cast<std::size_t>(std::max<std::int64_t>(size_, 1))]());
  }
  NdArray(Shape shape, T fill) : NdArray(std::move(shape)) { std::fill_n(storage_.get(), size_, fill); }
  // Wraps existing storage; `offset` elements into it.
  NdArray(Shape shape, std::shared_ptr<T[]> storage, std::int64_t offset = 0)
      : shape_(std::move(shape)), storage_(std::move(storage)), offset_(offset) {
    size_ = shape_size(shape_);
  }
  static NdArray from_vector(Shape shape, const std::vector<T>& values) {
    NdArray a(std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != a.size()) throw ValueError("cannot reshape: size mismatch");
    std::copy(values.begin(), values.end(), a.data());
    return a;
  }

  const Shape& shape() const { return shape_; }
  std::int64_t shape(std::size_t axis) const { return shape_.at(axis); }
  std::size_t ndim() const { return shape_.size(); }
  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  explicit operator bool() const { return storage_ != nullptr; }

  T* data() { return storage_.get() + offset_; }
  const T* data() const { return storage_.get() + offset_; }
  std::span<T> span() { return {data(), static_cast<std::size_t>(size_)}; }
  std::span<const T> span() const { return {data(), static_cast<std::size_t>(size_)}; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  // Row-major stride of an axis in elements.
  std::int64_t stride(std::size_t axis) const {
    std::int64_t s = 1;
    for (std::size_t i = axis + 1; i < shape_.size(); ++i) s *= shape_[i];
    return s;
  }

  template <typename... I>
  T& operator()(I... idx) {
    return data()[flat_index({static_cast<std::int64_t>(idx)...})];
  }
  template <typename... I>
  const T& operator()(I... idx) const {
    return data()[flat_index({static_cast<std::int64_t>(idx)...})];
  }
  T& operator[](std::int64_t i) { return data()[i]; }
  const T& operator[](std::int64_t i) const { return data()[i]; }

  // View of item i along the leading axis (shares storage).
  NdArray view(std::int64_t i) const {
    if (shape_.empty() || i < 0 || i >= shape_[0]) throw IndexError("index out of range");
    Shape sub(shape_.begin() + 1, shape_.end());
    return NdArray(sub, storage_, offset_ + i * stride(0));
  }
  // Rows [begin, end) along the leading axis (shares storage).
  NdArray slice(std::int64_t begin, std::int64_t end) const {
    if (shape_.empty() || begin < 0 || end < begin || end > shape_[0]) throw IndexError("slice out of range");
    Shape sub = shape_;
    sub[0] = end - begin;
    return NdArray(sub, storage_, offset_ + begin * stride(0));
  }
  // Same storage, new shape of the same size.
  NdArray reshape(Shape shape) const {
    if (shape_size(shape) != size_) throw ValueError("cannot reshape array: size mismatch");
    return NdArray(std::move(shape), storage_, offset_);
  }
  NdArray clone() const {
    NdArray out(shape_);
    std::copy(begin(), end(), out.data());
    return out;
  }
  void fill(T v) { std::fill(begin(), end(), v); }

  template <typename U>
  NdArray<U> astype() const {
    NdArray<U> out(shape_);
    std::transform(begin(), end(), out.data(), [](const T& v) { return static_cast<U>(v); });
    return out;
  }

  const std::shared_ptr<T[]>& storage() const { return storage_; }

 private:
  std::int64_t flat_index(std::initializer_list<std::int64_t> idx) const {
    // Walks the shape by pointer: an index loop here makes GCC warn of an
    // overflowing iteration count that cannot happen.
    std::int64_t flat = 0;
    const std::int64_t* dim = shape_.data();
    const std::int64_t* const last = dim + shape_.size();
    for (auto i : idx) flat = flat * *dim++ + i;
    for (; dim < last; ++dim) flat *= *dim;
    return flat;
  }

  Shape shape_;
  std::shared_ptr<T[]> storage_;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
};

std::string shape_str(const Shape& shape);  // Python tuple form: (3, 4) or (5,)

}  // namespace qorv::core
