#include "qorv/format/crs_text.hpp"

#include <regex>

#include <ogr_spatialref.h>

namespace qorv::format {

namespace {

// PROJ reads files a definition names by path, past GDAL's file access
// setting: an init file ("+init=<file>:<code>"), grids ("+nadgrids=",
// "+geoidgrids=", "grids=", a step's "file="), a WKT PARAMETERFILE, a
// PROJJSON parameter's file value. A name without a '/' ("@null",
// "egm96_15.gtx", "epsg:4326") is one PROJ looks up among its own data.
bool names_a_file(const std::string& text) {
  static const std::regex proj_key(R"((^|[\s+"])(init|nadgrids|geoidgrids|grids|file)\s*=\s*[^\s"]*/)",
                                   std::regex::icase);
  static const std::regex wkt_file(R"(PARAMETERFILE\s*[\[(]\s*"[^"]*"\s*,\s*"[^"]*/)", std::regex::icase);
  static const std::regex json_file(R"("value"\s*:\s*"[^"]*/)");
  return std::regex_search(text, proj_key) || std::regex_search(text, wkt_file) ||
         std::regex_search(text, json_file);
}

}  // namespace

bool parse_crs_text(const std::string& text, OGRSpatialReference& srs) {
  if (names_a_file(text)) return false;
  // A text that does not parse is the caller's to report, in its own
  // words, not the library's line on stderr.
  const QuietCplErrors quiet;
  const char* const limits[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  return srs.SetFromUserInput(text.c_str(), limits) == OGRERR_NONE;
}

}  // namespace qorv::format
