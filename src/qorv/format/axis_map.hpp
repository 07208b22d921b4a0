// A small insertion-ordered map keyed by axis name. Chunk bounds, the chunk
// grid and lookup arguments are keyed this way: the order is the order the
// document was written in (and is written back in), while equality looks at
// content only, so two maps with the same members in another order are equal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::format {

template <typename V>
class AxisMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  AxisMap() = default;
  // A repeated key keeps its first position and takes the last value, as a
  // dictionary literal does.
  AxisMap(std::initializer_list<value_type> init) {
    for (const auto& [key, value] : init) set(key, value);
  }

  const V* find(std::string_view key) const {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const value_type& kv) { return kv.first == key; });
    return it == items_.end() ? nullptr : &it->second;
  }
  V* find(std::string_view key) {
    return const_cast<V*>(static_cast<const AxisMap&>(*this).find(key));
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // KeyError naming the key when it is absent.
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw core::KeyError(std::string(key));
  }

  // Inserts at the end, or replaces the value of an existing key in place.
  void set(std::string key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
    } else {
      items_.emplace_back(std::move(key), std::move(value));
    }
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const AxisMap& x, const AxisMap& y) {
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const V* other = y.find(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  std::vector<value_type> items_;
};

}  // namespace qorv::format
