// Overview rendering through the bridge, and the bake that stores it.
#include "qorv/overview/overview_render.hpp"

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

bool bake_overview(const std::filesystem::path& path, const BakeOptions& options) {
  OverviewImage image;
  interop::CrsText crs;
  {
    dataset::QORVDataset ds(path.string());
    crs = ds.crs();
    image = render_overview(ds, options.max_dim, options.t_idx);
    ds.close();
  }
  store_overview(path, image, crs, options.verbose);
  return true;
}

}  // namespace qorv::overview
