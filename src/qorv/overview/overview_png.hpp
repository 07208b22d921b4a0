// A quick-look PNG of an overview: one band as grey, three or more as the
// first three in red, green and blue, each stretched between its 2nd and
// 98th percentile of finite values; cells without data are transparent.
#pragma once

#include <filesystem>

#include "qorv/overview/overview_image.hpp"

namespace qorv::overview {

// Writes the PNG at `path` (replacing a file there). ValueError for an
// overview without bands or pixels.
void write_overview_png(const OverviewImage& image, const std::filesystem::path& path);

}  // namespace qorv::overview
