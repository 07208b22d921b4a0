// GDAL access for the folder loaders.
#include "qorv/encoder/loaders/raster_file.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <cpl_error.h>
#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"

namespace qorv::encoder::detail {

// Opens GeoTIFFs through GDAL and hands out their size, georeference, nodata and samples as plain
// values, with failures turned into exceptions. The RasterFile constructor checks the path,
// registers the drivers, opens the dataset and bounds its claimed size; the accessors then query
// the dataset it holds. GDAL leaves its error text in per-thread state, so code that reports it
// puts a QuietGdalErrors in scope before the call and reads gdal_last_error while that scope
// lasts. GDAL numbers bands from 1, and a dataset without bands is handled apart wherever band 1
// is asked.
void ensure_gdal_registered() { core::gdal_ready(); }

GDALDataset* open_raster(const std::string& path, const char* const* drivers) {
  return core::open_gdal(path, GDAL_OF_RASTER | GDAL_OF_READONLY, drivers);
}

std::string gdal_last_error(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  if (msg == nullptr || *msg == '\0') return fallback;
  return msg;
}

// GDAL keeps error handlers on a per-thread stack, so each push here needs the one pop in the
// destructor, and scopes may nest. The reset drops any earlier message; without it gdal_last_error
// could report the failure of an unrelated call.
QuietGdalErrors::QuietGdalErrors() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

QuietGdalErrors::~QuietGdalErrors() { CPLPopErrorHandler(); }

void check_frame_size(std::int64_t height, std::int64_t width, std::int64_t bands, const std::string& path) {
  // Tested first because the divisions below need height and height * width to be nonzero. With
  // height 2^20 and width 2^16 the pixels alone make 2^36, so the band limit is 1 and a second
  // band is refused.
  const bool positive = height >= 1 && width >= 1 && bands >= 1;
  // Each factor is at most MAX_FRAME_VALUES before the next multiplication,
  // so the products stay far inside 64 bits.
  const bool fits = positive && height <= MAX_FRAME_VALUES && width <= MAX_FRAME_VALUES / height &&
                    bands <= MAX_FRAME_VALUES / (height * width);
  if (!fits) {
    throw core::ValueError(fmt::format("{}: raster claims {} x {} pixels and {} bands per frame; a frame may hold "
                                       "1 to {} values",
                                       path, width, height, bands, MAX_FRAME_VALUES));
  }
}

void check_frame_memory(std::int64_t height, std::int64_t width, std::int64_t bands, std::int64_t sample_bytes,
                        const std::string& path) {
  const double gib = 1024.0 * 1024.0 * 1024.0;
  // Computed in floating point, so the byte count cannot overflow. Example: 40000 x 40000 pixels,
  // 4 bands and 4 bytes give 25.6e9 bytes, reported as 23.8 GiB; a need equal to the memory
  // passes.
  const double need = static_cast<double>(height) * static_cast<double>(width) * static_cast<double>(bands) *
                      static_cast<double>(sample_bytes);
  const std::int64_t have = physical_memory_bytes();
  if (need <= static_cast<double>(have)) return;
  throw core::MemoryError(fmt::format("{}: one frame of {} x {} pixels and {} band{} takes {} GiB, more than this "
                                      "machine's {} GiB of memory",
                                      path, width, height, bands, bands == 1 ? "" : "s", core::fixed(need / gib, 1),
                                      core::fixed(static_cast<double>(have) / gib, 1)));
}

RasterFile::RasterFile(const std::string& path) : path_(path) {
  core::check_openable(path);
  ensure_gdal_registered();
  // Lives to the end of the constructor, so the text read after a failed open belongs to this
  // open.
  QuietGdalErrors quiet;
  // The GeoTIFF driver only: a file named *.tif that holds, say, a virtual
  // raster description must not make GDAL open other files or addresses.
  const char* const drivers[] = {"GTiff", nullptr};
  ds_.reset(open_raster(path, drivers));
  if (!ds_) throw core::OSError(gdal_last_error(fmt::format("{}: not recognized as a supported file format", path)));
  width_ = ds_->GetRasterXSize();
  height_ = ds_->GetRasterYSize();
  bands_ = ds_->GetRasterCount();
  // A dataset with no bands counts as one here, since check_frame_size refuses zero; the accessors
  // handle that case themselves.
  check_frame_size(height_, width_, std::max<std::int64_t>(bands_, 1), path_);
}

std::string gdal_type_name(int gdal_type) {
  const auto type = static_cast<GDALDataType>(gdal_type);
  switch (type) {
    // These types are listed because lower-casing GDAL's own names would give "byte" or "cfloat32"
    // instead of the array names.
    case GDT_Byte: return "uint8";
    case GDT_CInt16: return "complex_int16";
    case GDT_CInt32: return "complex_int32";
    case GDT_CFloat32: return "complex64";
    case GDT_CFloat64: return "complex128";
    default: {
      // "UInt16" -> "uint16", "Float32" -> "float32", "Unknown" -> "unknown".
      std::string name = GDALGetDataTypeName(type) != nullptr ? GDALGetDataTypeName(type) : "unknown";
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return name;
    }
  }
}

// Defined here, where GDALDataset is a complete type: the unique_ptr must be able to delete it,
// and the header only declares the class.
RasterFile::~RasterFile() = default;

std::string RasterFile::dtype_name() const {
  if (bands_ < 1) return "uint8";
  return gdal_type_name(ds_->GetRasterBand(1)->GetRasterDataType());
}

std::int64_t RasterFile::sample_bytes() const {
  // One byte, to agree with the "uint8" that dtype_name gives for a file without bands.
  if (bands_ < 1) return 1;
  return GDALGetDataTypeSizeBytes(ds_->GetRasterBand(1)->GetRasterDataType());
}

std::string RasterFile::crs_wkt() const {
  const char* wkt = ds_->GetProjectionRef();
  return wkt == nullptr ? std::string() : std::string(wkt);
}

Transform6 RasterFile::transform() const {
  double gt[6] = {0, 1, 0, 0, 0, 1};
  // The identity is set again on failure, so the result does not depend on what the failed call
  // left in gt.
  if (ds_->GetGeoTransform(gt) != CE_None) {
    gt[0] = 0;
    gt[1] = 1;
    gt[2] = 0;
    gt[3] = 0;
    gt[4] = 0;
    gt[5] = 1;
  }
  // GDAL order (c, a, b, f, d, e) to the affine order (a, b, c, d, e, f).
  return {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

RasterExtent RasterFile::extent() const {
  const auto [a, b, c, d, e, f] = transform();
  const double w = static_cast<double>(width_);
  const double h = static_cast<double>(height_);
  // Without rotation two corners suffice. With c = 500000, a = 10, f = 4000000, e = -10 and 100 x
  // 100 pixels this gives left 500000, bottom 3999000, right 501000, top 4000000.
  if (b == 0.0 && d == 0.0) return {c, f + e * h, c + a * w, f};
  const double xs[4] = {c, a * w + c, b * h + c, a * w + b * h + c};
  const double ys[4] = {f, d * w + f, e * h + f, d * w + e * h + f};
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

std::optional<double> RasterFile::nodata() const {
  if (bands_ < 1) return std::nullopt;
  int has = 0;
  const double v = ds_->GetRasterBand(1)->GetNoDataValue(&has);
  // The flag, not the value, tells whether a nodata value is declared; zero is a valid
  // declaration.
  if (!has) return std::nullopt;
  return v;
}

std::vector<double> RasterFile::read_bands(std::int64_t count) const {
  if (count < 0 || count > bands_) {
    throw core::IndexError(fmt::format("band index {} out of range (not in 1..{})", count, bands_));
  }
  // Runs before the vector is sized, so an oversized request is refused rather than attempted.
  check_allocation({count, height_, width_}, 8, "float64");
  std::vector<double> block(static_cast<std::size_t>(count * height_ * width_));
  if (count == 0 || block.empty()) return block;
  std::vector<int> band_map(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) band_map[static_cast<std::size_t>(i)] = static_cast<int>(i + 1);
  QuietGdalErrors quiet;
  // The three zero spacings make GDAL pack the samples tightly, band after band, so band b, row r,
  // column c (from 0) lies at (b * height + r) * width + c. GDAL converts each sample to double on
  // the way.
  const CPLErr err = ds_->RasterIO(GF_Read, 0, 0, static_cast<int>(width_), static_cast<int>(height_), block.data(),
                                   static_cast<int>(width_), static_cast<int>(height_), GDT_Float64,
                                   static_cast<int>(count), band_map.data(), 0, 0, 0, nullptr);
  if (err != CE_None) throw core::OSError(gdal_last_error(fmt::format("Read failed: {}", path_)));
  return block;
}

}  // namespace qorv::encoder::detail
