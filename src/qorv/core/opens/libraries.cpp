#include "qorv/core/opens/libraries.hpp"

#include <dlfcn.h>

#include "qorv/core/opens/input_files.hpp"

namespace qorv::core {

void* open_library(const std::filesystem::path& library, int flags) {
  if (library.native().find('/') != std::string::npos) (void)open_input(library);
  return ::dlopen(library.c_str(), flags);
}

}  // namespace qorv::core
