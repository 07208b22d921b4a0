// The steps both frame sources share.
#include "qorv/viewer/interactive/source/frame_source.hpp"

#include "qorv/core/errors.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_image.hpp"

namespace qorv::viewer::interactive {

// Fallback for sources without a network: it throws, so a pixel query cannot mistake missing
// values for a result.
core::NdArray<float> FrameSource::network_forward(const core::NdArray<float>&) {
  throw core::RuntimeError("this reader has no network to query pixel by pixel");
}

// A (64, 32) window becomes (64, 32, 1); other shapes pass through unchanged.
core::NdArray<float> with_band_axis(core::NdArray<float> window) {
  if (window.ndim() == 2) return core::NdArray<float>({window.shape(0), window.shape(1), 1}, window.clone().storage());
  return window;
}

// A failed read counts as no overview, so a damaged one does not stop the container from opening.
std::optional<core::NdArray<float>> overview_if_readable(const format::Container& container) {
  try {
    if (auto ov = overview::read_overview(container)) return ov->array;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace qorv::viewer::interactive
