// The table of element-type names.
#include "qorv/core/element_types.hpp"

#include <map>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

// Matching is exact and case-sensitive: "I" is uint32 but "i" is int32. The digit in a short form
// counts bytes while that in a long name counts bits, so "u8" is uint64, not uint8. The plain
// names are the wide types: "int" and "float" are 64-bit, "intc" and "f" 32-bit.
ElementType parse_element_type(const std::string& name) {
  static const std::map<std::string, ElementType> kNames = {
      {"uint8", ElementType::uint8},     {"u1", ElementType::uint8},      {"B", ElementType::uint8},
      {"ubyte", ElementType::uint8},     {"uint16", ElementType::uint16}, {"u2", ElementType::uint16},
      {"H", ElementType::uint16},        {"ushort", ElementType::uint16}, {"int16", ElementType::int16},
      {"i2", ElementType::int16},        {"h", ElementType::int16},       {"short", ElementType::int16},
      {"uint32", ElementType::uint32},   {"u4", ElementType::uint32},     {"I", ElementType::uint32},
      {"uintc", ElementType::uint32},    {"int32", ElementType::int32},   {"i4", ElementType::int32},
      {"i", ElementType::int32},         {"intc", ElementType::int32},    {"uint64", ElementType::uint64},
      {"u8", ElementType::uint64},       {"uint", ElementType::uint64},   {"int64", ElementType::int64},
      {"i8", ElementType::int64},        {"int", ElementType::int64},     {"float32", ElementType::float32},
      {"f4", ElementType::float32},      {"f", ElementType::float32},     {"single", ElementType::float32},
      {"float64", ElementType::float64}, {"f8", ElementType::float64},    {"d", ElementType::float64},
      {"double", ElementType::float64},  {"float", ElementType::float64},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) throw TypeError("data type " + repr_str(name) + " not understood");
  return it->second;
}

bool is_element_type_name(const std::string& name) {
  // These names have no ElementType value, so parse_element_type throws for them; a true result
  // here does not promise that the name can be parsed.
  if (name == "int8" || name == "i1" || name == "b" || name == "byte") return true;
  // Asking the parser itself keeps both functions on one table. Only its TypeError means "no";
  // other exceptions pass through.
  try {
    parse_element_type(name);
    return true;
  } catch (const TypeError&) {
    return false;
  }
}

}  // namespace qorv::core
