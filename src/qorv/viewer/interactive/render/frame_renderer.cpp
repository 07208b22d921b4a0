#include "qorv/viewer/interactive/render/frame_renderer.hpp"

#include <cmath>

#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"

namespace qorv::viewer::interactive {

namespace {

// The time the request shows: the frame by its position, or the observation
// nearest its date, with the date's normalised time over the container's
// span where it has one.
struct ShownTime {
  std::optional<double> t_norm;
  std::int64_t t_idx = 0;
  bool first_frame = true;
};

ShownTime shown_time(const core::Json& meta, const RenderRequest& rq) {
  ShownTime out;
  // A frame without a date is placed by the sources themselves (each chunk
  // spreads its frames evenly), so only its position is handed on.
  if (rq.current_dt) {
    const auto start = _stored_iso_json(meta.at("global_start_date"));
    const auto end = _stored_iso_json(meta.at("global_end_date"));
    out.t_norm = utils::normalize_time(*rq.current_dt, start, end);
  }
  const std::optional<double> curr = rq.current_dt ? std::optional(to_seconds(*rq.current_dt)) : std::nullopt;
  if (rq.frame) {
    out.t_idx = *rq.frame;
  } else if (curr && !rq.obs_seconds.empty()) {
    out.t_idx = nearest_index(rq.obs_seconds, *curr);
  }
  // The overview holds the first frame at its own instant.
  out.first_frame = out.t_idx == 0 && (!curr || rq.obs_seconds.empty() || rq.obs_seconds.front() == *curr);
  return out;
}

}  // namespace

RenderResult render_view(FrameSource& source, const RenderRequest& rq, StretchState& stretch,
                         ColorbarCache& colorbars) {
  RenderResult out;
  const ShownTime shown = shown_time(source.dataset_meta(), rq);
  const std::int64_t t_idx = shown.t_idx;
  const bool use_mask = rq.apply_mask && rq.has_mask;
  const bool use_overview =
      rq.overview && !rq.cropped_region && shown.first_frame && rq.apply_mask && !rq.external_mask;

  out.plan = plan_render(rq.W, rq.H, rq.cropped_region, rq.max_render_dim);
  const RenderPlan& p = out.plan;
  core::NdArray<float> values;
  std::optional<core::NdArray<bool>> nodata;
  if (use_overview) {
    values = sample_overview(*rq.overview, p.render_h, p.render_w);
    out.used_overview = true;
  } else {
    // An external mask replaces the container's: the decode keeps every
    // value, and only the cells the external mask leaves out are empty.
    const bool container_mask = use_mask && !rq.external_mask;
    values = source.render_decimated_window(shown.t_norm, t_idx, p.rows, p.cols, container_mask,
                                            source.has_residuals());
    if (use_mask) {
      const std::int64_t c = values.shape(2);
      core::NdArray<bool> nd({p.render_h, p.render_w}, false);
      for (std::int64_t i = 0; i < p.render_h; ++i) {
        for (std::int64_t j = 0; j < p.render_w; ++j) {
          bool blank = false;
          if (rq.external_mask) {
            blank = !rq.external_mask->data()[p.rows[i] * rq.W + p.cols[j]];
          } else {
            const float* v = values.data() + (i * p.render_w + j) * c;
            for (std::int64_t b = 0; b < c; ++b) blank = blank || !std::isfinite(v[b]);
          }
          nd.data()[i * p.render_w + j] = blank;
        }
      }
      nodata = std::move(nd);
    }
  }
  out.image = render_composite_image(values, rq.display_mode, nodata ? &*nodata : nullptr, stretch, rq.composite,
                                     colorbars);
  out.values = std::move(values);
  return out;
}

}  // namespace qorv::viewer::interactive
