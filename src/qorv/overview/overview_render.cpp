// Overview rendering through the bridge, and the bake that stores it.
#include "qorv/overview/overview_render.hpp"

#include "qorv/format/container.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "qorv/overview/overview_grid.hpp"

namespace qorv::overview {

OverviewImage render_overview(dataset::QORVDataset& ds, std::int64_t max_dim, std::int64_t t_idx) {
  if (max_dim <= 0) throw core::ValueError("max_dim must be positive");
  const std::int64_t h = ds.height(), w = ds.width();
  const OverviewGrid grid = overview_grid(h, w, max_dim);
  viewer::MultiChunkReaderShim shim(ds);
  OverviewImage out;
  out.array = shim.render_decimated_window(std::nullopt, t_idx, grid.rows, grid.cols,
                                           {.apply_mask = true, .add_residuals = true, .retain_readers = false});
  out.transform = overview_transform(ds.transform(), h, w, grid);
  return out;
}

core::NdArray<bool> overview_nodata(const OverviewImage& image, dataset::QORVDataset* ds, std::int64_t t_idx) {
  const core::NdArray<float>& a = image.array;
  if (a.ndim() != 3) throw core::ValueError("an overview has (rows, columns, bands)");
  const std::int64_t oh = a.shape(0), ow = a.shape(1), c = a.shape(2);
  core::NdArray<bool> out({oh, ow}, false);
  bool any_zero = false;
  for (std::int64_t p = 0; p < oh * ow; ++p) {
    bool all_zero = c > 0;
    for (std::int64_t b = 0; b < c && all_zero; ++b) all_zero = a.data()[p * c + b] == 0.0f;
    out.data()[p] = all_zero;
    any_zero = any_zero || all_zero;
  }
  if (!any_zero || ds == nullptr) return out;
  viewer::MultiChunkReaderShim shim(*ds);
  if (!shim.mask_vol) return out;
  // The sidecar's cells sit on the rendering grid of its own size, so the
  // mask is sampled at the same rows and columns.
  const core::NdArray<bool> mask = shim.get_mask_decimated(static_cast<double>(t_idx), evenly_spaced(ds->height(), oh),
                                                           evenly_spaced(ds->width(), ow));
  for (std::int64_t p = 0; p < oh * ow; ++p) out.data()[p] = out.data()[p] && mask.data()[p];
  return out;
}

bool bake_overview(const std::filesystem::path& path, const BakeOptions& options) {
  return bake_overview(path, options, [&](dataset::QORVDataset&) { return options.t_idx; });
}

bool bake_overview(const std::filesystem::path& path, const BakeOptions& options, const FrameChoice& frame) {
  // Held from the open to the rename: no other writer replaces the file
  // between, so the overview stored is the one of the models it is stored
  // beside, rendered from the very open whose entries are copied.
  // The file is named once, so a bake through a link keeps the link.
  const std::filesystem::path target = rewritten_target(path);
  const core::WriterLock lock = format::lock_container(path, target);
  // The mode `qorv overview --bake` takes: the native engine where it
  // decodes the model, else the container's network.
  dataset::QORVDataset ds(target.string(), dataset::QORVDataset::reading_mode(target.string(), "native_cpu").mode);
  const OverviewImage image = render_overview(ds, options.max_dim, frame(ds));
  detail::store_overview(ds.container().archive(), target, image, ds.crs(), options.verbose);
  ds.close();
  return true;
}

void bake_overview_onto(const std::filesystem::path& assembled, const std::filesystem::path& target,
                        const BakeOptions& options) {
  dataset::QORVDataset ds(assembled.string(), dataset::QORVDataset::reading_mode(assembled.string(), "native_cpu").mode);
  const OverviewImage image = render_overview(ds, options.max_dim, options.t_idx);
  detail::store_overview(ds.container().archive(), target, image, ds.crs(), options.verbose);
  ds.close();
}

}  // namespace qorv::overview
