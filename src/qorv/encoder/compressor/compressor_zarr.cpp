// A Zarr variable as the compressor's cube: read whole into memory
// (normalised to [0, 1] by the valid range) or attached as a streaming
// source, and the streaming half of training-data preparation.
#include <cmath>
#include <iostream>
#include <numeric>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"

namespace qorv::encoder {

namespace {

// Brings a Zarr variable into the compressor by one of two routes that share the source class, the
// metadata merge and the adopted time window. The in-memory route reads every timestep, flags and
// fills missing cells, then installs cube, mask and range together. The streaming route keeps the
// source attached and installs an empty cube. prepare_streaming_training_data must follow the
// streaming load, since it takes its range and dimensions from the attached source.
std::string quoted_variable(const std::optional<std::string>& variable) {
  return variable ? core::repr_str(*variable) : std::string("None");
}

// Builds one flag per pixel, not per channel: a single non-finite channel flags the whole pixel.
// With 3 channels, a NaN at flat cell 7 lies in pixel 2 (cells 6 to 8), so mask[2] is set and cell
// 7 becomes 0, while cells 6 and 8 keep their values.
template <typename T>
core::NdArray<bool> missing_cells_to_zero(core::NdArray<T>& cube) {
  const std::int64_t channels = cube.shape(3);
  // The lower bound of 1 keeps the division defined for a cube with no channels.
  const std::int64_t pixels = cube.size() / std::max<std::int64_t>(channels, 1);
  core::NdArray<bool> mask({cube.shape(0), cube.shape(1), cube.shape(2)}, false);
  for (std::int64_t p = 0; p < pixels; ++p) {
    T* cell = cube.data() + p * channels;
    for (std::int64_t c = 0; c < channels; ++c) {
      // This test must come before the fill: once a NaN has become 0 it is finite and would leave
      // no trace in the mask. An infinity is flagged but keeps its value.
      if (!std::isfinite(static_cast<float>(cell[c]))) mask[p] = true;
      if (std::isnan(static_cast<float>(cell[c]))) cell[c] = static_cast<T>(0.0f);
    }
  }
  return mask;
}

}  // namespace

std::pair<ValueArray, core::NdArray<bool>> QORVCompressor::load_dataset_zarr(const std::string& zarr_path,
                                                                             const LoadZarrOptions& options) {
  std::cout << ">>> Using Zarr In-Memory Loader (variable=" << quoted_variable(options.variable) << ") <<<\n"
            << std::flush;
  // Refused before the source is opened, as the range is dereferenced further down.
  if (!options.valid_range) {
    throw core::ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
        "endpoints).");
  }
  ZarrStreamingSource source(zarr_path, options.variable, global_start_date, global_end_date,
                             {.scale_factor = options.scale_factor,
                              .valid_range = options.valid_range,
                              .dtype_np = dtype_np});
  const std::int64_t t = source.n_timesteps(), h = source.height(), w = source.width(), c = source.n_bands();
  const double gigabytes = static_cast<double>(t * h * w * c * value_type_size(dtype_np)) / 1e9;
  std::cout << "  Loading full volume into RAM: (" << t << ", " << h << ", " << w << ", " << c << ") "
            << value_type_name(dtype_np) << " ~" << core::fixed(gigabytes, 1)
            << " GB, normalised to [0, 1] by valid_range\n"
            << std::flush;

  std::vector<std::int64_t> indices(static_cast<std::size_t>(t));
  std::iota(indices.begin(), indices.end(), 0);
  ValueArray cube = source.read_timesteps(std::span<const std::int64_t>(indices));
  // The mask has to be taken while the cube is still owned here, because install_cube receives it
  // by move.
  core::NdArray<bool> mask = cube.visit([](auto& arr) { return missing_cells_to_zero(arr); });
  MetaInfo source_meta = source.build_meta_info();
  adopt_time_window(source.global_start_date(), source.global_end_date());

  const ValueRange range{options.valid_range->first, options.valid_range->second};
  install_cube(std::move(cube), std::move(mask), range);
  // Every channel gets the same range: 3 channels with (0, 50) give three copies of it.
  channel_ranges = std::vector<ValueRange>(static_cast<std::size_t>(c), range);
  meta_info.merge(source_meta);
  if (const auto* tm = meta_info.find(meta_keys::trans_matrix)) trans_matrix = *tm;
  // These setters follow the merge so that the values set here are the ones that stand.
  meta_info.set_scale_factor(source.scale_factor());
  meta_info.set_data_range(*channel_ranges);
  meta_info.set_use_log(false);
  return {volume, nodata_mask_vol};
}

// A missing valid range is accepted here and refused only when the training data is prepared.
void QORVCompressor::load_dataset_zarr_streaming(const std::string& zarr_path, const LoadZarrOptions& options) {
  std::cout << ">>> Using Zarr Streaming Mode (variable=" << quoted_variable(options.variable) << ") <<<\n"
            << std::flush;
  streaming_source = std::make_shared<ZarrStreamingSource>(
      zarr_path, options.variable, global_start_date, global_end_date,
      ZarrSourceOptions{.scale_factor = options.scale_factor, .valid_range = options.valid_range, .dtype_np = dtype_np});
  meta_info.merge(streaming_source->build_meta_info());
  if (const auto* tm = meta_info.find(meta_keys::trans_matrix)) trans_matrix = *tm;
  meta_info.set_scale_factor(streaming_source->scale_factor());
  std::cout << "  Streaming source: " << streaming_source->n_timesteps() << " timesteps, "
            << streaming_source->height() << " x " << streaming_source->width() << " grid, "
            << streaming_source->n_bands() << " channel(s)\n"
            << std::flush;
  adopt_time_window(streaming_source->global_start_date(), streaming_source->global_end_date());
  install_cube(ValueArray(), core::NdArray<bool>(), std::nullopt);
}

void QORVCompressor::prepare_streaming_training_data(bool use_log, std::pair<std::int64_t, std::int64_t> block_size) {
  const auto& valid_range = streaming_source->valid_range();
  if (!valid_range) throw core::ValueError("native streaming requires input_valid_range");
  const std::int64_t h = streaming_source->height(), w = streaming_source->width();
  const std::int64_t t = streaming_source->n_timesteps(), c = streaming_source->n_bands();
  // The log check runs before any member changes, so a refused range leaves the compressor as it
  // was.
  if (use_log) check_log_domain(c, valid_range->first);
  const auto [bh, bw] = block_size;
  // Rounds up so that a partial block at the edge still gets a grid cell; both block sizes must be
  // above zero. With h = 721 and bh = 4, grid_h is 724 / 4 = 181.
  const std::int64_t grid_h = (h + bh - 1) / bh, grid_w = (w + bw - 1) / bw;

  xyz_cache = block_coordinate_cache(grid_h, grid_w);
  time_lut = build_time_table(t);
  cpu_values = ValueArray();
  reference_values = ValueArray();
  cpu_mask = core::NdArray<bool>();

  auto low = static_cast<float>(valid_range->first);
  auto high = static_cast<float>(valid_range->second);
  // Both endpoints move to log space so that the stored range matches use_log: (0, 99) becomes (0,
  // about 4.605).
  if (use_log) {
    low = std::log1p(low);
    high = std::log1p(high);
  }
  channel_ranges = std::vector<ValueRange>(static_cast<std::size_t>(c), ValueRange{low, high});
  meta_info.set_data_range(*channel_ranges);
  meta_info.set_use_log(use_log);
  meta_info.set_block_size(bh, bw);
  // Height and width count blocks, while the original shape keeps pixels. The padded shape is the
  // grid times the block: 721 rows in blocks of 4 are recorded as 724.
  meta_info.set_height(grid_h);
  meta_info.set_width(grid_w);
  meta_info.set_pixel_norm_params(grid_h, grid_w);
  meta_info.set_original_shape({t, h, w, c});
  meta_info.set_padded_shape({t, grid_h * bh, grid_w * bw, c});
  std::cout << " -> Native streaming spatial cache: Shape " << core::shape_str(xyz_cache.shape()) << "\n"
            << "Ready for Native Streaming Training.\n"
            << std::flush;
}

}  // namespace qorv::encoder
