// One render of the current view, without any GUI: the window and sampling
// grid, the values (overview image or a decode), the cells without data and
// the composed image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/viewer/interactive/render/composite.hpp"
#include "qorv/viewer/interactive/render/view_grid.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"

namespace qorv::viewer::interactive {

struct RenderRequest {
  // The date the view shows (the slider's); none for a frame that carries
  // no date, which the source places itself.
  std::optional<core::DateTime> current_dt{};
  // The frame shown, by its position: frames stored at one instant share a
  // date and are told apart by it alone. None: the observation nearest
  // current_dt.
  std::optional<std::int64_t> frame{};
  std::vector<double> obs_seconds;       // observation times on the slider axis
  std::optional<Region> cropped_region;  // none: full extent
  const core::NdArray<float>* overview = nullptr;
  bool apply_mask = true;
  bool has_mask = false;
  const core::NdArray<bool>* external_mask = nullptr;  // (H, W), true = keep
  std::string display_mode = "RGB";
  CompositeSettings composite;
  std::int64_t W = 0, H = 0;
  std::int64_t max_render_dim = 1600;
};

struct RenderResult {
  RenderPlan plan;
  bool used_overview = false;
  // What the image was composed from: (render_h, render_w, C).
  core::NdArray<float> values;
  Image image;
};

// Decodes through `source` unless the overview serves: only for the exact
// first observation of a full-extent view with no external mask and the
// Apply Mask switch on (the overview holds the container's masked cells as
// empty). With Apply Mask on, an external mask replaces the container's
// own: the decode applies no mask, and the cells the external mask leaves
// out are the empty ones (a cell no chunk covers stays NaN and is drawn so).
RenderResult render_view(FrameSource& source, const RenderRequest& request, StretchState& stretch,
                         ColorbarCache& colorbars);

}  // namespace qorv::viewer::interactive
