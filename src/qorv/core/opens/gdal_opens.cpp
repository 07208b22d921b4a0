#include "qorv/core/opens/gdal_opens.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_guards.hpp"
#include "qorv/core/opens/proj_files.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/sibling_files.hpp"

namespace qorv::core {

namespace fs = std::filesystem;

namespace {

thread_local FilesGdalReads* active_reads = nullptr;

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

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(const std::string& text, std::string_view lead) {
  return text.size() >= lead.size() &&
         std::equal(lead.begin(), lead.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// The "%xx" escapes of a URL decoded, as the network library decodes a
// file URL's path and GDAL the url= of "/vsicurl?".
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The leading parts of `path` that are there are checked, so a refusal
// names the file a longer name runs through (an archive and its member).
void check_leading_parts(const std::string& path) {
  for (std::size_t end = path.find('/', 1); ; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    const EntryKind kind = entry_kind(part);
    if (kind == EntryKind::unopenable) check_openable(part);
    if (kind != EntryKind::folder || end == std::string::npos) return;
  }
}

// A URL handed to the network library. A web or file-transfer address is
// read within the time bounds; a file URL ("file:///p", "file://localhost/p",
// "file:/p", escapes decoded) names a local file, which the library would
// open as it is, named pipe or device alike, so that file is checked as a
// named input.
void check_url(const std::string& url) {
  if (!starts_with_nocase(url, "file:")) return;
  std::string rest = url.substr(5);
  if (rest.starts_with("//")) {
    const std::size_t path_start = rest.find('/', 2);
    rest = path_start == std::string::npos ? std::string() : rest.substr(path_start);
  }
  for (const std::string& path : {rest, rest.substr(0, rest.find_first_of("?#"))}) {
    check_leading_parts(path);
    check_leading_parts(percent_decoded(path));
  }
}

// The network file systems' names: "/vsicurl/<url>",
// "/vsicurl_streaming/<url>", and "/vsicurl?<options>&url=<escaped url>".
// True when `name` is one, its URL checked.
bool check_network_name(const std::string& name) {
  for (const char* prefix : {"/vsicurl/", "/vsicurl_streaming/"}) {
    if (name.starts_with(prefix)) {
      check_url(name.substr(std::string_view(prefix).size()));
      return true;
    }
  }
  for (const char* prefix : {"/vsicurl?", "/vsicurl_streaming?"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string options = name.substr(std::string_view(prefix).size());
    for (std::size_t at = 0; at <= options.size();) {
      const std::size_t amp = std::min(options.find('&', at), options.size());
      const std::string option = options.substr(at, amp - at);
      if (starts_with_nocase(option, "url=")) {
        // Up to the next option, or, read generously, to the end.
        check_url(percent_decoded(option.substr(4)));
        check_url(percent_decoded(options.substr(at + 4)));
      }
      at = amp + 1;
    }
    return true;
  }
  return false;
}

// A virtual file system's name holds a file's name after its prefix
// ("/vsizip/<archive>/<member>", "/vsisubfile/<offset>_<size>,<file>",
// "/vsigzip/<file>", one inside another): the leading parts of it that are
// there are checked, so the refusal names that file. A network name's URL
// is checked as check_url says; standard input is no file and is refused.
void check_virtual_file_name(const std::string& name) {
  if (check_network_name(name)) return;
  if (name.starts_with("/vsistdin")) throw OSError(name + " is not a regular file");
  const std::size_t prefix_end = name.find('/', 1);
  if (prefix_end == std::string::npos) return;
  std::string rest = name.substr(prefix_end + 1);
  const std::size_t comma = rest.find(',');
  if (comma != std::string::npos && comma < rest.find('/')) rest = rest.substr(comma + 1);
  if (rest.starts_with("/vsi")) {
    check_virtual_file_name(rest);
    return;
  }
  check_leading_parts(rest);
}

// The file a raster's reference system names that the rule of
// proj_files.hpp refuses, if any. GDAL reads the system (its own keys, a
// sidecar's) when it is first asked for, by whichever call asks: read here,
// what it made PROJ ask for is known before anything else is read of the
// raster. A system may name a file PROJ did not ask for yet (a grid it
// opens only to transform), and that is what the system says once read.
std::optional<std::string> file_crs_names(GDALDataset& ds, const RefusedProjFiles& asked) {
  // A refusal is this line's to tell, not PROJ's through GDAL's handler.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const OGRSpatialReference* srs = ds.GetSpatialRef();
  std::optional<std::string> refused = asked.first();
  if (!refused && srs != nullptr && !srs->IsEmpty()) {
    // A WKT1 text names a file in an EXTENSION node only: a system whose
    // WKT1 tree has none, as most have, is not written out again. One that
    // has no WKT1 form is read by its WKT2 text.
    char* wkt = nullptr;
    if (const OGR_SRSNode* root = srs->GetRoot()) {
      if (root->GetNode("EXTENSION") != nullptr && root->exportToWkt(&wkt) == OGRERR_NONE && wkt != nullptr) {
        refused = refused_file_named(wkt);
      }
    } else {
      const char* const wkt2[] = {"FORMAT=WKT2_2019", nullptr};
      if (srs->exportToWkt(&wkt, wkt2) == OGRERR_NONE && wkt != nullptr) refused = refused_file_named(wkt);
    }
    CPLFree(wkt);
  }
  CPLPopErrorHandler();
  return refused;
}

// What a plain raster and the files beside it that GDAL may read with it
// were (each one's name, device, inode, size and times): the reference
// system GDAL reads from them is the same while they are. Empty when one
// cannot be looked at.
std::string files_identity(const fs::path& folder, const std::vector<std::string>& names) {
  std::string identity;
  for (const std::string& n : names) {
    struct stat st {};
    if (::stat((folder / n).c_str(), &st) != 0) return {};
    identity += n;
    identity += '\0';
    for (const long long v : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                              static_cast<long long>(st.st_ctim.tv_nsec)}) {
      identity += std::to_string(v);
      identity += ':';
    }
    identity += '\n';
  }
  return identity;
}

// The rasters, by files_identity, whose reference system named no file the
// rule refuses: another open of one of them (a frame is opened for its
// summary, then for its pixels, chunk after chunk) does not read the
// system again, about a millisecond a raster that GDAL does not keep
// between opens. Whatever is passed over here, no PROJ context opens a
// file the rule refuses.
class CleanCrsRasters {
 public:
  bool known(const std::string& identity) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return known_.contains(identity);
  }
  void add(const std::string& identity) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Bounded: a run over more rasters than this reads some systems twice.
    if (known_.size() >= kMostKnown) known_.clear();
    known_.insert(identity);
  }

 private:
  static constexpr std::size_t kMostKnown = 65536;
  std::mutex mutex_;
  std::unordered_set<std::string> known_;
};

CleanCrsRasters& clean_crs_rasters() {
  static CleanCrsRasters rasters;
  return rasters;
}

}  // namespace

void gdal_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before any PROJ context is made: each copies where to look from it.
    proj_data_folders_only();
    GDALAllRegister();
    detail::install_gdal_guards();
    bound_network_reads();
  });
}

void check_gdal_name(const std::string& name) {
  check_no_nul(name);
  // The memory driver takes a name for an address in this process and
  // reads there, whatever is there.
  if (starts_with_nocase(name, "MEM:::")) throw OSError(name + ": a raster in memory is not opened by name");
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
    if (starts_with_nocase(inside, "MEM:::")) {
      check_gdal_name(inside);
    } else if (inside.starts_with("/vsi")) {
      check_virtual_file_name(inside);
    } else if (!inside.empty()) {
      check_openable(inside);
    }
  }
}

FilesGdalReads::FilesGdalReads() : outer_(active_reads) { active_reads = this; }

FilesGdalReads::~FilesGdalReads() { active_reads = outer_; }

void FilesGdalReads::add(const std::filesystem::path& file) {
  for (FilesGdalReads* scope = this; scope != nullptr; scope = scope->outer_) {
    if (std::find(scope->files_.begin(), scope->files_.end(), file) == scope->files_.end()) {
      scope->files_.push_back(file);
    }
  }
}

void FilesGdalReads::note(const std::string& name) {
  if (active_reads == nullptr || name.empty() || name.find('\0') != std::string::npos) return;
  if (name.starts_with("/vsi") || entry_kind(name) != EntryKind::file) return;
  active_reads->add(normal_path(name));
}

void FilesGdalReads::add_file_list(GDALDataset& ds) {
  // A prefixed name in the list (/vsisubfile/...) is the file under it,
  // which GDAL opened by its plain name, met already.
  for (const std::string& file : listed_local_files(ds)) note(file);
}

std::vector<std::string> listed_local_files(GDALDataset& ds) {
  std::vector<std::string> files;
  char** list = ds.GetFileList();
  for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
    for (std::string& file : files_named_in(*entry)) files.push_back(std::move(file));
  }
  CSLDestroy(list);
  return files;
}

std::vector<std::string> files_named_in(const std::string& name) {
  if (name.empty() || name.starts_with("/vsi")) return {};
  if (entry_kind(name) == EntryKind::file) return {name};
  std::vector<std::string> files;
  if (name.find(':') == std::string::npos) return files;
  for (const std::string& inside : names_inside(name)) {
    if (!inside.empty() && !inside.starts_with("/vsi") && entry_kind(inside) == EntryKind::file &&
        std::find(files.begin(), files.end(), inside) == files.end()) {
      files.push_back(inside);
    }
  }
  return files;
}

GDALDataset* open_gdal(const std::string& name, unsigned flags, const char* const* drivers,
                       const char* const* open_options) {
  gdal_ready();
  check_gdal_name(name);
  // GDAL takes the siblings handed to it as every file beside the one it
  // opens, so it opens no named pipe among them (a header, a sidecar).
  CPLStringList siblings;
  std::vector<std::string> beside;
  const bool plain_file = entry_kind(name) == EntryKind::file;
  if (plain_file) {
    beside = openable_siblings(name);
    for (const std::string& sibling : beside) siblings.AddString(sibling.c_str());
  }
  OpenableFilesOnly openable;
  const RefusedProjFiles proj_refused;
  GDALDataset* ds = GDALDataset::Open(name.c_str(), flags, drivers, open_options,
                                      plain_file ? siblings.List() : nullptr);
  if (ds == nullptr && openable.refusal()) throw OSError(about_path(name, *openable.refusal()));
  if (ds != nullptr && (flags & GDAL_OF_RASTER) != 0) {
    const std::string identity = plain_file ? files_identity(fs::path(name).parent_path(), beside) : std::string();
    if (identity.empty() || !clean_crs_rasters().known(identity)) {
      if (const std::optional<std::string> refused = file_crs_names(*ds, proj_refused)) {
        GDALClose(GDALDataset::ToHandle(ds));
        throw OSError(about_path(name, proj_file_refusal(*refused)));
      }
      if (!identity.empty()) clean_crs_rasters().add(identity);
    }
  }
  return ds;
}

}  // namespace qorv::core
