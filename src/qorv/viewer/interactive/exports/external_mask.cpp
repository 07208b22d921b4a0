#include "qorv/viewer/interactive/exports/external_mask.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/opens/gdal_opens.hpp"

namespace qorv::viewer::interactive {

core::NdArray<bool> read_external_mask(const std::filesystem::path& path, std::int64_t H, std::int64_t W,
                                       std::vector<std::filesystem::path>* files_read) {
  // GDAL's open of a named pipe would wait, on the GUI thread, for a writer.
  core::check_openable(path);
  // Any raster GDAL opens may name further files (a virtual raster's
  // sources, at any path, or a subdataset of a file another library opens);
  // each is checked as GDAL opens it, through the read, and a network
  // source is bounded in time. When GDAL then fails, the first refused file
  // is why; when it reads, what it was refused were files it only looked
  // for.
  core::OpenableFilesOnly openable;
  core::FilesGdalReads reads;
  const auto refused = [&] {
    if (openable.refusal()) throw core::OSError(core::about_path(path, *openable.refusal()));
  };
  std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(
      core::open_gdal(path.string(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR),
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
  reads.add_file_list(*ds);
  if (files_read != nullptr) *files_read = reads.files();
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
