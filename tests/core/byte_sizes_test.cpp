#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/byte_sizes.hpp"

using namespace qorv::core;

TEST(ByteSizes, HumanBytesInPowersOf1024UpToTB) {
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0 B"},         {1023, "1023 B"},        {1024, "1.0 KB"},           {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5.0 * (1LL << 40), "5.0 TB"}, {std::pow(2.0, 50), "1024.0 TB"},
      {-5, "-5 B"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

// The figures round to nearest with ties to even: 1.5 and 2.5 MiB both read 2.
TEST(ByteSizes, FiguresInMegabytesAndKilobytes) {
  EXPECT_EQ(megabytes(1572864, 2), "1.50");
  EXPECT_EQ(megabytes(1572864, 0), "2");
  EXPECT_EQ(megabytes(2621440, 0), "2");
  EXPECT_EQ(megabytes(0, 2), "0.00");
  EXPECT_EQ(kilobytes(512, 0), "0");
  EXPECT_EQ(kilobytes(1536, 0), "2");
  EXPECT_EQ(kilobytes(2560, 0), "2");
  EXPECT_EQ(kilobytes(600000, 1), "585.9");
}

// Below what the figure can show, the size reads in the same spelling of
// units one step down, never as none and never in another unit family.
TEST(ByteSizes, MegabytesOrSmallerNeverReadsAsNone) {
  struct Case {
    double bytes;
    int decimals;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{3250585, 1, "3.1 MB"}, {492205, 1, "0.5 MB"},   {52428, 1, "51.2 KB"},
                        {700, 1, "700 B"},      {524288, 0, "512.0 KB"}, {524289, 0, "1 MB"},
                        {0, 1, "0.0 MB"},       {0, 0, "0 MB"},          {nan, 0, "nan MB"}};
  for (const Case& c : cases) EXPECT_EQ(megabytes_or_smaller(c.bytes, c.decimals), c.text) << c.bytes;
}
