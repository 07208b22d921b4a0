// What a GIS leaves beside a raster it has read, made by GDAL itself as its
// tools make it (overviews built on a file opened read-only, statistics
// computed, a no-data value set, a mask made), and what GDAL reads of a
// raster: enough to tell whether it reads a file as itself or with what
// another file left beside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

namespace qorv::test {

struct GdalClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using GdalDataset = std::unique_ptr<GDALDataset, GdalClose>;

inline GdalDataset open_raster(const std::filesystem::path& path) {
  GDALAllRegister();
  return GdalDataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// As `gdaladdo -ro FILE 2`, `gdalinfo -stats FILE` and a GIS that sets a
// no-data value and makes a mask on a file it may not write: an external
// overview ("<file>.ovr", where GDAL can build one: not for a GIF), the
// statistics and no-data value in the auxiliary file ("<file>.aux.xml") and
// an external mask ("<file>.msk"). The files made.
inline std::vector<std::filesystem::path> leave_gis_sidecars(const std::filesystem::path& path) {
  const std::string file = path.string();
  {
    GdalDataset ds = open_raster(path);
    EXPECT_TRUE(ds && ds->GetRasterCount() > 0) << path << " is read as no raster";
    if (!ds || ds->GetRasterCount() == 0) return {};
    const int level = 2;
    const bool paletted = ds->GetRasterBand(1)->GetColorTable() != nullptr;
    if (!paletted) {
      EXPECT_EQ(ds->BuildOverviews("NEAREST", 1, &level, 0, nullptr, nullptr, nullptr, nullptr), CE_None) << path;
    }
    EXPECT_EQ(ds->CreateMaskBand(GMF_PER_DATASET), CE_None) << path;
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
      double mn = 0, mx = 0, mean = 0, sd = 0;
      EXPECT_EQ(ds->GetRasterBand(b)->ComputeStatistics(FALSE, &mn, &mx, &mean, &sd, nullptr, nullptr), CE_None);
      CPLPushErrorHandler(CPLQuietErrorHandler);  // a GeoTIFF's warning that it keeps one value for all bands
      ds->GetRasterBand(b)->SetNoDataValue(-7);
      CPLPopErrorHandler();
    }
  }
  std::vector<std::filesystem::path> made;
  for (const char* suffix : {".ovr", ".aux.xml", ".msk"}) {
    if (std::filesystem::exists(file + suffix)) made.emplace_back(file + suffix);
  }
  EXPECT_EQ(made.size(), std::filesystem::exists(file + ".ovr") ? 3u : 2u) << path;
  return made;
}

// What GDAL reads of the raster at `path`: the files it reads with it (by
// name), and per band its type, no-data value, metadata (statistics among
// it), overviews, mask and its pixels at full size and at half size (where
// GDAL reads an overview when there is one); the georeference.
inline std::string gdal_reading(const std::filesystem::path& path) {
  GdalDataset ds = open_raster(path);
  if (!ds) return "not read";
  std::string out;
  char** files = ds->GetFileList();
  for (char** f = files; f != nullptr && *f != nullptr; ++f) {
    out += std::filesystem::path(*f).filename().string() + " ";
  }
  CSLDestroy(files);
  double gt[6] = {0, 1, 0, 0, 0, 1};
  if (ds->GetGeoTransform(gt) == CE_None) out += fmt::format("\ngeotransform {}", fmt::join(gt, ","));
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  out += fmt::format("\n{}x{}x{}", w, h, ds->GetRasterCount());
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    int has_nodata = 0;
    const double nodata = band->GetNoDataValue(&has_nodata);
    out += fmt::format("\nband {} {} nodata {} overviews {} mask {}", b, GDALGetDataTypeName(band->GetRasterDataType()),
                       has_nodata ? fmt::format("{}", nodata) : "none", band->GetOverviewCount(), band->GetMaskFlags());
    for (const int div : {1, 2}) {
      const int bw = std::max(1, w / div), bh = std::max(1, h / div);
      std::vector<double> values(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh));
      if (band->RasterIO(GF_Read, 0, 0, w, h, values.data(), bw, bh, GDT_Float64, 0, 0, nullptr) == CE_None) {
        out += fmt::format(" {} {}", div == 1 ? "full" : "half", fmt::join(values, ","));
      }
    }
    char** md = band->GetMetadata();
    for (char** m = md; m != nullptr && *m != nullptr; ++m) out += fmt::format(" {}", *m);
  }
  return out;
}

// gdal_reading of the bytes at `path` alone in a folder of their own, by
// the same name: the file read as itself.
inline std::string gdal_reading_alone(const std::filesystem::path& path) {
  TempDir alone;
  const std::filesystem::path copy = alone / path.filename();
  std::filesystem::copy_file(path, copy);
  std::string reading = gdal_reading(copy);
  return reading;
}

}  // namespace qorv::test
