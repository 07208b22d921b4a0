// The one reading of a coordinate reference system text that came from a
// file: a container's "crs", an input's or a collection's. The raster
// library reads such a text as an authority code, WKT, PROJJSON or a PROJ
// string, but also as a file name or a URL whose content it fetches; a
// stored text may name neither, so every reader parses it here, with file
// and network access off, and a text that names a file or a URL is one
// that does not parse.
#pragma once

#include <string>

#include <cpl_error.h>

class OGRSpatialReference;

namespace qorv::format {

// Whether `text` reads as a reference system, which is then in `srs`. No
// file is opened and no connection made, whatever the text says (a path,
// "http://...", "/vsicurl/...", a PROJ "+init=<file>:<code>"), then or
// later: a definition that names a file by path for PROJ to read (an init
// file, a grid such as "+nadgrids=/p/x.gsb", a WKT PARAMETERFILE) does not
// parse. Grids named without a path ("+nadgrids=@null") are PROJ's own.
bool parse_crs_text(const std::string& text, OGRSpatialReference& srs);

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
