// GDAL opens more files than the one it is handed: the sources a virtual
// raster names, their auxiliary files and overviews, each at any path the
// description gives. A mask file may be any raster GDAL opens, so while the
// viewer reads one, every file GDAL opens by name on that thread goes
// through the openability rule (`core::check_openable`) first: a named pipe
// a description names is refused rather than holding the GUI thread until
// a writer comes.
#pragma once

#include <optional>
#include <string>

namespace qorv::viewer::interactive {

// Puts the guarded handler in front of GDAL's handler of plain file names,
// once per process. Called before the viewer starts any thread that uses
// GDAL (its constructor), so no open runs while the handler is swapped in.
void install_openable_file_guard();

// While one lives, every file GDAL opens by name on the constructing thread
// is checked first; a refused one is not opened (GDAL sees a file it cannot
// open, so one it only looks for is absent) and its refusal is kept, by the
// innermost scope, to tell why GDAL then failed.
class OpenableFilesOnly {
 public:
  OpenableFilesOnly();
  ~OpenableFilesOnly();
  OpenableFilesOnly(const OpenableFilesOnly&) = delete;
  OpenableFilesOnly& operator=(const OpenableFilesOnly&) = delete;

  // The first refusal in this scope, as check_openable words it.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  friend class GuardedFileHandler;
  OpenableFilesOnly* outer_;
  std::optional<std::string> refusal_;
};

}  // namespace qorv::viewer::interactive
