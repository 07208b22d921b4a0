// GeoTIFF writing through GDAL's GTiff driver.
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/interop/geotiff_export.hpp"

#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/frame_folder.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::interop {

namespace {

// Writes frames as GeoTIFFs, to GDAL's memory file system or to disk, and names the files of a
// folder export. Both writers reorder interleaved pixels into band planes, then create the
// dataset, set georeference and nodata, write the planes and close with a check. The disk writer
// does this inside write_whole_file, so the target is replaced only after the close succeeded.
// Folder exports go through plan_frame_folder and write_frame_folder, which rely on the names
// being indexed by frame.
struct GdalClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, GdalClose>;

// (H, W, C) of a frame with two or three axes.
std::array<std::int64_t, 3> frame_dims(const core::Shape& shape) {
  // A two-axis frame counts as one band: shape (4, 5) gives {4, 5, 1}.
  if (shape.size() == 2) return {shape[0], shape[1], 1};
  if (shape.size() == 3) return {shape[0], shape[1], shape[2]};
  throw core::ValueError("not enough values to unpack (expected 3, got " + std::to_string(shape.size()) + ")");
}

GDALDriver& gtiff_driver() {
  ensure_gdal();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (drv == nullptr) throw core::ImportError("GDAL has no GTiff driver");
  return *drv;
}

DatasetPtr create_tiff(const std::string& path, std::int64_t h, std::int64_t w, std::int64_t c, GDALDataType type,
                       char** options) {
  QuietGdalErrors quiet;
  // GDAL's order is width before height, the reverse of this function's parameters.
  GDALDataset* ds = core::create_raster(gtiff_driver(), path, w, h, c, type, options);
  if (ds == nullptr) raise_gdal_error("cannot create GeoTIFF " + path);
  return DatasetPtr(ds);
}

// Picks the GDAL type at compile time from the sample type. Every type frame_to_rasterio is
// instantiated for below has its own line here; a new instantiation needs one too.
template <typename T>
GDALDataType gdal_type_of() {
  if constexpr (std::is_same_v<T, float>) return GDT_Float32;
  if constexpr (std::is_same_v<T, double>) return GDT_Float64;
  if constexpr (std::is_same_v<T, std::uint8_t>) return GDT_Byte;
  if constexpr (std::is_same_v<T, std::int16_t>) return GDT_Int16;
  if constexpr (std::is_same_v<T, std::uint16_t>) return GDT_UInt16;
  if constexpr (std::is_same_v<T, std::int32_t>) return GDT_Int32;
  if constexpr (std::is_same_v<T, std::uint32_t>) return GDT_UInt32;
  if constexpr (std::is_same_v<T, std::int64_t>) return GDT_Int64;
  return GDT_Unknown;
}

// Writes band plane b (contiguous H*W values of `type`) into band b + 1.
void write_planes(GDALDataset& ds, const std::uint8_t* planes, std::int64_t h, std::int64_t w, std::int64_t c,
                  GDALDataType type) {
  // Byte stride from one plane to the next. For 100 x 200 values of two bytes it is 40000, so the
  // plane for b = 2 starts at byte 80000.
  const std::size_t plane_bytes = static_cast<std::size_t>(h * w) * GDALGetDataTypeSizeBytes(type);
  QuietGdalErrors quiet;
  for (std::int64_t b = 0; b < c; ++b) {
    GDALRasterBand* band = ds.GetRasterBand(static_cast<int>(b + 1));
    // RasterIO takes a non-const buffer for both directions; with GF_Write it only reads from it.
    // The zero spacings passed below mean tightly packed values.
    void* data = const_cast<std::uint8_t*>(planes + b * plane_bytes);
    if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(w), static_cast<int>(h), data, static_cast<int>(w),
                       static_cast<int>(h), type, 0, 0) != CE_None) {
      raise_gdal_error("cannot write band " + std::to_string(b + 1));
    }
  }
}

void set_nodata(GDALDataset& ds, std::int64_t c, double nodata) {
  for (std::int64_t b = 0; b < c; ++b) {
    GDALRasterBand* band = ds.GetRasterBand(static_cast<int>(b + 1));
    // 64-bit integer bands keep their nodata value apart from the others.
    if (band->GetRasterDataType() == GDT_Int64) {
      // The cast needs a value within the integer type's range. save_frame_as_tif passes its NaN
      // default for floating types only.
      band->SetNoDataValueAsInt64(static_cast<std::int64_t>(nodata));
    } else if (band->GetRasterDataType() == GDT_UInt64) {
      band->SetNoDataValueAsUInt64(static_cast<std::uint64_t>(nodata));
    } else {
      band->SetNoDataValue(nodata);
    }
  }
}

// Closes the dataset, reporting a failure to complete the file.
void close_checked(DatasetPtr& ds, const std::string& what) {
  // An error left by an earlier call must not be taken for a failure of this close.
  CPLErrorReset();
  QuietGdalErrors quiet;
  // Ownership is released first so that the deleter does not close the dataset a second time.
  // Closing by hand is what allows a check: GDAL may write buffered data only now, and the deleter
  // would drop such an error.
  GDALDataset* raw = ds.release();
  GDALClose(GDALDataset::ToHandle(raw));
  if (CPLGetLastErrorType() >= CE_Failure) raise_gdal_error("cannot complete " + what);
}

}  // namespace

template <typename T>
MemoryFile frame_to_rasterio(const core::NdArray<T>& frame, const CrsText& crs, const RasterTransform& transform,
                             double nodata) {
  const auto [h, w, c] = frame_dims(frame.shape());
  // Declared before the dataset, so when a later step throws, the dataset is closed before the
  // memory file is unlinked.
  MemoryFile file(".tif");
  DatasetPtr ds = create_tiff(file.path(), h, w, c, gdal_type_of<T>(), nullptr);
  apply_georeference(*ds, crs, transform);
  set_nodata(*ds, c, nodata);
  // Band-sequential copy of the pixel-interleaved frame.
  std::vector<T> planes(static_cast<std::size_t>(frame.size()));
  // With 4 x 5 pixels and c = 3, sample 1 of pixel 2 moves from index 7 to 1 * 20 + 2 = 22.
  for (std::int64_t b = 0; b < c; ++b)
    for (std::int64_t p = 0; p < h * w; ++p) planes[b * h * w + p] = frame.data()[p * c + b];
  write_planes(*ds, reinterpret_cast<const std::uint8_t*>(planes.data()), h, w, c, gdal_type_of<T>());
  // The dataset must be closed before the file is returned, since its bytes are complete only
  // then.
  close_checked(ds, "the in-memory GeoTIFF");
  return file;
}

// The template's body lives in this source file, so other translation units can link only to the
// sample types instantiated here.
template MemoryFile frame_to_rasterio<float>(const core::NdArray<float>&, const CrsText&, const RasterTransform&, double);
template MemoryFile frame_to_rasterio<double>(const core::NdArray<double>&, const CrsText&, const RasterTransform&, double);
template MemoryFile frame_to_rasterio<std::uint8_t>(const core::NdArray<std::uint8_t>&, const CrsText&, const RasterTransform&, double);
template MemoryFile frame_to_rasterio<std::int16_t>(const core::NdArray<std::int16_t>&, const CrsText&, const RasterTransform&, double);
template MemoryFile frame_to_rasterio<std::uint16_t>(const core::NdArray<std::uint16_t>&, const CrsText&, const RasterTransform&, double);
template MemoryFile frame_to_rasterio<std::int32_t>(const core::NdArray<std::int32_t>&, const CrsText&, const RasterTransform&, double);

// Converts all samples in memory first, so a refused type or conversion throws before a folder or
// file is made.
void save_frame_as_tif(const core::NdArray<float>& frame, const std::filesystem::path& path, const CrsText& crs,
                       const RasterTransform& transform, const std::string& out_dtype,
                       const std::optional<StoredUnits>& units, const IntegerFill* fill) {
  const auto [h, w, c] = frame_dims(frame.shape());
  const core::NdArray<float> hwc = frame.reshape({h, w, c});
  const ElementType type = parse_element_type(out_dtype);
  // Floating exports declare NaN as nodata; the integer branch replaces it with the fill's value.
  std::optional<double> nodata = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::uint8_t> planes;
  if (is_integer_type(type)) {
    std::optional<IntegerFill> own;
    // Without a caller's fill, the nodata value is chosen from this frame alone and reported here.
    // A folder export passes one fill so that all its files declare the same value, and reports it
    // itself.
    if (fill == nullptr) {
      IntegerCensus census(type, units, out_dtype, c);
      census.add(hwc);
      own = integer_export_fill(census);
      fill = &*own;
    }
    planes = stored_band_planes(hwc, type, units, out_dtype, *fill);
    nodata = fill->nodata;
    if (own) tell_integer_fill(*own);
  } else {
    planes = convert_band_planes(hwc, type);
  }

  core::check_file_name(path);
  const std::filesystem::path target = core::output_target(path);
  // Holds the folders made for this file until keep() at the end; leaving by an exception skips
  // that call.
  core::CreatedFolders folders(target.parent_path(), path);
  char** options = nullptr;
  options = CSLSetNameValue(options, "COMPRESS", "LZW");
  // BigTIFF uses 64-bit offsets, so the file may grow past classic TIFF's 4 GB limit.
  options = CSLSetNameValue(options, "BIGTIFF", "YES");
  try {
    write_whole_file(target, [&](const std::string& part) {
      // GDAL is given the temporary path, while the close error names the target. The close has to
      // happen inside this callback, because write_whole_file puts the file in place once it
      // returns.
      DatasetPtr ds = create_tiff(part, h, w, c, gdal_type(type), options);
      apply_georeference(*ds, crs, transform);
      if (nodata) set_nodata(*ds, c, *nodata);
      write_planes(*ds, planes.data(), h, w, c, gdal_type(type));
      close_checked(ds, target.string());
    });
  } catch (...) {
    // The option list is a C allocation that no destructor frees, so both the failing and the
    // normal path release it.
    CSLDestroy(options);
    throw;
  }
  CSLDestroy(options);
  folders.keep();
}

// Returns the problem without naming the setting, so the caller can put its own field name in
// front. An empty prefix is accepted.
std::optional<std::string> name_prefix_problem(const std::string& prefix) {
  const std::string shown = core::repr_prefix(prefix);
  if (prefix.find('/') != std::string::npos) {
    return fmt::format("{} holds '/': a prefix starts each file name in the export folder, not a path", shown);
  }
  if (prefix == "." || prefix == "..") {
    return fmt::format("{} names a folder: a prefix starts each file name in the export folder, not a path", shown);
  }
  return std::nullopt;
}

std::vector<std::string> frame_file_names(const std::vector<core::DateTime>& timestamps, std::int64_t n_frames,
                                          const FrameNaming& naming) {
  if (const auto problem = name_prefix_problem(naming.name_prefix)) throw core::ValueError("name_prefix " + *problem);
  // Timestamps may be fewer than frames; the frames past them are tagged by index, and surplus
  // timestamps are ignored.
  const std::int64_t dated = std::min<std::int64_t>(n_frames, static_cast<std::int64_t>(timestamps.size()));
  std::vector<std::string> tags(static_cast<std::size_t>(n_frames)), moments(static_cast<std::size_t>(n_frames));
  std::map<std::string, int> tag_count, moment_count;
  for (std::int64_t i = 0; i < n_frames; ++i) {
    if (i < dated) {
      // Tag and time of day come from the same UTC reading, so they cannot disagree about the day.
      const core::DateTime utc = utils::utc_reading(timestamps[i]);
      tags[i] = utc.strftime(naming.date_format);
      moments[i] = tags[i] + "_" + utc.strftime("%H%M%S");
      ++moment_count[moments[i]];
    } else {
      // Zero-padded to index_digits: frame 7 with four digits becomes 0007.
      tags[i] = fmt::format("{:0{}d}", i, naming.index_digits);
    }
    // Dated and numbered tags share one count, so a clash between the two kinds is noticed as
    // well. Counting must finish before any name is built, since the first of two equal tags needs
    // the longer form too.
    ++tag_count[tags[i]];
  }
  std::vector<std::string> names;
  names.reserve(tags.size());
  for (std::int64_t i = 0; i < n_frames; ++i) {
    std::string tag = tags[i];
    if (tag_count[tag] > 1) {
      // If frames 0 and 1 share tag D at 10:30:00 and 14:30:00, they become D_103000 and D_143000.
      // If both were taken at 10:30:00, the time does not separate them and they become D_0 and
      // D_1.
      tag = (i < dated && moment_count[moments[i]] == 1) ? moments[i] : tag + "_" + std::to_string(i);
    }
    names.push_back(naming.name_prefix + "_" + tag + ".tif");
  }
  return names;
}

// Leaves frames and bands unset in the request, which selects all of them. Planning comes first,
// so an unknown type or a refused prefix throws before the output folder is touched.
void save_all_tifs(ExportSource& ds, const std::filesystem::path& output_dir, const SaveAllTifsOptions& options) {
  const FrameFolderPlan plan =
      plan_frame_folder(ds, {.out_dtype = options.out_dtype, .naming = {.name_prefix = options.name_prefix}});
  write_frame_folder(ds, output_dir, plan, {.label = "Exporting TIFs", .enabled = options.progress});
}

}  // namespace qorv::interop
