// The overview sidecar "overview.tif": a small full-extent picture of one
// frame stored inside the container as a DEFLATE-compressed float32 GeoTIFF,
// which outside tools can show without decoding any chunk.
#pragma once

#include <optional>
#include <string>

#include "qorv/core/bytes.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/format/affine.hpp"
#include "qorv/format/container.hpp"
#include "qorv/interop/georeference.hpp"

namespace qorv::overview {

inline constexpr const char* SIDECAR_NAME = "overview.tif";

// An overview: float32 (rows, columns, bands), NaN where there is no data,
// and the transform of its decimated grid.
struct OverviewImage {
  core::NdArray<float> array;
  format::Affine transform{1, 0, 0, 0, 1, 0};
};

// The GeoTIFF file of an (oh, ow, C) overview: NaN stored as 0.0, infinities
// as the float32 extremes; no nodata declared. ValueError for an array
// without exactly three axes.
core::Bytes _overview_tif_bytes(const core::NdArray<float>& arr, const format::Affine& transform,
                                const interop::CrsText& crs);

// The container's overview, or nullopt when it has none. The sidecar is
// opened with the GTiff driver alone: an entry of any other format (a VRT
// that would read other files, say) is refused with GDAL's error, and one
// with more rows, columns or bands than the container is a ValueError.
std::optional<OverviewImage> read_overview(const format::Container& container);

}  // namespace qorv::overview
