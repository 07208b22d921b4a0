#include "qorv/core/opens/proj_files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <proj.h>

#include <cpl_string.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

// The folders PROJ looks for its files in, as it reports them, and as the
// system resolves them (every link followed), which is what a name PROJ
// asks for is judged against.
struct DataFolders {
  std::vector<std::string> searched;
  std::vector<fs::path> resolved;
};

fs::path resolved_path(const fs::path& p, std::error_code& ec) {
  fs::path out = fs::weakly_canonical(p, ec).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

const DataFolders& data_folders() {
  static const DataFolders folders = [] {
    const PJ_INFO info = proj_info();
    const std::string searched = info.searchpath != nullptr ? info.searchpath : "";
    DataFolders out;
    for (std::size_t at = 0; at <= searched.size();) {
      const std::size_t end = std::min(searched.find(':', at), searched.size());
      if (end > at) {
        const std::string folder = searched.substr(at, end - at);
        std::error_code ec;
        const fs::path resolved = resolved_path(fs::absolute(folder, ec), ec);
        if (!ec && resolved.is_absolute()) {
          out.searched.push_back(folder);
          out.resolved.push_back(resolved);
        }
      }
      at = end + 1;
    }
    return out;
  }();
  return folders;
}

bool in_data_folder(const fs::path& resolved) {
  return std::any_of(data_folders().resolved.begin(), data_folders().resolved.end(), [&](const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end()).first == folder.end();
  });
}

// How the rule takes a name PROJ asks for: a regular file or a folder in a
// data folder, once every link is followed; a name there that is not there;
// or anything else (a name relative to the working folder, one outside the
// data folders, or a pipe, a device, a socket, a link that leads nowhere).
enum class Admission { file, folder, absent, refused };

struct Admitted {
  Admission admission = Admission::refused;
  fs::path path;
};

Admitted admit(const char* name) {
  if (name == nullptr || *name == '\0') return {};
  const fs::path asked(name);
  if (!asked.is_absolute()) return {};
  std::error_code ec;
  Admitted out;
  out.path = resolved_path(asked, ec);
  if (ec || !in_data_folder(out.path)) return {};
  switch (entry_kind(out.path)) {
    case EntryKind::file: out.admission = Admission::file; break;
    case EntryKind::folder: out.admission = Admission::folder; break;
    case EntryKind::absent: out.admission = Admission::absent; break;
    case EntryKind::unopenable: out.admission = Admission::refused; break;
  }
  return out;
}

struct ProjFile {
  InputFd fd;
};

ProjFile& file(PROJ_FILE_HANDLE* handle) { return *reinterpret_cast<ProjFile*>(handle); }

// The rule's file interface. PROJ's callbacks are C: nothing may leave them
// as an exception, so a failure of any kind is a refusal.
PROJ_FILE_HANDLE* rule_open(PJ_CONTEXT*, const char* name, PROJ_OPEN_ACCESS access, void*) {
  try {
    // PROJ writes only its network cache, and no context reaches a network.
    if (access != PROJ_OPEN_ACCESS_READ_ONLY) return nullptr;
    const Admitted admitted = admit(name);
    if (admitted.admission == Admission::absent || admitted.admission == Admission::folder) return nullptr;
    if (admitted.admission == Admission::file) {
      // The resolved name holds no link: one put in its place meanwhile is
      // not followed out of the data folder.
      InputOpen opened = try_open_input(admitted.path, O_NOFOLLOW);
      if (opened.fd) return reinterpret_cast<PROJ_FILE_HANDLE*>(new ProjFile{std::move(opened.fd)});
      if (!opened.not_regular && opened.err != ELOOP) return nullptr;
    }
    RefusedProjFiles::note(name != nullptr ? name : "");
  } catch (...) {
  }
  return nullptr;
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

int rule_exists(PJ_CONTEXT*, const char* name, void*) {
  try {
    const Admission admission = admit(name).admission;
    if (admission == Admission::file || admission == Admission::folder) return 1;
    if (admission == Admission::refused) RefusedProjFiles::note(name != nullptr ? name : "");
  } catch (...) {
  }
  return 0;
}

// Nothing is made, removed or renamed.
int no_change(PJ_CONTEXT*, const char*, void*) { return 0; }

int no_rename(PJ_CONTEXT*, const char*, const char*, void*) { return 0; }

constexpr PROJ_FILE_API kRuleApi{1,         rule_open,   read_file, write_file, seek_file, tell_file,
                                 close_file, rule_exists, no_change, no_change,  no_rename};

// PROJ's search for a file it names without a path: the first regular
// file of that name in its data folders, else the first entry of that name
// there that the rule refuses (a pipe, a link out of the folders), else
// that name in the first folder. PROJ looks no further (its last resort is
// the working folder), and what it opens is judged by the rule, a refusal
// noted.
const char* find_in_data_folders(PJ_CONTEXT*, const char* name, void*) {
  thread_local std::string found;
  const std::vector<std::string>& folders = data_folders().searched;
  if (name == nullptr || folders.empty()) return nullptr;
  try {
    std::optional<std::string> refused;
    for (const std::string& folder : folders) {
      const std::string candidate = (fs::path(folder) / name).string();
      const Admission admission = admit(candidate.c_str()).admission;
      if (admission == Admission::file) {
        found = candidate;
        return found.c_str();
      }
      if (admission == Admission::refused && !refused) refused = candidate;
    }
    found = refused ? *refused : (fs::path(folders.front()) / name).string();
    return found.c_str();
  } catch (...) {
    return nullptr;
  }
}

void no_message(void*, int, const char*) {}

// Set on every context as it is made.
void give_rule(PJ_CONTEXT* ctx) {
  proj_context_set_fileapi(ctx, &kRuleApi, nullptr);
  proj_context_set_enable_network(ctx, 0);
}

// The rule on the default context, which every context made later copies
// its finder, search paths, settings and logger from. Whatever it calls
// makes no context, and a context made while it runs (on this thread) is
// given the rule without waiting for it.
thread_local bool installing = false;

void install_rule() {
  static std::once_flag once;
  if (installing) return;
  std::call_once(once, [] {
    // Cleared however the call ends: one that throws leaves the next call
    // on this thread to install the rule again.
    struct Installing {
      Installing() { installing = true; }
      ~Installing() { installing = false; }
      Installing(const Installing&) = delete;
      Installing& operator=(const Installing&) = delete;
    } const marked;
    const std::vector<std::string>& folders = data_folders().searched;
    proj_context_set_file_finder(nullptr, find_in_data_folders, nullptr);
    // Before the settings are read (turning the network off reads them),
    // so that reading them too keeps to the rule.
    proj_context_set_fileapi(nullptr, &kRuleApi, nullptr);
    proj_context_set_enable_network(nullptr, 0);
    // Those PROJ makes for itself would write its messages on stderr; GDAL
    // gives its own a logger of its own, which ends in its error handler.
    proj_log_func(nullptr, nullptr, no_message);
    // The search paths reach GDAL's contexts made before.
    std::vector<const char*> list;
    for (const std::string& f : folders) list.push_back(f.c_str());
    list.push_back(nullptr);
    if (!folders.empty()) OSRSetPROJSearchPaths(list.data());
  });
}

using MakeContext = PJ_CONTEXT* (*)();
using CloneContext = PJ_CONTEXT* (*)(PJ_CONTEXT*);

// PROJ's own functions, behind this home's.
template <typename F>
F proj_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The calling thread's fileless context and what PROJ asked of it. Until
// it is sealed (while PROJ reads its database and settings) it opens by the
// rule; once sealed nothing is opened.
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

// Whether PROJ asked a sealed context for `name`, which is then noted.
bool asked_sealed(void* data, const char* name) {
  ThreadProj& s = state(data);
  if (!s.sealed) return false;
  if (!s.asked) s.asked = name != nullptr ? name : "";
  return true;
}

PROJ_FILE_HANDLE* fileless_open(PJ_CONTEXT* ctx, const char* name, PROJ_OPEN_ACCESS access, void* data) {
  if (asked_sealed(data, name)) return nullptr;
  return rule_open(ctx, name, access, data);
}

int fileless_exists(PJ_CONTEXT* ctx, const char* name, void* data) {
  if (asked_sealed(data, name)) return 0;
  return rule_exists(ctx, name, data);
}

int fileless_change(PJ_CONTEXT*, const char* name, void* data) {
  (void)asked_sealed(data, name);
  return 0;
}

int fileless_rename(PJ_CONTEXT*, const char* from, const char*, void* data) {
  (void)asked_sealed(data, from);
  return 0;
}

PJ_CONTEXT* sealed_context() {
  ThreadProj& s = thread_proj;
  if (s.context == nullptr) {
    proj_data_folders_only();
    s.context = proj_context_create();
    const PROJ_FILE_API api{1,          fileless_open,   read_file,       write_file,     seek_file,      tell_file,
                            close_file, fileless_exists, fileless_change, fileless_change, fileless_rename};
    proj_context_set_fileapi(s.context, &api, &s);
    proj_context_set_enable_network(s.context, 0);
    proj_log_func(s.context, nullptr, no_message);
    // PROJ reads its settings and opens its database on first use.
    proj_destroy(proj_create(s.context, "EPSG:4326"));
    s.sealed = true;
  }
  return s.context;
}

// This thread's fileless context for one reading: what PROJ asks of it is
// noted from the start of the scope. Scopes of one thread do not nest.
struct FilelessScope {
  PJ_CONTEXT* context = sealed_context();
  FilelessScope() { thread_proj.asked.reset(); }
  ~FilelessScope() { thread_proj.asked.reset(); }
  FilelessScope(const FilelessScope&) = delete;
  FilelessScope& operator=(const FilelessScope&) = delete;
};

// The text as GDAL hands it to PROJ: a PROJ string is read as a reference
// system, and its "+init=" by PROJ's own rules for it.
std::string as_gdal_reads_it(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  std::string read = start == std::string::npos ? std::string() : text.substr(start);
  if (read.starts_with('+') && read.find("type=crs") == std::string::npos) read += " +type=crs";
  return read;
}

// PROJ's built-in grid of no shift, "@null" or "null", is no file.
bool own_grid(std::string_view name) {
  if (name.starts_with('@')) name.remove_prefix(1);
  return name == "null";
}

// The grids a system names: the datum shift of a bound system (the system
// itself or one of its parts).
void grids_named(PJ_CONTEXT* ctx, const PJ* crs, std::vector<std::string>& named) {
  if (proj_get_type(crs) == PJ_TYPE_BOUND_CRS) {
    if (PJ* shift = proj_crs_get_coordoperation(ctx, crs)) {
      const int grids = proj_coordoperation_get_grid_used_count(ctx, shift);
      for (int i = 0; i < grids; ++i) {
        const char* name = nullptr;
        if (proj_coordoperation_get_grid_used(ctx, shift, i, &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr) == 0) {
          named.emplace_back();
        } else if (name != nullptr && !own_grid(name)) {
          named.emplace_back(name);
        }
      }
      proj_destroy(shift);
    }
    if (PJ* base = proj_get_source_crs(ctx, crs)) {
      grids_named(ctx, base, named);
      proj_destroy(base);
    }
  } else if (proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS) {
    for (int i = 0;; ++i) {
      PJ* part = proj_crs_get_sub_crs(ctx, crs, i);
      if (part == nullptr) break;
      grids_named(ctx, part, named);
      proj_destroy(part);
    }
  }
}

// The PROJ texts of every EXTENSION["PROJ4", ...] node of a WKT text, read
// as a tree only (no reference system is made of it). PROJ's own reading of
// the WKT passes such a text over when a TOWGS84 node is there; GDAL's takes
// it in place of the WKT and makes the datum shift it names.
void proj4_extensions(const OGR_SRSNode& node, std::vector<std::string>& out) {
  if (EQUAL(node.GetValue(), "EXTENSION") && node.GetChildCount() >= 2 &&
      EQUAL(node.GetChild(0)->GetValue(), "PROJ4")) {
    out.emplace_back(node.GetChild(1)->GetValue());
  }
  for (int i = 0; i < node.GetChildCount(); ++i) proj4_extensions(*node.GetChild(i), out);
}

std::vector<std::string> proj4_extensions(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t start = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  // A PROJ string or a PROJJSON text carries none.
  if (start == text.size() || text[start] == '+' || text[start] == '{') return out;
  OGR_SRSNode root;
  const char* at = text.c_str() + start;
  if (root.importFromWkt(&at) == OGRERR_NONE) proj4_extensions(root, out);
  return out;
}

// Whether the rule refuses the file a text names by `name` (an optional
// grid's name without its "@"), as PROJ would look for it: a path as it
// is, a bare name where PROJ's search in its data folders ends.
bool refused_name(std::string name) {
  if (name.empty()) return true;
  if (!fs::path(name).is_absolute() && !name.starts_with("./") && !name.starts_with("../")) {
    const char* found = find_in_data_folders(nullptr, name.c_str(), nullptr);
    if (found == nullptr) return true;
    name = found;
  }
  return admit(name.c_str()).admission == Admission::refused;
}

}  // namespace

void proj_data_folders_only() {
  install_rule();
  // The rule reaches GDAL's contexts, and those PROJ makes for itself, only
  // when their maker is this home's.
  static const bool ours = ::dlsym(RTLD_DEFAULT, "proj_context_create") ==
                           reinterpret_cast<void*>(static_cast<MakeContext>(&::proj_context_create));
  if (!ours) throw OSError("PROJ's contexts are made past this program's rule for the files PROJ opens");
}

std::string proj_file_refusal(const std::string& name) {
  return "its CRS names " + name + ", which PROJ does not open (it reads only regular files in its data folders)";
}

std::vector<std::string> files_named(const std::string& text) {
  std::vector<std::string> named;
  {
    const FilelessScope proj;
    PJ_CONTEXT* ctx = proj.context;
    proj_context_use_proj4_init_rules(ctx, 1);
    PJ* crs = proj_create(ctx, as_gdal_reads_it(text).c_str());
    if (thread_proj.asked) named.push_back(*thread_proj.asked);
    if (crs != nullptr) grids_named(ctx, crs, named);
    proj_destroy(crs);
  }
  for (const std::string& proj4 : proj4_extensions(text)) {
    for (std::string& name : files_named(proj4)) named.push_back(std::move(name));
  }
  return named;
}

std::optional<std::string> refused_file_named(const std::string& text) {
  for (std::string name : files_named(text)) {
    if (name.starts_with('@')) name.erase(0, 1);
    if (refused_name(name)) return name;
  }
  return std::nullopt;
}

}  // namespace qorv::core

// Every PROJ context is made here: GDAL makes one for each thread that reads
// a reference system, and PROJ makes some of its own while it reads a
// definition (an init file's); a context copies neither a file interface
// nor the network setting it was made from, so each takes the rule now.
extern "C" PJ_CONTEXT* proj_context_create(void) {
  static const auto make = qorv::core::proj_function<qorv::core::MakeContext>("proj_context_create");
  qorv::core::install_rule();
  PJ_CONTEXT* ctx = make != nullptr ? make() : nullptr;
  if (ctx != nullptr) qorv::core::give_rule(ctx);
  return ctx;
}

extern "C" PJ_CONTEXT* proj_context_clone(PJ_CONTEXT* from) {
  static const auto clone = qorv::core::proj_function<qorv::core::CloneContext>("proj_context_clone");
  qorv::core::install_rule();
  PJ_CONTEXT* ctx = clone != nullptr ? clone(from) : nullptr;
  if (ctx != nullptr) qorv::core::give_rule(ctx);
  return ctx;
}
