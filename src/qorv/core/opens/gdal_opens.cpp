#include "qorv/core/opens/gdal_opens.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_guards.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/sibling_files.hpp"

namespace qorv::core {

namespace {

thread_local OpenableFilesOnly* active_scope = nullptr;

// A user's own setting (variable or configuration option) is kept. A
// database driver's client library reads its own variable for the
// connection's bound (a server that accepts and never answers would hold
// it for ever).
void bound_network_reads() {
  const auto set_default = [](const char* key, const char* value) {
    if (CPLGetConfigOption(key, nullptr) == nullptr) CPLSetConfigOption(key, value);
  };
  set_default("GDAL_HTTP_CONNECTTIMEOUT", kGdalConnectTimeoutSeconds);
  set_default("GDAL_HTTP_TIMEOUT", kGdalTimeoutSeconds);
  ::setenv("PGCONNECT_TIMEOUT", kGdalConnectTimeoutSeconds, 0);
}

// The names a subdataset name may hold its file under: each part between
// double quotes, each part between colons, and each tail after a colon (a
// file name may itself hold a colon).
std::vector<std::string> names_inside(const std::string& name) {
  std::vector<std::string> names;
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      names.push_back(part);
      part.clear();
      names.push_back(name.substr(i + 1));
    } else {
      part += c;
    }
  }
  names.push_back(part);
  return names;
}

// A virtual file system's name holds a file's name after its prefix
// ("/vsizip/<archive>/<member>", "/vsisubfile/<offset>_<size>,<file>",
// "/vsigzip/<file>", one inside another): the leading parts of it that are
// there are checked, so the refusal names that file. A network prefix
// names no local file, and its reads are bounded in time instead.
void check_virtual_file_name(const std::string& name) {
  const std::size_t prefix_end = name.find('/', 1);
  if (prefix_end == std::string::npos) return;
  std::string rest = name.substr(prefix_end + 1);
  const std::size_t comma = rest.find(',');
  if (comma != std::string::npos && comma < rest.find('/')) rest = rest.substr(comma + 1);
  if (rest.starts_with("/vsi")) {
    check_virtual_file_name(rest);
    return;
  }
  for (std::size_t end = rest.find('/', 1); ; end = rest.find('/', end + 1)) {
    const std::string part = rest.substr(0, end);
    const EntryKind kind = entry_kind(part);
    if (kind == EntryKind::unopenable) check_openable(part);
    if (kind != EntryKind::folder || end == std::string::npos) return;
  }
}

}  // namespace

void gdal_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    detail::install_gdal_guards();
    bound_network_reads();
  });
}

void check_gdal_name(const std::string& name) {
  check_no_nul(name);
  if (entry_kind(name) != EntryKind::absent) {
    check_openable(name);
    return;
  }
  if (name.starts_with("/vsi")) {
    check_virtual_file_name(name);
    return;
  }
  if (name.find(':') == std::string::npos) return;
  for (const std::string& inside : names_inside(name)) {
    if (inside.starts_with("/vsi")) {
      check_virtual_file_name(inside);
    } else if (!inside.empty()) {
      check_openable(inside);
    }
  }
}

OpenableFilesOnly::OpenableFilesOnly() : outer_(active_scope) { active_scope = this; }

OpenableFilesOnly::~OpenableFilesOnly() {
  active_scope = outer_;
  if (outer_ != nullptr && !outer_->refusal_) outer_->refusal_ = refusal_;
}

void OpenableFilesOnly::note(const std::string& refusal) {
  if (active_scope != nullptr && !active_scope->refusal_) active_scope->refusal_ = refusal;
}

GDALDataset* open_gdal(const std::string& name, unsigned flags, const char* const* drivers,
                       const char* const* open_options) {
  gdal_ready();
  check_gdal_name(name);
  // GDAL takes the siblings handed to it as every file beside the one it
  // opens, so it opens no named pipe among them (a header, a sidecar).
  CPLStringList siblings;
  const bool plain_file = entry_kind(name) == EntryKind::file;
  if (plain_file) {
    for (const std::string& sibling : openable_siblings(name)) siblings.AddString(sibling.c_str());
  }
  OpenableFilesOnly openable;
  GDALDataset* ds = GDALDataset::Open(name.c_str(), flags, drivers, open_options,
                                      plain_file ? siblings.List() : nullptr);
  if (ds == nullptr && openable.refusal()) throw OSError(about_path(name, *openable.refusal()));
  return ds;
}

}  // namespace qorv::core
