#include "qorv/format/crs_text.hpp"

#include <ogr_spatialref.h>

#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/opens/proj_files.hpp"

namespace qorv::format {

CrsReading read_crs_text(const std::string& text, OGRSpatialReference& srs) {
  // PROJ's contexts are told where to look before any is made.
  core::gdal_ready();
  if (!core::files_named(text).empty()) return CrsReading::needs_file;
  // A text that does not read is the caller's to report, in its own
  // words, not the library's line on stderr.
  const QuietCplErrors quiet;
  const char* const limits[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  // What GDAL's reading asked PROJ for past the rule of its contexts: a
  // reading the fileless one did not foresee still names a file.
  const core::RefusedProjFiles refused;
  const OGRErr read = srs.SetFromUserInput(text.c_str(), limits);
  if (refused.first()) {
    srs.Clear();
    return CrsReading::needs_file;
  }
  if (read != OGRERR_NONE) return CrsReading::unread;
  // GDAL transforms a WKT system by the PROJ text it carries, when it
  // carries one.
  if (const char* proj4 = srs.GetExtension(nullptr, "PROJ4", nullptr);
      proj4 != nullptr && !core::files_named(proj4).empty()) {
    srs.Clear();
    return CrsReading::needs_file;
  }
  return CrsReading::reads;
}

std::string_view crs_refusal(CrsReading reading) {
  if (reading == CrsReading::needs_file) {
    return "names a file PROJ would read it from (a grid or an init file), which no reader opens";
  }
  return "is not a coordinate reference system GDAL reads";
}

}  // namespace qorv::format
