// errno -> OSError family, shared by the archive and container code.
#include "qorv/format/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::format::detail {

void raise_os_error(int err, const std::filesystem::path& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": " + core::repr_str(path.string());
  switch (err) {
    case ENOENT: throw core::FileNotFoundError(message);
    case EEXIST: throw core::FileExistsError(message);
    case EISDIR: throw core::IsADirectoryError(message);
    default: throw core::OSError(message);
  }
}

void raise_os_error(const std::filesystem::filesystem_error& e) {
  raise_os_error(e.code().value(), e.path1());
}

}  // namespace qorv::format::detail
