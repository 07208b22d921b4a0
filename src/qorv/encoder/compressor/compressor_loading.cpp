// Loading a training cube into a compressor: a raster folder through the
// compressor's folder loader, or a Zarr variable in memory or as a
// streaming source.
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"

namespace qorv::encoder {

// load_dataset_folder calls through loader without a null test, so the loader has to be set before
// a folder is loaded.
void QORVCompressor::init_loader() { loader = std::make_shared<QORVDatasetLoader>(dtype_np); }

// Fills only the ends that are missing. With a start of 2020-01-01 given and no end, the start
// stays and the end comes from the data; with both given, nothing changes or is printed.
void QORVCompressor::adopt_time_window(const core::DateTime& start, const core::DateTime& end) {
  if (global_start_date && global_end_date) return;
  // The container must carry the window the times were normalised on, or
  // no reader can place its frames in time.
  if (!global_start_date) global_start_date = start;
  if (!global_end_date) global_end_date = end;
  std::cout << "No global time window given: using the data's dates, " << global_start_date->isoformat() << " to "
            << global_end_date->isoformat() << ".\n"
            << std::flush;
}

// Cube, mask and range are replaced together because preparation reads them as one set. An empty
// normalised_by tells it that the values are not in [0, 1] units of a load range, so log training
// applies log1p directly instead of first going back to physical values.
void QORVCompressor::install_cube(ValueArray cube, core::NdArray<bool> mask, std::optional<ValueRange> normalised_by) {
  volume = std::move(cube);
  nodata_mask_vol = std::move(mask);
  volume_normalised_by = normalised_by;
  source_values = SourceValues();  // they were another cube's
}

// The mode picks one of three loaders; whatever it returns then goes through the same steps:
// install the cube, complete the time window, merge the metadata. The members are touched only
// after the loader has returned, except global_end_date, which is widened first because the
// loaders receive it.
std::pair<ValueArray, core::NdArray<bool>> QORVCompressor::load_dataset_folder(const std::string& folder_path,
                                                                               const LoadFolderOptions& options) {
  // The folder's frames are chosen, normalised and stored by the window's
  // end as every window applies it: a date alone takes in its day.
  global_end_date = inclusive_end(global_end_date);
  LoadedCube loaded;
  if (options.mode == "sylvane") {
    std::cout << ">>> Using Sylvane Loader Mode <<<\n" << std::flush;
    loaded = loader->load_folder_Sylvane(folder_path, {.scale_factor = core::to_float(options.scale_factor),
                                                       .valid_range = options.valid_range,
                                                       .p99_removal = options.p99_removal,
                                                       .global_start_date = global_start_date,
                                                       .global_end_date = global_end_date});
  } else if (options.mode == "sylvane_lai_fpar") {
    // Tested before the loader runs, so a missing tile name leaves the cube already held in place.
    if (options.tile_name.is_null()) {
      throw core::ValueError("Mode 'sylvane_lai_fpar' requires 'tile_name' to be specified.");
    }
    const std::string tile = core::to_text(options.tile_name);
    std::cout << ">>> Using Sylvane Pair Loader (LAI + FPAR) for Tile " << tile << " <<<\n" << std::flush;
    loaded = loader->load_folder_Sylvane_LAI_FPAR(folder_path, tile,
                                                  {.scale_factor = options.scale_factor,
                                                   .valid_range = options.valid_range,
                                                   .p99_removal = options.p99_removal,
                                                   .global_start_date = global_start_date,
                                                   .global_end_date = global_end_date,
                                                   .year_range = options.year_range});
  } else {
    // Any mode string other than the two above ends up here, and only this loader is given
    // expected_bands.
    loaded = loader->load_folder(folder_path, {.expected_bands = options.expected_bands,
                                               .scale_factor = core::to_float(options.scale_factor),
                                               .valid_range = options.valid_range,
                                               .p99_removal = options.p99_removal,
                                               .global_start_date = global_start_date,
                                               .global_end_date = global_end_date});
  }
  // The volume and mask are moved out of loaded here; the lines below may read only its time
  // window and metadata.
  install_cube(std::move(loaded.volume), std::move(loaded.nodata_mask), std::nullopt);
  if (loaded.time_window) adopt_time_window(loaded.time_window->first, loaded.time_window->second);
  meta_info.merge(loaded.meta_info);
  // Looked up after the merge so that a matrix supplied by the loader is seen. Without the key,
  // trans_matrix keeps its earlier value.
  if (const auto* tm = meta_info.find(meta_keys::trans_matrix)) trans_matrix = *tm;
  // Set after the merge, so the caller's scale factor is the one recorded even if the loader's
  // metadata carried its own.
  meta_info.set(meta_keys::scale_factor, options.scale_factor);
  return {volume, nodata_mask_vol};
}

}  // namespace qorv::encoder
