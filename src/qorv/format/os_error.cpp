// errno -> OSError family, shared by the archive and container code.
#include "qorv/format/os_error.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::format::detail {

void raise_os_error(int err, const std::filesystem::path& path) { core::raise_os_error(err, path); }

void raise_os_error(const std::filesystem::filesystem_error& e) {
  raise_os_error(e.code().value(), e.path1());
}

}  // namespace qorv::format::detail
