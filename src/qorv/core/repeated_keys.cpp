/*
 * Relies on std::set's insert reporting a repeat, so each mapping needs its own MappingKeys
 * object.
 */
#include "qorv/core/repeated_keys.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

void MappingKeys::add(const std::string& key, std::string_view name) {
  if (!seen_.insert(key).second) throw ValueError(fmt::format("{} is given twice", text_prefix(name)));
}

}  // namespace qorv::core
