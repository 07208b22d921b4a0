// Turns the decoded values of one view into the 8-bit image the viewer
// shows: the stretched RGB composite, the grey single-band image, or the
// colormapped NDVI with or without its colorbar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/viewer/interactive/render/colorbar.hpp"
#include "qorv/viewer/interactive/render/image.hpp"

namespace qorv::viewer::interactive {

// The held contrast-stretch bounds and the mode that derives them.
struct StretchState {
  std::string mode = "Linear 2%";
  std::optional<double> vmin;
  std::optional<double> vmax;
  void clear() { vmin.reset(), vmax.reset(); }
};

struct CompositeSettings {
  std::optional<std::vector<std::int64_t>> bands_idx;
  bool show_colorbar = true;
};

// `vals` is (rows, cols, C) or (rows, cols); `nodata` (rows, cols), true =
// no data, or null. Sets the stretch bounds when they are unset and the
// sample is not empty (printing the "Stretch [" line). ValueError
// "Unknown mode <mode>" for a mode other than "RGB" and "NDVI".
Image render_composite_image(const core::NdArray<float>& vals, const std::string& mode,
                             const core::NdArray<bool>* nodata, StretchState& stretch,
                             const CompositeSettings& settings, ColorbarCache& colorbars);

// A 2-D field through a colormap; absent bounds become the field's NaN-free
// minimum and maximum (0 and 1 when there is none). NaN cells are black.
Image render_without_colorbar(const core::NdArray<float>& arr, const std::string& cmap_name = "viridis",
                              std::optional<double> vmin = std::nullopt, std::optional<double> vmax = std::nullopt);
// The same on a black canvas with the colorbar strip to its right.
Image render_with_colorbar(const core::NdArray<float>& arr, ColorbarCache& colorbars,
                           const std::string& cmap_name = "viridis", std::optional<double> vmin = std::nullopt,
                           std::optional<double> vmax = std::nullopt);

}  // namespace qorv::viewer::interactive
