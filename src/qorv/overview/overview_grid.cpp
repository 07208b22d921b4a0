// Overview grid arithmetic.
#include "qorv/overview/overview_grid.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::overview {

// Each index is rounded from its own product i * step, so rounding errors don't add up along the
// row. For n = 10 and count = 5 the step is 2.25 and the result is 0, 2, 4, 7, 9, the 4.5 going to
// the even 4.
std::vector<std::int64_t> evenly_spaced(std::int64_t n, std::int64_t count) {
  std::vector<std::int64_t> out;
  if (count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  // A single sample would make the step below divide by zero.
  if (count == 1) {
    out.push_back(0);
    return out;
  }
  const double step = static_cast<double>(n - 1) / static_cast<double>(count - 1);
  for (std::int64_t i = 0; i + 1 < count; ++i) {
    out.push_back(static_cast<std::int64_t>(core::round_half_even(static_cast<double>(i) * step)));
  }
  out.push_back(n - 1);
  return out;
}

OverviewGrid overview_grid(std::int64_t height, std::int64_t width, std::int64_t max_dim) {
  if (max_dim <= 0) throw core::ValueError("max_dim must be positive");
  OverviewGrid g;
  const double longer = static_cast<double>(std::max(height, width));
  // The lower bound of 1 keeps a raster within the limit at full size. 5000 x 3000 under 2048
  // gives ceil(2.44) = 3, hence 1667 x 1000.
  g.stride = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(longer / static_cast<double>(max_dim))));
  g.oh = (height + g.stride - 1) / g.stride;
  g.ow = (width + g.stride - 1) / g.stride;
  g.rows = evenly_spaced(height, g.oh);
  g.cols = evenly_spaced(width, g.ow);
  return g;
}

format::Affine overview_transform(const std::optional<format::Affine>& transform, std::int64_t height,
                                  std::int64_t width, const OverviewGrid& grid) {
  if (!transform) return format::Affine(1, 0, 0, 0, 1, 0);
  const auto& t = *transform;
  // The true ratio, not the stride: 10 columns at stride 3 become 4 pixels of 2.5, where pixels of
  // 3 would reach 12.
  const double sx = static_cast<double>(width) / static_cast<double>(grid.ow);
  const double sy = static_cast<double>(height) / static_cast<double>(grid.oh);
  return format::Affine(t.a() * sx, t.b(), t.c(), t.d(), t.e() * sy, t.f());
}

}  // namespace qorv::overview
