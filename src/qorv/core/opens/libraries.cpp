#include "qorv/core/opens/libraries.hpp"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace {

namespace fs = std::filesystem;

// The subfolders of a search folder the loader also tries, first, for the
// processor it runs on: the glibc-hwcaps levels and the older capability
// names, each alone and nested as the loader nests them. A superset: one
// this processor does not use is looked at all the same.
constexpr std::array<const char*, 16> kCapabilityFolders{
    "glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2", "tls/haswell/x86_64",
    "tls/haswell",            "tls/x86_64/x86_64",      "tls/x86_64",             "tls/avx512_1/x86_64",
    "tls/avx512_1",           "tls",                    "haswell/x86_64",         "haswell",
    "avx512_1/x86_64",        "avx512_1",               "x86_64/x86_64",          "x86_64"};

// The folders the loader searches for a bare name asked for by this code,
// in its order, as it reports them: LD_LIBRARY_PATH, the run paths of the
// object that holds this code, the system's folders.
std::vector<fs::path> search_folders() {
  std::vector<fs::path> folders;
  void* self = nullptr;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&search_folders), &info) != 0 && info.dli_fname != nullptr &&
      *info.dli_fname != '\0') {
    self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }
  if (self == nullptr) self = ::dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return folders;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> buffer(size.dls_size);
    auto* list = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *list = size;
    if (::dlinfo(self, RTLD_DI_SERINFO, list) == 0) {
      for (unsigned i = 0; i < list->dls_cnt; ++i) folders.emplace_back(list->dls_serpath[i].dls_name);
    }
  }
  ::dlclose(self);
  return folders;
}

// A file the loader would open and read as a library: there once links
// are followed and neither a regular file nor a folder (a named pipe whose
// open waits for a writer, a device that never ends). A name that leads
// nowhere is passed over by the loader as a missing one is.
bool loader_would_wait_on(const fs::path& candidate) {
  std::error_code ec;
  const fs::file_status st = fs::status(candidate, ec);
  return !ec && !fs::is_regular_file(st) && !fs::is_directory(st);
}

// A name the loader may look up in a search folder: the library asked
// for, or any shared object a library it loads may name as a dependency.
bool library_like(const std::string& entry, const std::string& wanted) {
  return entry == wanted || entry.ends_with(".so") || entry.find(".so.") != std::string::npos;
}

// Every place the loader may take a bare name from, checked as a named
// input before it looks: the first entry in a search folder (or one of its
// capability subfolders) named as `wanted` or as a shared object, that is
// no file the loader can read, is refused. The library's dependencies are
// looked up by bare names in the same folders, so a path alone is not
// enough either.
void check_library_search(const std::string& wanted) {
  for (const fs::path& folder : search_folders()) {
    std::vector<fs::path> places;
    for (const char* sub : kCapabilityFolders) places.push_back(folder / sub);
    places.push_back(folder);
    for (const fs::path& place : places) {
      std::error_code ec;
      fs::directory_iterator it(place, ec);
      for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        if (library_like(candidate.filename().native(), wanted) && loader_would_wait_on(candidate)) {
          check_openable(candidate);
        }
      }
    }
  }
}

}  // namespace

void* open_library(const std::filesystem::path& library, int flags) {
  if (library.native().find('/') != std::string::npos) (void)open_input(library);
  check_library_search(library.native());
  return ::dlopen(library.c_str(), flags);
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace qorv::core
