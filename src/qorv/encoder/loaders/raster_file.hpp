// One GeoTIFF opened read-only through GDAL for the folder loaders: size,
// georeference, nodata and whole-band block reads, with GDAL's own error
// text turned into exceptions. Also the process-wide GDAL set-up the
// loaders and the Zarr source share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"

class GDALDataset;

namespace qorv::encoder::detail {

// Registers GDAL's drivers once per process.
void ensure_gdal_registered();

// Opens `path` read-only as a raster through the drivers listed (a null
// ended list) by core::open_gdal, so GDAL opens no named pipe beside it;
// null when GDAL cannot open it.
GDALDataset* open_raster(const std::string& path, const char* const* drivers);

// GDAL's last error message on this thread, or `fallback` when there is none.
std::string gdal_last_error(const std::string& fallback);

// Silences GDAL's console error handler on this thread for the scope; the
// messages are still available through gdal_last_error.
class QuietGdalErrors {
 public:
  QuietGdalErrors();
  ~QuietGdalErrors();
  QuietGdalErrors(const QuietGdalErrors&) = delete;
  QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

// The most values (height x width x bands) one frame of a raster input may
// claim: 2^36, a 256 GiB float32 frame, far beyond any real scene, while a
// crafted header claiming 2^31 x 2^31 pixels is refused before anything is
// planned or allocated.
inline constexpr std::int64_t MAX_FRAME_VALUES = std::int64_t{1} << 36;

// ValueError naming `path` unless 1 <= height, width, bands and
// height x width x bands <= MAX_FRAME_VALUES.
void check_frame_size(std::int64_t height, std::int64_t width, std::int64_t bands, const std::string& path);

// MemoryError naming `path` when one frame (height x width x bands samples
// of `sample_bytes`, within check_frame_size's bound) would not fit in the
// machine's physical memory: the bound of the inputs the planner accepts,
// and of the converter that holds a frame at a time.
void check_frame_memory(std::int64_t height, std::int64_t width, std::int64_t bands, std::int64_t sample_bytes,
                        const std::string& path);

// A GDAL sample type (a GDALDataType) in array naming: "uint8", "int16",
// "float32", "complex64", ...
std::string gdal_type_name(int gdal_type);

// Left, bottom, right, top of a raster's extent.
struct RasterExtent {
  double left = 0, bottom = 0, right = 0, top = 0;
};

class RasterFile {
 public:
  // OSError with GDAL's message when the file cannot be opened as a raster.
  explicit RasterFile(const std::string& path);
  ~RasterFile();
  RasterFile(const RasterFile&) = delete;
  RasterFile& operator=(const RasterFile&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::int64_t band_count() const { return bands_; }
  // Lower-case element type of band 1 ("uint8", "int16", "float32", ...).
  std::string dtype_name() const;
  // Bytes of one sample of band 1.
  std::int64_t sample_bytes() const;

  // WKT of the file's CRS; empty when it has none.
  std::string crs_wkt() const;
  bool has_crs() const { return !crs_wkt().empty(); }
  // [a, b, c, d, e, f] with x = a*col + b*row + c, y = d*col + e*row + f;
  // the identity (1, 0, 0, 0, 1, 0) when the file has no geotransform.
  Transform6 transform() const;
  // The extent spanned by the pixel grid under transform(): for a north-up
  // grid (left, f + e*height, c + a*width, top); with rotation terms the
  // box around the four corners.
  RasterExtent extent() const;
  // Band 1's nodata value, nullopt when the file declares none.
  std::optional<double> nodata() const;
  // That value as the rule that makes a stored value missing, at band 1's
  // element type.
  NodataValue nodata_value() const { return NodataValue(nodata(), dtype_name()); }

  // Bands 1..count as one (count, height, width) block of doubles, which
  // holds every GDAL sample type up to 32-bit integers exactly. The caller
  // bounds `count` by band_count(); the allocation is checked against the
  // machine's memory first.
  std::vector<double> read_bands(std::int64_t count) const;

 private:
  std::string path_;
  std::unique_ptr<GDALDataset> ds_;
  std::int64_t width_ = 0, height_ = 0, bands_ = 0;
};

}  // namespace qorv::encoder::detail
