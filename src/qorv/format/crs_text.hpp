// The one reading of a coordinate reference system text that came from a
// file: a container's "crs", an input's or a collection's. The raster
// library reads such a text as an authority code, WKT, PROJJSON or a PROJ
// string, but also as a file name or a URL whose content it fetches, and
// PROJ opens the grid and init files a definition names, by a bare name in
// its data folders and the working folder too. A stored text may name
// none of them, so every reader reads it here: first by PROJ with every
// file access off, and a text that asks for a file is one that does not
// read; then by GDAL with file and network access off.
#pragma once

#include <string>
#include <string_view>

#include <cpl_error.h>

class OGRSpatialReference;

namespace qorv::format {

enum class CrsReading {
  reads,       // a reference system, in `srs`
  unread,      // no reference system GDAL reads
  needs_file,  // one that PROJ reads from a file the text names
};

// Reads `text` into `srs`. No file is opened and no connection made,
// whatever the text says (a path, "http://...", "/vsicurl/..."), then or
// later: a definition that PROJ would read a file for is `needs_file`, by
// name or by path: an init file ("+init=<file>:<code>", "+init=epsg:4326",
// which PROJ looks for as a file "epsg" first), a grid ("+nadgrids=NAME",
// "+geoidgrids=", a pipeline's "+grids=", a WKT PARAMETERFILE or
// EXTENSION["PROJ4_GRIDS", ...], a PROJJSON parameter file), and a WKT
// whose EXTENSION["PROJ4", ...] text is such a definition (GDAL transforms
// by that text). PROJ's built-in "null" grid ("+nadgrids=@null") is no file.
CrsReading read_crs_text(const std::string& text, OGRSpatialReference& srs);

// Whether `text` reads as a reference system, which is then in `srs`.
inline bool parse_crs_text(const std::string& text, OGRSpatialReference& srs) {
  return read_crs_text(text, srs) == CrsReading::reads;
}

// What a refusal says of a text that did not read, after the text: "is not
// a coordinate reference system GDAL reads", or "names a file PROJ would
// read it from (a grid or an init file), which no reader opens".
std::string_view crs_refusal(CrsReading reading);

// Holds the raster library's messages back on the calling thread (its
// handler stack is per thread) while a parse or a comparison whose failure
// is an answer runs: the caller says what failed, once.
class QuietCplErrors {
 public:
  QuietCplErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietCplErrors() { CPLPopErrorHandler(); }
  QuietCplErrors(const QuietCplErrors&) = delete;
  QuietCplErrors& operator=(const QuietCplErrors&) = delete;
};

}  // namespace qorv::format
