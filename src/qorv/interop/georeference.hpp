// The georeference the exports hand to GDAL: the pixel-to-world transform
// (format::Affine, written as GDAL's geotransform c, a, b, f, d, e) and the
// coordinate reference system as the text stored in "meta.json" (an
// authority code such as "EPSG:4326", WKT or a PROJ string).
#pragma once

#include <optional>
#include <string>

#include "qorv/format/affine.hpp"

class GDALDataset;

namespace qorv::interop {

using CrsText = std::optional<std::string>;
using RasterTransform = std::optional<format::Affine>;

// Sets what is present on an open GDAL raster; a CRS GDAL cannot read is a
// ValueError "invalid CRS: '<text>'" (its first 80 bytes when longer), one
// read from a file it names "invalid CRS: '<text>' names a file PROJ would
// read it from ..." (format::read_crs_text).
void apply_georeference(GDALDataset& ds, const CrsText& crs, const RasterTransform& transform);

// The CRS's display form: "EPSG:<code>" when the definition is an EPSG
// system, otherwise its WKT. ValueError as above.
std::string crs_display_text(const std::string& crs);

// Why `crs` is no reference system a reader takes (format::crs_refusal's
// words), or nothing when it reads.
std::optional<std::string> crs_text_refusal(const std::string& crs);

}  // namespace qorv::interop
