// GDAL as the exports use it: drivers registered once per process, GDAL's
// own error text turned into exceptions, and an in-memory file (GDAL's
// "/vsimem/") owned by one value and released with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gdal.h>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/file_lock.hpp"

class GDALDataset;
class GDALDriver;

namespace qorv::interop {

// Registers GDAL's drivers once per process.
void ensure_gdal();

// RuntimeError with GDAL's last error message on this thread, or `fallback`.
[[noreturn]] void raise_gdal_error(const std::string& fallback);
// The same as "<step> failed: <GDAL's words>", for a caller naming the step
// that failed ("creating the GeoTIFF").
[[noreturn]] void raise_gdal_step_error(const std::string& step);

// Silences GDAL's console error handler on this thread for the scope; the
// messages still reach raise_gdal_error.
class QuietGdalErrors {
 public:
  QuietGdalErrors();
  ~QuietGdalErrors();
  QuietGdalErrors(const QuietGdalErrors&) = delete;
  QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

// Writes a file whole or not at all, holding the target's writer lock (a
// second writer of it is refused at once): `write` fills a unique temporary
// file in the target's folder (a name ending in ".part", which no folder
// scan takes for an export), which is flushed and renamed over the target.
// The target is the core::output_target of `path`: a link is kept and the
// file it names is written. The temporary file is held locked while it is
// filled, so a leftover can be told from a file still being written, unless
// `library_locks` says the library locks the files it writes itself (HDF5
// under NetCDF, which fails on a file locked already).
// On any failure the temporary file is removed and the error names the
// target; a library's failure on a full disk is reported as OSError
// "[Errno 28] No space left on device: '<target>'". A caller that took the
// target's lock (core::lock_output) before its own work hands it over as
// `held_lock`. Every file made here is one GDAL reads: once it is in place,
// the sidecars of the file it replaced are removed
// (core::ReplacedSidecars), so GDAL reads it as itself.
void write_whole_file(const std::filesystem::path& path, const std::function<void(const std::string&)>& write,
                      bool library_locks = false, const core::WriterLock* held_lock = nullptr);

// A file in GDAL's memory file system under a name of its own; removed when
// the value dies.
class MemoryFile {
 public:
  // An empty file (nothing is created until GDAL writes to the name).
  explicit MemoryFile(const std::string& suffix = ".tif");
  // A file holding a copy of `bytes`.
  MemoryFile(core::ByteView bytes, const std::string& suffix);
  ~MemoryFile();
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&&) = delete;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The name to hand to GDAL.
  const std::string& path() const { return path_; }
  // The whole file; ValueError when nothing was written.
  core::Bytes bytes() const;

 private:
  std::string path_;
};

}  // namespace qorv::interop
