// Training arrays whose element type is chosen at run time: float16 or
// float32 (the compressor's training precision). One holder, so cubes,
// targets and pools pass through the encoder without templates leaking into
// every signature.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/training/training_targets.hpp"

namespace qorv::encoder {

enum class ValueType { float16, float32 };

inline const char* value_type_name(ValueType t) { return t == ValueType::float16 ? "float16" : "float32"; }
inline std::int64_t value_type_size(ValueType t) { return t == ValueType::float16 ? 2 : 4; }

template <typename T>
constexpr ValueType value_type_of();
template <>
constexpr ValueType value_type_of<float>() { return ValueType::float32; }
template <>
constexpr ValueType value_type_of<core::float16>() { return ValueType::float16; }

// None, or an NdArray of float16 or float32. Copies share storage, as the
// arrays themselves do.
class ValueArray {
 public:
  ValueArray() = default;
  ValueArray(core::NdArray<float> a) : v_(std::move(a)) {}          // NOLINT(implicit)
  ValueArray(core::NdArray<core::float16> a) : v_(std::move(a)) {}  // NOLINT(implicit)

  // A zero-filled array of the given type and shape.
  static ValueArray zeros(ValueType type, core::Shape shape) {
    if (type == ValueType::float16) return ValueArray(core::NdArray<core::float16>(std::move(shape)));
    return ValueArray(core::NdArray<float>(std::move(shape)));
  }

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  explicit operator bool() const { return !is_none(); }
  ValueType dtype() const {
    require();
    return std::holds_alternative<core::NdArray<core::float16>>(v_) ? ValueType::float16 : ValueType::float32;
  }
  bool is_f16() const { return std::holds_alternative<core::NdArray<core::float16>>(v_); }
  bool is_f32() const { return std::holds_alternative<core::NdArray<float>>(v_); }

  // Calls f with the typed array (NdArray<float>& or NdArray<float16>&).
  template <typename F>
  decltype(auto) visit(F&& f) {
    require();
    if (auto* p = std::get_if<core::NdArray<float>>(&v_)) return f(*p);
    return f(std::get<core::NdArray<core::float16>>(v_));
  }
  template <typename F>
  decltype(auto) visit(F&& f) const {
    require();
    if (auto* p = std::get_if<core::NdArray<float>>(&v_)) return f(*p);
    return f(std::get<core::NdArray<core::float16>>(v_));
  }

  const core::Shape& shape() const {
    return visit([](const auto& a) -> const core::Shape& { return a.shape(); });
  }
  std::int64_t shape(std::size_t axis) const { return shape().at(axis); }
  std::size_t ndim() const { return shape().size(); }
  std::int64_t size() const {
    return visit([](const auto& a) { return a.size(); });
  }
  std::int64_t nbytes() const { return size() * value_type_size(dtype()); }

  core::NdArray<float>& f32() {
    if (auto* p = std::get_if<core::NdArray<float>>(&v_)) return *p;
    throw core::TypeError("expected a float32 array");
  }
  const core::NdArray<float>& f32() const { return const_cast<ValueArray*>(this)->f32(); }
  core::NdArray<core::float16>& f16() {
    if (auto* p = std::get_if<core::NdArray<core::float16>>(&v_)) return *p;
    throw core::TypeError("expected a float16 array");
  }
  const core::NdArray<core::float16>& f16() const { return const_cast<ValueArray*>(this)->f16(); }

  // Same storage, new shape.
  ValueArray reshape(core::Shape shape) const {
    return visit([&](const auto& a) { return ValueArray(a.reshape(std::move(shape))); });
  }
  // The array itself when it already has `type`, else a converted copy.
  ValueArray astype(ValueType type) const {
    if (dtype() == type) return *this;
    if (type == ValueType::float32) {
      return ValueArray(f16().astype<float>());
    }
    return ValueArray(f32().astype<core::float16>());
  }
  // The same array (shared storage) in the trainer binding's target form.
  TargetArray to_targets() const {
    return visit([](const auto& a) { return TargetArray(a); });
  }
  static ValueArray from_targets(const TargetArray& t) {
    return std::visit([](const auto& a) { return ValueArray(a); }, t);
  }
  // A float32 array with these values (the array itself when float32).
  core::NdArray<float> to_f32() const { return astype(ValueType::float32).f32(); }

 private:
  void require() const {
    if (is_none()) throw core::TypeError("array is None");
  }
  std::variant<std::monostate, core::NdArray<float>, core::NdArray<core::float16>> v_;
};

}  // namespace qorv::encoder
