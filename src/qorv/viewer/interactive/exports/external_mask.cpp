#include "qorv/viewer/interactive/exports/external_mask.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/sibling_files.hpp"
#include "qorv/viewer/interactive/exports/openable_gdal_files.hpp"

namespace qorv::viewer::interactive {

core::NdArray<bool> read_external_mask(const std::filesystem::path& path, std::int64_t H, std::int64_t W) {
  // GDAL's open of a named pipe would wait, on the GUI thread, for a writer.
  core::check_openable(path);
  GDALAllRegister();
  // GDAL takes the siblings handed to it as every file beside the mask, so
  // it opens no named pipe among them (a header or a sidecar it looks for).
  CPLStringList siblings;
  for (const std::string& name : core::openable_siblings(path)) siblings.AddString(name.c_str());
  // Any raster GDAL opens may name further files (a virtual raster's
  // sources, at any path); each is checked as GDAL opens it, through the
  // read. When GDAL then fails, the first refused file is why; when it
  // reads, what it was refused were files it only looked for.
  OpenableFilesOnly openable;
  const auto refused = [&] {
    if (openable.refusal()) throw core::OSError(core::about_path(path, *openable.refusal()));
  };
  std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(
      GDALDataset::Open(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr,
                        siblings.List()),
      [](GDALDataset* d) { GDALClose(d); });
  if (!ds) {
    refused();
    throw core::OSError(fmt::format("{}: {}", path.string(), CPLGetLastErrorMsg()));
  }
  if (ds->GetRasterCount() < 1) throw core::ValueError(path.string() + ": the file has no raster band");
  GDALRasterBand* band = ds->GetRasterBand(1);
  int has_nodata = 0;
  const double nodata = band->GetNoDataValue(&has_nodata);
  std::vector<double> values(static_cast<std::size_t>(H * W));
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_NearestNeighbour;
  if (band->RasterIO(GF_Read, 0, 0, ds->GetRasterXSize(), ds->GetRasterYSize(), values.data(), static_cast<int>(W),
                     static_cast<int>(H), GDT_Float64, 0, 0, &extra) != CE_None) {
    refused();
    throw core::OSError(fmt::format("{}: {}", path.string(), CPLGetLastErrorMsg()));
  }
  core::NdArray<bool> keep({H, W});
  const bool nan_nodata = has_nodata && std::isnan(nodata);
  const double drop = has_nodata ? nodata : 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A NaN nodata marks NaN cells; a plain inequality would keep them all.
    keep.data()[i] = nan_nodata ? !std::isnan(values[i]) : values[i] != drop;
  }
  return keep;
}

}  // namespace qorv::viewer::interactive
