// Canvas geometry: fitting a rendered image into the canvas, and mapping
// canvas points back through that fit and the last render's window to
// full-image pixels (region selection and pixel picking).
#pragma once

#include <cstdint>
#include <optional>

#include "qorv/viewer/interactive/render/view_grid.hpp"

namespace qorv::viewer::interactive {

struct ImageFit {
  double scale = 1.0;
  int draw_w = 0, draw_h = 0;
  int offset_x = 0, offset_y = 0;
};
// Canvas sides below 10 pixels count as 800 x 600 (not laid out yet).
ImageFit fit_image(int canvas_w, int canvas_h, int image_w, int image_h);

// The last render: its window and sample counts (width, height).
struct RenderFrame {
  Region extent{};
  std::int64_t render_w = 1, render_h = 1;
};

// Full-image (row, col) under canvas point (x, y), or none outside W x H.
struct PixelPick {
  std::int64_t row = 0, col = 0;
};
std::optional<PixelPick> pick_pixel(double x, double y, const ImageFit& fit, const std::optional<RenderFrame>& frame,
                                    std::int64_t W, std::int64_t H);

// The region under a dragged rectangle; none when it is under 10 canvas
// pixels on a side (`too_small`) or maps to no pixel.
struct CropResult {
  std::optional<Region> region;
  bool too_small = false;
};
CropResult map_crop(double x0, double y0, double x1, double y1, const ImageFit& fit, const RenderFrame& frame,
                    std::int64_t W, std::int64_t H);

}  // namespace qorv::viewer::interactive
