// Quick-look PNGs: colour layout, transparency where there is no data.
#include <cmath>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "qorv/overview/overview_png.hpp"
#include "qorv/overview/overview_render.hpp"
#include "support/test_helpers.hpp"

namespace qorv::overview {
namespace {

// Writes small images as PNG and reads the pixels back through GDAL, to check the band layout, the
// alpha band and the grey stretch. Cells without data are found either from NaN in the image or
// from a mask that the caller passes in. The mask matters for overviews read back from storage,
// where missing cells have become zeros that would otherwise count as dark data.
TEST(OverviewPng, GreyOrColourWithTransparentGaps) {
  qorv::test::TempDir tmp;
  for (std::int64_t c : {1, 4}) {
    OverviewImage img;
    img.array = core::NdArray<float>({4, 5, c});
    for (std::int64_t i = 0; i < img.array.size(); ++i) img.array[i] = static_cast<float>(i % 17);
    // Only the first band of the corner pixel is NaN. In the four-band image this one band is
    // enough to make the pixel transparent.
    img.array(0, 0, 0) = std::nanf("");
    const auto path = tmp / ("q" + std::to_string(c) + ".png");
    write_overview_png(img, path);
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    // One band gives grey plus alpha. Four bands give three colours plus alpha, so the fourth
    // source band adds no band of its own.
    EXPECT_EQ(ds->GetRasterCount(), c == 1 ? 2 : 4);
    EXPECT_EQ(ds->GetRasterXSize(), 5);
    // The start value 1 is neither expected answer, so a buffer left unfilled fails both checks.
    std::uint8_t a[2] = {1, 1};
    ASSERT_EQ(ds->GetRasterBand(ds->GetRasterCount())->RasterIO(GF_Read, 0, 0, 2, 1, a, 2, 1, GDT_Byte, 0, 0), CE_None);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 255);
  }
  EXPECT_THROW(write_overview_png(OverviewImage{}, tmp / "none.png"), core::ValueError);
}

TEST(OverviewPng, StoredZerosWithoutDataAreTransparentAndOutOfTheStretch) {
  qorv::test::TempDir tmp;
  // A stored overview: no-data cells came back as 0.0 in every band; the
  // data lie in [10, 20]. A cell with one zero band is data.
  OverviewImage img;
  img.array = core::NdArray<float>({2, 3, 2});
  const float cells[6][2] = {{0, 0}, {10, 10}, {20, 20}, {12, 0}, {0, 0}, {15, 15}};
  // Bands of a cell lie side by side: band 1 of cell 3 is element 3 * 2 + 1 = 7, the lone zero of
  // a data cell.
  for (int p = 0; p < 6; ++p)
    for (int b = 0; b < 2; ++b) img.array[p * 2 + b] = cells[p][b];
  const core::NdArray<bool> nodata = overview_nodata(img, nullptr);
  EXPECT_EQ(std::vector<bool>(nodata.begin(), nodata.end()), (std::vector<bool>{true, false, false, false, true, false}));
  const auto path = tmp / "stored.png";
  write_overview_png(img, path, nodata);
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(ds);
  std::uint8_t grey[6], alpha[6];
  ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 3, 2, grey, 3, 2, GDT_Byte, 0, 0), CE_None);
  ASSERT_EQ(ds->GetRasterBand(2)->RasterIO(GF_Read, 0, 0, 3, 2, alpha, 3, 2, GDT_Byte, 0, 0), CE_None);
  EXPECT_EQ(std::vector<int>(alpha, alpha + 6), (std::vector<int>{0, 255, 255, 255, 0, 255}));
  // The stretch spans the data alone: 10 is dark, 20 bright, 15 between.
  EXPECT_EQ(grey[1], 0);
  EXPECT_EQ(grey[2], 255);
  // The bounds are wide because only the order matters here: 15 must land clearly between the two
  // ends.
  EXPECT_GT(grey[5], 60);
  EXPECT_LT(grey[5], 200);
  // A 3x2 mask has the same six cells as the 2x3 image, so comparing counts alone would let it
  // through.
  EXPECT_THROW(write_overview_png(img, path, core::NdArray<bool>({3, 2})), core::ValueError);
}

}  // namespace
}  // namespace qorv::overview
