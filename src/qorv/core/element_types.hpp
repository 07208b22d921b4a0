// Element types named as text ("float32", "int16", "u1", ...): the one table
// every reader of such a name goes by, so a setting is refused where it is
// read by the rule the writer of the files applies.
#pragma once

#include <string>

namespace qorv::core {

enum class ElementType { uint8, uint16, int16, uint32, int32, uint64, int64, float32, float64 };

// TypeError "data type '<name>' not understood" for names outside the table
// (canonical names, one-letter codes and their sized forms such as "f4").
ElementType parse_element_type(const std::string& name);

// Whether `name` names an array element type: one of the table above, or
// the signed byte ("int8", "i1", "b", "byte"), which no export writes but a
// configuration may name.
bool is_element_type_name(const std::string& name);

}  // namespace qorv::core
