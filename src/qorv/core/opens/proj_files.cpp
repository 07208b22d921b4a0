#include "qorv/core/opens/proj_files.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include <ogr_srs_api.h>

#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

// The calling thread's context and what PROJ asked of it. Until it is
// sealed (while PROJ reads its database and settings) an absolute name is
// opened to read as every input is and a relative one, which would be
// looked for in the working folder, is not there; once sealed nothing is.
struct ThreadProj {
  PJ_CONTEXT* context = nullptr;
  bool sealed = false;
  std::optional<std::string> asked;
  ThreadProj() = default;
  ThreadProj(const ThreadProj&) = delete;
  ThreadProj& operator=(const ThreadProj&) = delete;
  ~ThreadProj() {
    if (context != nullptr) proj_context_destroy(context);
  }
};

thread_local ThreadProj thread_proj;

ThreadProj& state(void* data) { return *static_cast<ThreadProj*>(data); }

void note(ThreadProj& s, const char* name) {
  if (s.sealed && !s.asked) s.asked = name != nullptr ? name : "";
}

struct ProjFile {
  InputFd fd;
};

ProjFile& file(PROJ_FILE_HANDLE* handle) { return *reinterpret_cast<ProjFile*>(handle); }

PROJ_FILE_HANDLE* open_file(PJ_CONTEXT*, const char* name, PROJ_OPEN_ACCESS access, void* data) {
  ThreadProj& s = state(data);
  if (s.sealed || access != PROJ_OPEN_ACCESS_READ_ONLY || name == nullptr || !fs::path(name).is_absolute()) {
    note(s, name);
    return nullptr;
  }
  InputOpen opened = try_open_input(name);
  if (!opened.fd) return nullptr;
  return reinterpret_cast<PROJ_FILE_HANDLE*>(new ProjFile{std::move(opened.fd)});
}

size_t read_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void* buffer, size_t size, void*) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(file(handle).fd.get(), out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t write_file(PJ_CONTEXT*, PROJ_FILE_HANDLE*, const void*, size_t, void*) { return 0; }

int seek_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, long long offset, int whence, void*) {
  return ::lseek(file(handle).fd.get(), static_cast<off_t>(offset), whence) >= 0 ? 1 : 0;
}

unsigned long long tell_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void*) {
  const off_t at = ::lseek(file(handle).fd.get(), 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<unsigned long long>(at);
}

void close_file(PJ_CONTEXT*, PROJ_FILE_HANDLE* handle, void*) { delete &file(handle); }

int file_exists(PJ_CONTEXT*, const char* name, void* data) {
  ThreadProj& s = state(data);
  if (s.sealed || name == nullptr || !fs::path(name).is_absolute()) {
    note(s, name);
    return 0;
  }
  const EntryKind kind = entry_kind(name);
  return kind == EntryKind::file || kind == EntryKind::folder ? 1 : 0;
}

// Nothing is made, removed or renamed for a reading.
int refuse_name(PJ_CONTEXT*, const char* name, void* data) {
  note(state(data), name);
  return 0;
}

int refuse_rename(PJ_CONTEXT*, const char* from, const char*, void* data) {
  note(state(data), from);
  return 0;
}

void no_message(void*, int, const char*) {}

// The folders PROJ looks for its files in, as it reports them.
const std::vector<std::string>& data_folders() {
  static const std::vector<std::string> folders = [] {
    const PJ_INFO info = proj_info();
    const std::string searched = info.searchpath != nullptr ? info.searchpath : "";
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= searched.size();) {
      const std::size_t end = std::min(searched.find(':', at), searched.size());
      if (end > at) out.push_back(searched.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }();
  return folders;
}

// PROJ's search for a file it names without a path: the first regular
// file of that name in its data folders (a pipe, a device or a folder
// there is passed over), else a path that names nothing, so PROJ looks no
// further (its last resort is the working folder).
const char* find_in_data_folders(PJ_CONTEXT*, const char* name, void*) {
  thread_local std::string found;
  if (name == nullptr) return nullptr;
  for (const std::string& folder : data_folders()) {
    const fs::path candidate = fs::path(folder) / name;
    if (entry_kind(candidate) == EntryKind::file) {
      found = candidate.string();
      return found.c_str();
    }
  }
  found = std::string("/dev/null/") + name;
  return found.c_str();
}

PJ_CONTEXT* sealed_context() {
  ThreadProj& s = thread_proj;
  if (s.context == nullptr) {
    proj_data_folders_only();
    s.context = proj_context_create();
    const PROJ_FILE_API api{1,         open_file,  read_file,  write_file, seek_file,     tell_file,
                            close_file, file_exists, refuse_name, refuse_name, refuse_rename};
    proj_context_set_fileapi(s.context, &api, &s);
    proj_context_set_enable_network(s.context, 0);
    proj_log_func(s.context, nullptr, no_message);
    // PROJ reads its settings and opens its database on first use.
    proj_destroy(proj_create(s.context, "EPSG:4326"));
    s.sealed = true;
  }
  return s.context;
}

}  // namespace

void proj_data_folders_only() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<std::string>& folders = data_folders();
    if (folders.empty()) return;
    // Every context made from here on copies the default one's finder
    // (GDAL's, and those PROJ makes for itself while it reads a text); the
    // search paths reach GDAL's contexts made before.
    proj_context_set_file_finder(nullptr, find_in_data_folders, nullptr);
    // Those PROJ makes for itself would write its messages on stderr; GDAL
    // gives its own a logger of its own, which ends in its error handler.
    proj_log_func(nullptr, nullptr, no_message);
    std::vector<const char*> list;
    for (const std::string& f : folders) list.push_back(f.c_str());
    list.push_back(nullptr);
    OSRSetPROJSearchPaths(list.data());
  });
}

FilelessProj::FilelessProj() : context_(sealed_context()) { thread_proj.asked.reset(); }

FilelessProj::~FilelessProj() { thread_proj.asked.reset(); }

const std::optional<std::string>& FilelessProj::asked() const { return thread_proj.asked; }

}  // namespace qorv::core
