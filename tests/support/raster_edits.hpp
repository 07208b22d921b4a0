// Edits of a real GeoTIFF in place, for tests that need one odd value in a
// real series.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <gdal_priv.h>
#include <gtest/gtest.h>

namespace qorv::test {

// Sets the first valid value (below 1e19, the series' no-data being 1e20)
// of row 10 of `file`'s first band to `value`.
inline void set_first_valid(const std::filesystem::path& file, double value) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
  ASSERT_TRUE(ds);
  GDALRasterBand* band = ds->GetRasterBand(1);
  const int w = ds->GetRasterXSize();
  std::vector<double> row(static_cast<std::size_t>(w));
  ASSERT_EQ(band->RasterIO(GF_Read, 0, 10, w, 1, row.data(), w, 1, GDT_Float64, 0, 0, nullptr), CE_None);
  for (int x = 0; x < w; ++x) {
    if (row[static_cast<std::size_t>(x)] < 1e19) {
      ASSERT_EQ(band->RasterIO(GF_Write, x, 10, 1, 1, &value, 1, 1, GDT_Float64, 0, 0, nullptr), CE_None);
      return;
    }
  }
  FAIL() << "no valid value in row 10 of " << file;
}

// Makes `value` the declared no-data value of every GeoTIFF of `folder` and
// writes it where the files held their own (the series' 1e20).
inline void redeclare_nodata(const std::filesystem::path& folder, double value) {
  GDALAllRegister();
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() != ".tif") continue;
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(e.path().c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    ASSERT_TRUE(ds) << e.path();
    GDALRasterBand* band = ds->GetRasterBand(1);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<double> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0, nullptr), CE_None);
    for (double& x : v) {
      if (x >= 1e19) x = value;
    }
    ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0, nullptr), CE_None);
    ASSERT_EQ(band->SetNoDataValue(value), CE_None);
  }
}

}  // namespace qorv::test
