// Turns errno values and std::filesystem failures into the library's OSError
// family, with messages in the "[Errno 2] No such file or directory: 'p'" form.
#pragma once

#include <filesystem>
#include <string>

namespace qorv::format::detail {

[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path);
[[noreturn]] void raise_os_error(const std::filesystem::filesystem_error& e);

// Runs `f`, rethrowing a std::filesystem failure as an OSError.
template <typename F>
decltype(auto) fs_call(F&& f) {
  try {
    return f();
  } catch (const std::filesystem::filesystem_error& e) {
    raise_os_error(e);
  }
}

}  // namespace qorv::format::detail
