// An 8-bit raster image of the viewer's own (RGB or single-channel grey),
// so composing, colorbars and exports need no GUI library.
#pragma once

#include <cstdint>
#include <vector>

namespace qorv::viewer::interactive {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;  // 3 = RGB, 1 = grey
  std::vector<std::uint8_t> pixels;

  Image() = default;
  Image(int w, int h, int c, std::uint8_t fill = 0)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c, fill) {}
  bool empty() const { return width == 0 || height == 0; }
  std::uint8_t* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
  // Copies `src` with its top-left corner at (x, y), clipped to this image;
  // grey sources are spread over the three channels of an RGB target.
  void paste(const Image& src, int x, int y);
  Image to_rgb() const;
};

// Resampling of 8-bit images: bilinear (screen fitting) and Lanczos with a
// three-lobe kernel (animation frames).
Image resize_bilinear(const Image& src, int w, int h);
Image resize_lanczos(const Image& src, int w, int h);

}  // namespace qorv::viewer::interactive
