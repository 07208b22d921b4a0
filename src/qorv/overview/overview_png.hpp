// A quick-look PNG of an overview: one band as grey, three or more as the
// first three in red, green and blue, each stretched between its 2nd and
// 98th percentile of the values with data; cells without data (not finite,
// or marked in `nodata`) are transparent and left out of the stretch.
#pragma once

#include <filesystem>
#include <optional>

#include "qorv/core/writes/file_lock.hpp"
#include "qorv/overview/overview_image.hpp"

namespace qorv::overview {

// Writes the PNG at `path` (replacing a file there). `nodata`, when given,
// is (rows, columns), true where a cell holds no data. ValueError for an
// overview without bands or pixels, or a `nodata` of another size.
void write_overview_png(const OverviewImage& image, const std::filesystem::path& path,
                        const std::optional<core::NdArray<bool>>& nodata = std::nullopt);
// The same under the lock of `path` the caller took before its work.
void write_overview_png(const OverviewImage& image, const std::filesystem::path& path,
                        const std::optional<core::NdArray<bool>>& nodata, const core::WriterLock& held_lock);

}  // namespace qorv::overview
