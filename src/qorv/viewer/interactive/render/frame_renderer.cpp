#include "qorv/viewer/interactive/render/frame_renderer.hpp"

#include <cmath>

#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"

namespace qorv::viewer::interactive {

RenderResult render_view(FrameSource& source, const RenderRequest& rq, StretchState& stretch,
                         ColorbarCache& colorbars) {
  RenderResult out;
  const core::Json& meta = source.dataset_meta();
  const auto start = _naive_iso_json(meta.at("global_start_date"));
  const auto end = _naive_iso_json(meta.at("global_end_date"));
  const double t_norm = utils::normalize_time(rq.current_dt, start, end);
  const double curr = to_seconds(rq.current_dt);
  const std::int64_t t_idx = rq.obs_seconds.empty() ? 0 : nearest_index(rq.obs_seconds, curr);
  const bool on_first_obs = rq.obs_seconds.empty() || rq.obs_seconds.front() == curr;
  const bool use_mask = rq.apply_mask && rq.has_mask;
  const bool use_overview = rq.overview && !rq.cropped_region && on_first_obs && rq.apply_mask && !rq.external_mask;

  out.plan = plan_render(rq.W, rq.H, rq.cropped_region, rq.max_render_dim);
  const RenderPlan& p = out.plan;
  core::NdArray<float> values;
  std::optional<core::NdArray<bool>> nodata;
  if (use_overview) {
    values = sample_overview(*rq.overview, p.render_h, p.render_w);
    out.used_overview = true;
  } else {
    values = source.render_decimated_window(t_norm, t_idx, p.rows, p.cols, use_mask, source.has_residuals());
    if (use_mask) {
      const std::int64_t c = values.shape(2);
      core::NdArray<bool> nd({p.render_h, p.render_w}, false);
      for (std::int64_t i = 0; i < p.render_h; ++i) {
        for (std::int64_t j = 0; j < p.render_w; ++j) {
          const float* v = values.data() + (i * p.render_w + j) * c;
          bool blank = false;
          for (std::int64_t b = 0; b < c; ++b) blank = blank || !std::isfinite(v[b]);
          if (rq.external_mask) blank = blank || !rq.external_mask->data()[p.rows[i] * rq.W + p.cols[j]];
          nd.data()[i * p.render_w + j] = blank;
        }
      }
      nodata = std::move(nd);
    }
  }
  out.image = render_composite_image(values, rq.display_mode, nodata ? &*nodata : nullptr, stretch, rq.composite,
                                     colorbars);
  return out;
}

}  // namespace qorv::viewer::interactive
