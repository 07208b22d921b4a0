// Quick-look PNGs: colour layout, transparency where there is no data.
#include <cmath>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "qorv/overview/overview_png.hpp"
#include "support/test_helpers.hpp"

namespace qorv::overview {
namespace {

TEST(OverviewPng, GreyOrColourWithTransparentGaps) {
  qorv::test::TempDir tmp;
  for (std::int64_t c : {1, 4}) {
    OverviewImage img;
    img.array = core::NdArray<float>({4, 5, c});
    for (std::int64_t i = 0; i < img.array.size(); ++i) img.array[i] = static_cast<float>(i % 17);
    img.array(0, 0, 0) = std::nanf("");
    const auto path = tmp / ("q" + std::to_string(c) + ".png");
    write_overview_png(img, path);
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterCount(), c == 1 ? 2 : 4);
    EXPECT_EQ(ds->GetRasterXSize(), 5);
    std::uint8_t a[2] = {1, 1};
    ASSERT_EQ(ds->GetRasterBand(ds->GetRasterCount())->RasterIO(GF_Read, 0, 0, 2, 1, a, 2, 1, GDT_Byte, 0, 0), CE_None);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 255);
  }
  EXPECT_THROW(write_overview_png(OverviewImage{}, tmp / "none.png"), core::ValueError);
}

}  // namespace
}  // namespace qorv::overview
