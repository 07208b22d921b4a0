// What PROJ, under GDAL's reference systems, opens by name. Besides its
// database and settings, PROJ opens whatever grid or init file a definition
// names ("+nadgrids=NAME", "+init=NAME:4326", a WKT PARAMETERFILE, the
// grids its database lists for a datum shift), by a path anywhere or by a
// bare name in its data folders and then the working folder, where a named
// pipe would hold the open until a writer came. Whichever way a definition
// arrives (a container's records, a raster's own georeference, a sidecar, a
// virtual raster), one rule holds for every PROJ context of the process,
// GDAL's own and those PROJ makes for itself: PROJ opens a regular file in
// its data folders and nothing else, and reaches no network. What files a
// text names is known without opening any (files_named), so a definition
// that asks for one is known before GDAL reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv/core/opens/first_in_scope.hpp"

namespace qorv::core {

// Once per process, before any PROJ context is made (gdal_ready and every
// reading of a CRS text run it; the first context made runs it too): the
// default context, and every context made from then on, opens through a
// file interface that takes only a regular file (links followed) inside
// PROJ's data folders (the folders PROJ itself searches, its user folder
// among them), never waits on what it opens, makes, removes or renames
// nothing, and notes each name it refuses (RefusedProjFiles); a name PROJ
// looks for without a path is looked for in those folders only; network
// access is off. PROJ copies none of a context's file interface into the
// contexts made from it, so each is given it as it is made (this home makes
// proj_context_create and proj_context_clone its own, for GDAL and for PROJ
// itself). OSError when that is not in force in this process.
void proj_data_folders_only();

// While one is alive on a thread, the first file PROJ was refused on that
// thread is kept, by the name PROJ asked for: a name outside its data
// folders, or one there that is no regular file. A name there that is not
// there at all is no refusal (PROJ looks in each folder in turn). Scopes
// nest; an inner refusal reaches the outer scopes too.
class RefusedProjFiles : public FirstInScope<RefusedProjFiles> {};

// What a refusal says of a reference system that made PROJ ask for `name`,
// after the file the system came from: "its CRS names <name>, which PROJ
// does not open (it reads only regular files in its data folders)".
std::string proj_file_refusal(const std::string& name);

// The files PROJ would read for a reference system text, by the names the
// text gives them, read in a PROJ context of this home's own that opens no
// file at all (it read PROJ's database and settings when it was made, by
// the rule above; from then on every file PROJ asks of it, to open, to look
// at or to make, is refused and noted, and its messages are held back):
// the first file PROJ asks for as it reads the text (an init file, a grid a
// transformation step opens as it is made), the grids a bound system's
// datum shift names (PROJ's built-in "null" grid is none; one whose name
// cannot be read is ""), and the same of each PROJ text the text carries in
// a WKT EXTENSION["PROJ4", ...] node (which GDAL reads in place of the
// WKT). A PROJ string is read as a reference system, its "+init=" by
// PROJ's old rules, as GDAL reads them. Empty for a text that names none.
std::vector<std::string> files_named(const std::string& text);

// The first of files_named(text) the rule refuses (an optional grid's name
// without its "@"): by its path outside PROJ's data folders, by a name
// relative to the working folder, or by a bare name that is no regular file
// where PROJ's search of its data folders ends.
std::optional<std::string> refused_file_named(const std::string& text);

}  // namespace qorv::core
