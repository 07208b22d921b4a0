#include "qorv/core/errors.hpp"

#include "qorv/core/pyformat.hpp"

namespace qorv::core {

std::string KeyError::str() const { return repr_str(message()); }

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
