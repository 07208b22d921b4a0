// What PROJ, under GDAL's reference systems, opens by name. Besides its
// database and settings, PROJ opens whatever grid or init file a definition
// names ("+nadgrids=NAME", "+init=NAME:4326", a WKT PARAMETERFILE, the
// grids its database lists for a datum shift), and it looks for a bare name
// in its data folders and then in the working folder, where a named pipe
// would hold the open until a writer came. Two guards: every context
// looks in PROJ's data folders only, and a text from a file is first read
// in a context of this home's own that opens no file at all, so a
// definition that asks for one is known before GDAL reads it.
#pragma once

#include <optional>
#include <string>

#include <proj.h>

namespace qorv::core {

// Once per process: every PROJ context (GDAL's, and those PROJ makes for
// itself) looks for a file it names without a path in PROJ's data folders
// only (the folders PROJ itself searches, its user folder among them),
// takes a regular file there and nothing else, and never looks relative to
// the working folder. gdal_ready and every reading of a CRS text run it.
void proj_data_folders_only();

// This thread's PROJ context that opens no file: it has read PROJ's
// database and settings when it was made (opened as every input is, so a
// pipe there is passed over), and from then on every file PROJ asks of it
// (to open, to look at, to make) is refused and noted, network access is
// off and PROJ's messages are held back. While one is alive it notes what
// PROJ asks for; scopes of one thread do not nest.
class FilelessProj {
 public:
  FilelessProj();
  ~FilelessProj();
  FilelessProj(const FilelessProj&) = delete;
  FilelessProj& operator=(const FilelessProj&) = delete;

  PJ_CONTEXT* context() const { return context_; }
  // The first file PROJ asked for in this scope, if any.
  const std::optional<std::string>& asked() const;

 private:
  PJ_CONTEXT* context_;
};

}  // namespace qorv::core
