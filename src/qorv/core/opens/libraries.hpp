// Shared libraries a run opens: a library named by a path (a plugin a
// variable names) is checked as a named input before the loader sees it,
// so a named pipe, a device, a folder, a loop of links or a missing file is
// one line, not a loader that waits on the pipe or reads the device.
#pragma once

#include <filesystem>

namespace qorv::core {

// dlopen of `library` with `flags`. A name holding a '/' is a file: it is
// opened by open_input's rule first, whose refusal (OSError,
// FileNotFoundError, IsADirectoryError naming it) is raised. A bare name
// ("libcuda.so.1") is looked up on the system's library path by the loader.
// nullptr when the loader refuses; dlerror() says why.
void* open_library(const std::filesystem::path& library, int flags);

}  // namespace qorv::core
