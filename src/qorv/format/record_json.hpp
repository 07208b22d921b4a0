// JSON helpers shared by the records of the two documents: reading optional
// and list members, and content equality of JSON values (objects equal when
// they hold the same members whatever their order; the ordered JSON type's
// own == also compares member order).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format::detail {

// The member as stored, or nullopt when it is missing or null.
std::optional<core::Json> optional_member(const core::Json& d, std::string_view key);
// The member, which must be an array (TypeError otherwise), or `fallback`
// when it is missing.
const core::Json& list_member(const core::Json& d, std::string_view key, const core::Json& fallback);
// An array of integers (integer conversion of each item); other kinds are a
// TypeError naming `what`, an item that does not convert an error naming
// "<what>[i]".
std::vector<std::int64_t> int_list(const core::Json& v, std::string_view what);
core::Json int_array(const std::vector<std::int64_t>& v);

// Runs `read` (the reading of one member) and puts the member's name before
// the message of an error it raises: "size_bytes: cannot convert float
// infinity to integer". A missing key (KeyError) passes unchanged, for the
// document's reader to say which record lacks it.
template <typename Read>
auto named_member(std::string_view name, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const core::KeyError&) {
    throw;
  } catch (const core::Error& e) {
    e.raise_with(std::string(name) + ": " + e.message());
    throw;  // not reached: raise_with throws, but through a virtual call
  }
}

bool json_equal(const core::Json& x, const core::Json& y);
bool json_equal(const std::optional<core::Json>& x, const std::optional<core::Json>& y);

}  // namespace qorv::format::detail
