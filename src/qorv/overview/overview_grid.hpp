// The decimated grid of an overview: how many rows and columns a full-extent
// picture of an H x W raster gets under a bound on its longer side, which
// source rows and columns it samples, and the transform of its pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qorv/format/affine.hpp"

namespace qorv::overview {

struct OverviewGrid {
  std::int64_t stride = 1;  // decimation factor, rows and columns alike
  std::int64_t oh = 0;      // overview rows
  std::int64_t ow = 0;      // overview columns
  std::vector<std::int64_t> rows;  // source rows, 0 .. H-1, strictly increasing
  std::vector<std::int64_t> cols;  // source columns, 0 .. W-1
};

// ValueError "max_dim must be positive" for max_dim <= 0.
OverviewGrid overview_grid(std::int64_t height, std::int64_t width, std::int64_t max_dim);

// `count` evenly spaced indices from 0 to n - 1 inclusive, rounded half to even.
std::vector<std::int64_t> evenly_spaced(std::int64_t n, std::int64_t count);

// The container's transform with its pixel-size terms scaled so the overview's
// pixels tile the full extent (a * W/ow, e * H/oh; b, c, d, f unchanged); the
// identity when the container has no transform.
format::Affine overview_transform(const std::optional<format::Affine>& transform, std::int64_t height,
                                  std::int64_t width, const OverviewGrid& grid);

}  // namespace qorv::overview
