// GeoTIFF files the viewer writes: the shown 8-bit view and raw float32
// frames, through GDAL. Raw frames are written block by block so a frame
// never has to sit in memory whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/viewer/interactive/render/image.hpp"

namespace qorv::viewer::interactive {

// Pixel-to-world coefficients a, b, c, d, e, f: x = a*col + b*row + c, y = d*col + e*row + f.
using Affine6 = std::array<double, 6>;

// The six numbers of a metadata "transform"; TypeError when it is null or
// not six numbers.
Affine6 affine_from_meta(const core::Json& transform);
// The transform of a window whose pixel (0, 0) lies on full-raster pixel
// (left, top) and whose pixels span (sx, sy) raster pixels.
Affine6 window_affine(const Affine6& base, double left, double top, double sx = 1.0, double sy = 1.0);

// An 8-bit RGB (3 bands) or grey (1 band) GeoTIFF, LZW, BigTIFF, no nodata.
void write_view_geotiff(const std::filesystem::path& path, const Image& image, const Affine6& transform,
                        const core::Json& crs);

// A float32 GeoTIFF (LZW, predictor 2, nodata NaN) of `height` x `width` x
// `bands`, filled by `read_block(row_off, rows)` returning (rows, width,
// bands) values. Band descriptions "Band_<n>" when `describe_bands`. The
// file appears at `path` only when complete: when a block fails to decode
// or to write, nothing is left there (a file already there stays as it was).
using BlockReader = std::function<core::NdArray<float>(std::int64_t row_off, std::int64_t rows)>;
void write_raw_geotiff(const std::filesystem::path& path, std::int64_t height, std::int64_t width,
                       std::int64_t bands, const Affine6& transform, const core::Json& crs,
                       const BlockReader& read_block, bool describe_bands, std::int64_t block_rows = 512);

}  // namespace qorv::viewer::interactive
