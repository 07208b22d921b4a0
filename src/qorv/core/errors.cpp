/*
 * Rethrows and formats exceptions, using dynamic_cast to tell Error from other types, which keep
 * what() as their text.
 */
#include "qorv/core/errors.hpp"

#include "qorv/core/pyformat.hpp"

namespace qorv::core {

std::string KeyError::str() const { return repr_str(message()); }

void rethrow_in_context(std::string_view context) {
  try {
    throw;
  } catch (const Error& e) {
    // The virtual raise_with keeps the most derived kind; with context "a", "bad" becomes "a:
    // bad", and a second pass leaves it unchanged.
    if (e.message().find(context) == std::string::npos) e.raise_with(std::string(context) + ": " + e.message());
    throw;
  }
}

std::string error_str(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    return err->str();
  }
  return e.what();
}

std::string error_line(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  std::string kind = err ? err->kind() : "Exception";
  std::string text = error_str(e);
  return text.empty() ? kind : kind + ": " + text;
}

}  // namespace qorv::core
