// Encoding and reading of the overview sidecar through GDAL in-memory files.
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/overview/overview_image.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::overview {

namespace {
// Lets the smart pointer close the dataset on every way out, including the throws between opening
// and the end of the work.
struct GdalClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, GdalClose>;
}  // namespace

core::Bytes _overview_tif_bytes(const core::NdArray<float>& arr, const format::Affine& transform,
                                const interop::CrsText& crs) {
  if (arr.ndim() != 3) {
    throw core::ValueError("not enough values to unpack (expected 3, got " + std::to_string(arr.ndim()) + ")");
  }
  const std::int64_t oh = arr.shape(0), ow = arr.shape(1), c = arr.shape(2);
  // Band-sequential fill array: NaN -> 0, infinities -> float32 extremes.
  std::vector<float> planes(static_cast<std::size_t>(arr.size()));
  constexpr float kMax = std::numeric_limits<float>::max();
  for (std::int64_t b = 0; b < c; ++b) {
    for (std::int64_t p = 0; p < oh * ow; ++p) {
      // The array keeps the bands of a pixel together, while the write below wants whole planes.
      // With 2 x 3 pixels and 4 bands, pixel 5 of band 1 moves from index 5 * 4 + 1 = 21 to 1 * 6
      // + 5 = 11.
      float v = arr.data()[p * c + b];
      if (std::isnan(v)) v = 0.0f;
      else if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
      planes[static_cast<std::size_t>(b * oh * ow + p)] = v;
    }
  }
  // Lives outside the inner block, so that it outlasts the dataset writing to it and can be read
  // once that is closed.
  interop::MemoryFile file(".tif");
  {
    interop::QuietGdalErrors quiet;
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (drv == nullptr) throw core::ImportError("GDAL has no GTiff driver");
    char** options = CSLSetNameValue(nullptr, "COMPRESS", "DEFLATE");
    DatasetPtr ds(core::create_raster(*drv, file.path(), ow, oh, c, GDT_Float32, options));
    // The option list belongs to this function and is freed before the null check, so a failed
    // create does not leak it.
    CSLDestroy(options);
    if (!ds) interop::raise_gdal_error("cannot create the overview GeoTIFF");
    interop::apply_georeference(*ds, crs, transform);
    if (c > 0 && oh * ow > 0) {
      std::vector<int> band_list(static_cast<std::size_t>(c));
      // GDAL numbers bands from 1.
      for (std::int64_t b = 0; b < c; ++b) band_list[b] = static_cast<int>(b + 1);
      if (ds->RasterIO(GF_Write, 0, 0, static_cast<int>(ow), static_cast<int>(oh), planes.data(), static_cast<int>(ow),
                       static_cast<int>(oh), GDT_Float32, static_cast<int>(c), band_list.data(), 0, 0, 0,
                       nullptr) != CE_None) {
        interop::raise_gdal_error("cannot write the overview GeoTIFF");
      }
    }
    // Closing flushes what is still buffered, so a write can fail here, yet reset() returns
    // nothing. Clearing the error state first means that a failure found afterwards comes from the
    // close and not from an earlier call.
    CPLErrorReset();
    ds.reset();
    if (CPLGetLastErrorType() >= CE_Failure) interop::raise_gdal_error("cannot complete the overview GeoTIFF");
  }
  // Only after the close above does the memory file hold the complete GeoTIFF.
  return file.bytes();
}

namespace {

std::optional<OverviewImage> read_overview_file(const format::Container& container, const interop::MemoryFile& file);

}  // namespace

std::optional<OverviewImage> read_overview(const format::Container& container) {
  if (!container.has_sidecar(SIDECAR_NAME)) return std::nullopt;
  const core::Bytes bytes = container.read_sidecar(SIDECAR_NAME);
  // Declared after the bytes, so it is destroyed before them and the buffer exists for as long as
  // the file does.
  interop::MemoryFile file(bytes, ".tif");
  try {
    return read_overview_file(container, file);
  } catch (const core::Error& e) {
    // GDAL names the image by its place in memory: the line names the
    // container and its entry instead.
    std::string text = e.message();
    // Replaces every mention of the memory path, going on from the spot just replaced.
    for (auto at = text.find(file.path()); at != std::string::npos; at = text.find(file.path(), at)) {
      text.replace(at, file.path().size(), SIDECAR_NAME);
    }
    // The prefix is added only where the text does not already open with the entry's name:
    // "overview.tif of 9x9x1 does not fit ..." stays as it is, while "cannot read ..." becomes
    // "overview.tif: cannot read ...".
    if (!text.starts_with(SIDECAR_NAME)) text = std::string(SIDECAR_NAME) + ": " + text;
    e.raise_with(core::about_path(container.source_label(), text));
  }
}

namespace {

std::optional<OverviewImage> read_overview_file(const format::Container& container, const interop::MemoryFile& file) {
  interop::QuietGdalErrors quiet;
  // GDAL takes the allowed drivers as a list ended by a null pointer.
  const char* const only_gtiff[] = {"GTiff", nullptr};
  DatasetPtr ds(core::open_gdal(file.path(), GDAL_OF_RASTER | GDAL_OF_READONLY, only_gtiff));
  if (!ds) interop::raise_gdal_error("overview.tif is not a readable GeoTIFF");
  const std::int64_t w = ds->GetRasterXSize(), h = ds->GetRasterYSize(), c = ds->GetRasterCount();
  // A decimated picture of the container is never larger than its grid; a
  // header claiming more is refused before anything is allocated.
  const format::Meta& m = container.meta;
  // Only the upper bounds are checked, since the sidecar does not say which max_dim it was made
  // with; a smaller picture passes.
  if (h > m.height() || w > m.width() || c > m.n_bands()) {
    throw core::ValueError(fmt::format("overview.tif of {}x{}x{} does not fit the container's {}x{}x{} grid", h, w, c,
                                       m.height(), m.width(), m.n_bands()));
  }
  OverviewImage out;
  out.array = core::NdArray<float>({h, w, c});
  if (c > 0 && h * w > 0) {
    // Pixel-interleaved read straight into (rows, columns, bands).
    const GSpacing pixel = static_cast<GSpacing>(sizeof(float) * c);
    if (ds->RasterIO(GF_Read, 0, 0, static_cast<int>(w), static_cast<int>(h), out.array.data(), static_cast<int>(w),
                     static_cast<int>(h), GDT_Float32, static_cast<int>(c), nullptr, pixel, pixel * w,
                     sizeof(float), nullptr) != CE_None) {
      interop::raise_gdal_error("cannot read overview.tif");
    }
  }
  double gt[6] = {0, 1, 0, 0, 0, 1};
  // Without a geotransform in the file the result keeps its default, the identity. GDAL's six
  // numbers start with the origin and so are in another order than Affine's, hence from_gdal.
  if (ds->GetGeoTransform(gt) == CE_None) out.transform = format::Affine::from_gdal(std::span<const double>(gt, 6));
  // The 0.0 stored for missing cells is not turned back into NaN here; overview_nodata tells those
  // cells apart.
  return out;
}

}  // namespace

}  // namespace qorv::overview
