// The error of a broken construction invariant (Python's failed assert), kept
// apart from errors.hpp since only the network constructors raise it.
#pragma once

#include "qorv/core/errors.hpp"

namespace qorv::core {

class AssertionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AssertionError"; }
};

}  // namespace qorv::core
