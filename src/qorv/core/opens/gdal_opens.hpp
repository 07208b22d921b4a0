// Every GDAL open of a run goes through here. GDAL opens more files than
// the one it is given (a raster's auxiliary file and overviews, a virtual
// raster's sources at any path, a store's chunks), and some drivers hand
// the name to a library of their own that opens the file past GDAL's file
// layer (HDF4, HDF5, netCDF, FITS, often inside a subdataset name such as
// HDF4_SDS:UNKNOWN:"<file>":0). So, once gdal_ready() has run, every file
// GDAL opens to read by a plain name, and every name any driver is asked to
// open (the files inside a subdataset name included), is checked by
// core::check_openable first; and reads of network paths (/vsicurl/ and its
// kin) end within a bounded time, while the local file a file URL of theirs
// names is checked as any other (for their stat and listing too). A name
// of no file (the memory driver's "MEM:::", an address in this process;
// "/vsistdin/") is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/opens/first_in_scope.hpp"

class GDALDataset;

namespace qorv::core {

// The seconds a network read by GDAL may take to connect, and in all, when
// the user set no GDAL_HTTP_CONNECTTIMEOUT / GDAL_HTTP_TIMEOUT of their own;
// a database source's connection (PGCONNECT_TIMEOUT) takes the first.
inline constexpr const char* kGdalConnectTimeoutSeconds = "5";
inline constexpr const char* kGdalTimeoutSeconds = "10";

// Once per process, before any other GDAL call: PROJ told to look for the
// files it names in its data folders only (proj_files.hpp), the drivers
// registered, every driver's open and GDAL's plain-file handler guarded,
// the network time bounds set.
void gdal_ready();

// The checks the guards run on a name GDAL is to open: check_openable of the
// name, and of every file named inside it (between double quotes or
// colons, after a virtual file system's prefix, behind a "file:" URL of the
// network file system, "%xx" escapes decoded). Raises check_openable's
// refusal, check_no_nul's for a name holding a NUL, or OSError "<name>: a
// raster in memory is not opened by name" for a "MEM:::" name (in any
// letter case, or inside another).
void check_gdal_name(const std::string& name);

// While one is alive on a thread, the first refusal of a guard on that
// thread is kept (a refused file is taken as absent, so GDAL may still open
// what it was asked to and only miss a sidecar; when GDAL then fails, the
// refusal is the reason). Scopes nest; an inner refusal reaches the outer
// scope too.
class OpenableFilesOnly : public FirstInScope<OpenableFilesOnly> {
 public:
  // The first refusal in this scope, as check_openable words it.
  const std::optional<std::string>& refusal() const { return first(); }
};

// Every local file GDAL reads on this thread while one is alive: each file
// its handler of plain names opens to read (so the file under a prefixed
// name such as GTIFF_DIR:1:<file> or /vsisubfile/<offset>_<size>,<file>, a
// virtual raster's sources at any depth, a sidecar it found), each file a
// driver that reads through a library of its own was handed (inside a
// subdataset name too), and, through add_file_list, the local files of a
// dataset's own list (GDALGetFileList: what it names but may not have read
// yet). Absolute, each once, in the order first met. Scopes nest: what an
// inner scope meets reaches the outer ones.
class FilesGdalReads {
 public:
  FilesGdalReads();
  ~FilesGdalReads();
  FilesGdalReads(const FilesGdalReads&) = delete;
  FilesGdalReads& operator=(const FilesGdalReads&) = delete;

  void add_file_list(GDALDataset& ds);
  const std::vector<std::filesystem::path>& files() const { return files_; }

  // Kept by every scope of this thread, if any: `name` when it names a
  // local file (a name of no file, a network one, is passed over).
  static void note(const std::string& name);

 private:
  void add(const std::filesystem::path& file);

  std::vector<std::filesystem::path> files_;
  FilesGdalReads* outer_;
};

// The local files a driver's name hands to the library that opens them:
// the name itself when it is a file, else each file named inside it (a
// subdataset name's file, between double quotes or colons).
std::vector<std::string> files_named_in(const std::string& name);

// The local files of an open dataset's own list (GetFileList), each entry
// taken by files_named_in: a prefixed name (/vsisubfile/...) is none.
std::vector<std::string> listed_local_files(GDALDataset& ds);

// The one GDAL open by name (GDALDataset::Open's arguments): gdal_ready,
// check_gdal_name on `name`, the files beside a plain file handed over as
// core::openable_siblings, the open inside an OpenableFilesOnly scope; a
// raster's reference system read at once (for a plain file, once a run
// while it and the files beside it stay as they were). nullptr when GDAL
// fails without a refusal (CPLGetLastErrorMsg says why); OSError "<name>:
// <refusal>" when a refused file made it fail, and "<name>: " +
// proj_file_refusal(<file>) when the raster's reference system (its own
// keys, a sidecar's, a virtual raster's) names a file the rule of
// proj_files.hpp refuses, whether its reading made PROJ ask for it or PROJ
// would open it only to transform.
GDALDataset* open_gdal(const std::string& name, unsigned flags, const char* const* drivers = nullptr,
                       const char* const* open_options = nullptr);

}  // namespace qorv::core
