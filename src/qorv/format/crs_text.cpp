#include "qorv/format/crs_text.hpp"

#include <proj.h>

#include <ogr_spatialref.h>

#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/opens/proj_files.hpp"

namespace qorv::format {

namespace {

// The text as GDAL hands it to PROJ: a PROJ string is read as a reference
// system, and its "+init=" by PROJ's own rules for it.
std::string as_gdal_reads_it(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  std::string read = start == std::string::npos ? std::string() : text.substr(start);
  if (read.starts_with('+') && read.find("type=crs") == std::string::npos) read += " +type=crs";
  return read;
}

// PROJ's built-in grid of no shift, "@null" or "null", is no file.
bool own_grid(const char* name) {
  std::string_view n = name != nullptr ? name : "";
  if (n.starts_with('@')) n.remove_prefix(1);
  return n == "null";
}

// Whether a system names a grid: the datum shift of a bound system (the
// system itself or one of its parts).
bool names_grid(PJ_CONTEXT* ctx, const PJ* crs) {
  bool named = false;
  if (proj_get_type(crs) == PJ_TYPE_BOUND_CRS) {
    if (PJ* shift = proj_crs_get_coordoperation(ctx, crs)) {
      const int grids = proj_coordoperation_get_grid_used_count(ctx, shift);
      for (int i = 0; i < grids && !named; ++i) {
        const char* name = nullptr;
        if (proj_coordoperation_get_grid_used(ctx, shift, i, &name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr) == 0 ||
            !own_grid(name)) {
          named = true;
        }
      }
      proj_destroy(shift);
    }
    if (PJ* base = proj_get_source_crs(ctx, crs)) {
      named = named || names_grid(ctx, base);
      proj_destroy(base);
    }
  } else if (proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS) {
    for (int i = 0; !named; ++i) {
      PJ* part = proj_crs_get_sub_crs(ctx, crs, i);
      if (part == nullptr) break;
      named = names_grid(ctx, part);
      proj_destroy(part);
    }
  }
  return named;
}

// Whether PROJ, reading `text` with every file access off, asks for a file
// (an init file, a grid a transformation step opens as it is made) or reads
// a system that names a grid.
bool needs_file(const std::string& text) {
  const core::FilelessProj proj;
  PJ_CONTEXT* ctx = proj.context();
  proj_context_use_proj4_init_rules(ctx, 1);
  PJ* crs = proj_create(ctx, as_gdal_reads_it(text).c_str());
  const bool asked = proj.asked().has_value();
  const bool grid = crs != nullptr && names_grid(ctx, crs);
  proj_destroy(crs);
  return asked || grid;
}

}  // namespace

CrsReading read_crs_text(const std::string& text, OGRSpatialReference& srs) {
  // PROJ's contexts are told where to look before any is made.
  core::gdal_ready();
  if (needs_file(text)) return CrsReading::needs_file;
  // A text that does not read is the caller's to report, in its own
  // words, not the library's line on stderr.
  const QuietCplErrors quiet;
  const char* const limits[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  if (srs.SetFromUserInput(text.c_str(), limits) != OGRERR_NONE) return CrsReading::unread;
  // GDAL transforms a WKT system by the PROJ text it carries, when it
  // carries one.
  if (const char* proj4 = srs.GetExtension(nullptr, "PROJ4", nullptr); proj4 != nullptr && needs_file(proj4)) {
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
