// The files beside a raster that a raster library may open with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qorv::core {

// The names in `p`'s folder that a library opening `p` may read beside it,
// `p`'s own name first, keeping only regular files once links are
// followed. In a folder of up to 1,000 entries (the bound up to which GDAL
// lists a folder itself) these are the entries whose name begins with `p`'s
// stem in any case ("x.tif.aux.xml", "X.TFW", "x.tif.ovr" beside "x.tif"),
// leaving out a name that is, in any case, also the name of an entry that is
// no regular file, since such a library looks names up in any case. In a
// larger folder, listing it for every raster opened would cost more than
// the read, so only the names GDAL looks up by itself are checked: the
// auxiliary, overview, mask and world files. Handed to GDAL as the raster's
// sibling list, which GDAL takes as every file there is, so it never opens
// a named pipe or a device beside a raster.
std::vector<std::string> openable_siblings(const std::filesystem::path& p);

// The names beside `p` that a raster library opening `p` looks up by
// itself (the auxiliary, overview, mask and world files), in the spellings
// it tries; whether they exist or not. own_sidecar_names first.
std::vector<std::string> sidecar_names(const std::filesystem::path& p);
// Those of them formed from `p`'s whole name, which no other file takes:
// its auxiliary files ("x.tif.aux.xml", "x.tif.aux"), its overviews and
// mask ("x.tif.ovr", "x.tif.msk", in lower or upper case) and their own
// auxiliary files ("x.tif.ovr.aux.xml"). The others are formed from the
// stem and may be another file's too ("x.wld" beside "x.tif" and "x.png").
std::vector<std::string> own_sidecar_names(const std::filesystem::path& p);
// Whether `name` is, in any case, one of own_sidecar_names(p).
bool is_own_sidecar_name(const std::filesystem::path& p, const std::string& name);
// The sidecars beside `p` there are: the entries among openable_siblings
// whose name is, in any case, one of sidecar_names(p) (a raster library
// matches them in any case against the folder's listing), as paths beside
// `p`.
std::vector<std::filesystem::path> present_sidecars(const std::filesystem::path& p);

}  // namespace qorv::core
