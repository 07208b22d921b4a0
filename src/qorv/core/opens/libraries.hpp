// Shared libraries a run opens: a library named by a path (a plugin a
// variable names) is checked as a named input before the loader sees it,
// so a named pipe, a device, a folder, a loop of links or a missing file is
// one line, not a loader that waits on the pipe or reads the device. What
// the loader would find by a bare name (the library, or a dependency it
// names) in its search folders is checked the same way first. A function
// a library holds is looked up by name here too, so every name a run looks
// up at run time is in one place.
#pragma once

#include <filesystem>

namespace qorv::core {

// dlopen of `library` with `flags`. A name holding a '/' is a file: it is
// opened by open_input's rule first, whose refusal (OSError,
// FileNotFoundError, IsADirectoryError naming it) is raised. A bare name
// ("libcuda.so.1") is looked up on the system's library path by the loader.
// Either way, each folder the loader searches (LD_LIBRARY_PATH, the run
// paths, the system's, with their processor-capability subfolders) is
// looked at first: an entry there named `library` or as a shared object
// ("*.so", "*.so.*") that is there once links are followed and is neither a
// regular file nor a folder is refused as check_openable words it ("<entry>
// is not a regular file"); a link that leads nowhere is passed over, as the
// loader passes it over.
// nullptr when the loader refuses; dlerror() says why.
void* open_library(const std::filesystem::path& library, int flags);

// dlsym of `name` in `library`: a handle open_library gave, or RTLD_DEFAULT
// for what the process has loaded (the CUDA runtime LibTorch brought).
// nullptr when there is no such symbol; dlerror() says why. The raw-call
// checks cannot tell what a name looked up at run time calls: a name given
// here is one of a library's own entries, never a function that opens,
// writes or runs files, which the homes serve.
void* library_symbol(void* library, const char* name);

}  // namespace qorv::core
