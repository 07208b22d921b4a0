/*
 * Fits an image into a canvas and maps canvas points back to full-image pixels. The fit is a scale
 * plus a centring offset; pick_pixel and map_crop undo it, then use the rendered frame's extent to
 * get from render samples to full-image coordinates. Both need the fit and frame of the picture on
 * screen, or the result lands elsewhere.
 */
#include "qorv/viewer/interactive/interaction/canvas_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace qorv::viewer::interactive {

ImageFit fit_image(int canvas_w, int canvas_h, int image_w, int image_h) {
  const double cw = canvas_w < 10 ? 800 : canvas_w;
  const double ch = canvas_h < 10 ? 600 : canvas_h;
  ImageFit f;
  // The smaller ratio keeps the whole image visible: 400 x 400 in a 1000 x 500 canvas gets scale
  // 1.25, size 500 x 500 and offset (250, 0).
  f.scale = std::min(cw / image_w, ch / image_h);
  f.draw_w = std::max(1, static_cast<int>(image_w * f.scale));
  f.draw_h = std::max(1, static_cast<int>(image_h * f.scale));
  f.offset_x = static_cast<int>(std::floor((cw - f.draw_w) / 2));
  f.offset_y = static_cast<int>(std::floor((ch - f.draw_h) / 2));
  return f;
}

std::optional<PixelPick> pick_pixel(double x, double y, const ImageFit& fit, const std::optional<RenderFrame>& frame,
                                    std::int64_t W, std::int64_t H) {
  const double pil_x = (x - fit.offset_x) / fit.scale;
  const double pil_y = (y - fit.offset_y) / fit.scale;
  double col = pil_x, row = pil_y;
  if (frame) {
    const auto [l, t, r, b] = frame->extent;
    // With an extent from 100 to 300 rendered as 100 samples, sample 25 is column 150.
    col = l + pil_x * static_cast<double>(r - l) / std::max<double>(1, frame->render_w);
    row = t + pil_y * static_cast<double>(b - t) / std::max<double>(1, frame->render_h);
  }
  // The pixel that contains the point: just left of or above the image is
  // outside it, not its first column or row.
  const auto ci = static_cast<std::int64_t>(std::floor(col));
  const auto ri = static_cast<std::int64_t>(std::floor(row));
  if (ci < 0 || ci >= W || ri < 0 || ri >= H) return std::nullopt;
  return PixelPick{ri, ci};
}

CropResult map_crop(double x0, double y0, double x1, double y1, const ImageFit& fit, const RenderFrame& frame,
                    std::int64_t W, std::int64_t H) {
  const double left = std::min(x0, x1), top = std::min(y0, y1);
  const double right = std::max(x0, x1), bottom = std::max(y0, y1);
  // Measured in canvas pixels, before mapping, so zoom does not change the limit.
  if (right - left < 10 || bottom - top < 10) return {std::nullopt, true};
  const double px0 = (left - fit.offset_x) / fit.scale, py0 = (top - fit.offset_y) / fit.scale;
  const double px1 = (right - fit.offset_x) / fit.scale, py1 = (bottom - fit.offset_y) / fit.scale;
  const auto [l, t, r, b] = frame.extent;
  const double sx = static_cast<double>(r - l) / std::max<std::int64_t>(frame.render_w, 1);
  const double sy = static_cast<double>(b - t) / std::max<std::int64_t>(frame.render_h, 1);
  const auto fl = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(l + px0 * sx)));
  const auto ft = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(t + py0 * sy)));
  const auto fr = std::min<std::int64_t>(W, static_cast<std::int64_t>(std::trunc(l + px1 * sx)));
  const auto fb = std::min<std::int64_t>(H, static_cast<std::int64_t>(std::trunc(t + py1 * sy)));
  // Right and bottom are exclusive. An empty result leaves `too_small` false, which tells it from
  // a short drag.
  if (fr <= fl || fb <= ft) return {};
  return {Region{fl, ft, fr, fb}, false};
}

}  // namespace qorv::viewer::interactive
