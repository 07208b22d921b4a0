// Training-data preparation of the GPU compressor: the cube (in memory,
// already normalised by a Zarr load, or a streaming source) becomes
// normalised rows with a validity mask and band ranges, optionally in the
// block layout, and then the time table and the spatial coordinate cache in
// one of four coordinate modes.
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/network_coords.hpp"

namespace qorv::encoder::gpugrid {

using core::Json;

namespace {

// The coordinate mode as an integer; anything but 0 to 3 is refused before
// any work, since no other mode leaves a usable coordinate cache.
std::int64_t checked_norm_mode(const Json& norm_mode) {
  if (format::is_listed_norm_mode(norm_mode)) return format::norm_mode_of(&norm_mode);
  throw core::ValueError(fmt::format("norm_mode must be 0, 1, 2 or 3, got {}", core::repr(norm_mode)));
}

void print_range_lines(const std::vector<ValueRange>& ranges, const char* suffix) {
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    std::cout << "    Band " << c << ": Range [" << core::fixed_or_significant(ranges[c].first, 4) << ", "
              << core::fixed_or_significant(ranges[c].second, 4) << "]" << suffix << "\n";
  }
}

core::Json ranges_json(const std::vector<ValueRange>& ranges) {
  Json out = Json::array();
  for (const auto& [lo, hi] : ranges) out.push_back(Json::array({lo, hi}));
  return out;
}

// The compressor's transform as the six-number list the coordinate rule
// reads.
Json transform_list(const Json& trans_matrix) {
  if (trans_matrix.is_null()) throw core::AttributeError("'QORVCompressor' object has no attribute 'trans_matrix'");
  Json list = core::list_copy(trans_matrix);
  if (list.size() < 6) throw core::IndexError("trans_matrix holds fewer than six numbers: list index out of range");
  return list;
}

}  // namespace

void QORVCompressor::prepare_training_data_optimized(const PrepareOptions& options) {
  const std::int64_t mode = checked_norm_mode(options.norm_mode);
  meta_info.set("norm_mode", options.norm_mode);
  // This preparation normalises no cube a second time.
  target_load_units.reset();
  const auto [bh, bw] = block_size_pair(options.block_size);
  check_block_size(bh, bw, train_mode);
  const bool blocked = bh != 1 || bw != 1;
  if (blocked && streaming_source) {
    throw core::NotImplementedError("block prediction (block_size != (1,1)) is not yet supported in streaming mode.");
  }

  if (streaming_source) {
    if (options.use_log) throw core::NotImplementedError("use_log is not yet supported in streaming mode.");
    cpu_values = ValueArray();
    cpu_mask = core::NdArray<bool>();
    native_pixel_mask = core::NdArray<bool>();
    meta_info.set_use_log(false);
    const auto& range = streaming_source->valid_range();
    if (!range) {
      throw core::ValueError(
          "Streaming mode requires input_valid_range to be specified in the config (it serves as the normalisation "
          "range when the full volume is not available).");
    }
    channel_ranges = std::vector<ValueRange>(static_cast<std::size_t>(streaming_source->n_bands()), *range);
    meta_info.set("data_range", ranges_json(*channel_ranges));
    print_range_lines(*channel_ranges, " (from input_valid_range)");
  } else if (volume_normalised_by || (cpu_values && !volume)) {
    // Values already in [0, 1] of the load's valid range (the in-memory Zarr
    // load), or training arrays the caller set directly.
    if (options.use_log) throw core::NotImplementedError("use_log is not yet supported in zarr in-memory mode.");
    std::cout << "[Optimized] Step 1+2 skipped (pre-normalised zarr volume).\n";
    if (volume) {
      const std::int64_t n = volume.shape(0) * volume.shape(1) * volume.shape(2);
      cpu_values = volume.reshape({n, volume.shape(3)});
      core::NdArray<bool> valid({n}, true);
      // Missing cells were marked by the load; they do not train.
      if (nodata_mask_vol && nodata_mask_vol.size() == n) {
        for (std::int64_t i = 0; i < n; ++i) valid[i] = !nodata_mask_vol[i];
      }
      cpu_mask = valid;
      volume = ValueArray();
      nodata_mask_vol = core::NdArray<bool>();
      volume_normalised_by.reset();
    }
    if (!cpu_mask) cpu_mask = core::NdArray<bool>({cpu_values.shape(0)}, true);
    if (!channel_ranges) throw core::ValueError("pre-normalised training values need channel_ranges");
    print_range_lines(*channel_ranges, " (from input_valid_range)");
  } else {
    std::cout << "[Optimized] Step 1: Converting to Tensor (Force Zero Training: "
              << (options.force_zero_training ? "True" : "False") << ")...\n";
    if (!volume || !nodata_mask_vol) throw core::ValueError("preparation needs a volume and its nodata_mask_vol");
    if (volume.ndim() != 4) {
      throw core::ValueError(fmt::format("volume must have 4 dimensions (T, H, W, C), got {}", volume.ndim()));
    }
    const std::int64_t n = volume.shape(0) * volume.shape(1) * volume.shape(2);
    const std::int64_t c_count = volume.shape(3);
    if (nodata_mask_vol.size() != n) {
      throw core::ValueError(fmt::format("nodata_mask_vol has {} entries for a cube of {} pixels",
                                         nodata_mask_vol.size(), n));
    }
    ValueArray values = volume.reshape({n, c_count});
    core::NdArray<bool> valid({n}, true);
    values.visit([&](auto& arr) {
      using T = std::remove_cvref_t<decltype(*arr.data())>;
      for (std::int64_t i = 0; i < n; ++i) {
        if (!nodata_mask_vol[i]) continue;
        std::fill_n(arr.data() + i * c_count, c_count, static_cast<T>(0.0f));
        if (!options.force_zero_training) valid[i] = false;
      }
    });
    if (options.force_zero_training) {
      std::cout << " -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training.\n";
    } else {
      std::cout << " -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during training).\n";
    }
    volume = ValueArray();
    nodata_mask_vol = core::NdArray<bool>();
    std::cout << " -> Host volume released; training values now own its buffer.\n";

    std::cout << "[Optimized] Step 2: Normalization (Channel-wise & Chunked)...\n";
    if (options.use_log) {
      record_values_without_log(meta_info, leave_out_values_without_log(values, valid, std::nullopt));
      values.visit([](auto& arr) {
        using T = std::remove_cvref_t<decltype(*arr.data())>;
        for (T& x : arr) x = static_cast<T>(std::log1p(static_cast<float>(x)));
      });
    }
    meta_info.set_use_log(options.use_log);
    std::cout << " -> Computing Min/Max per channel (C=" << c_count << ", ChunkSize=33554432)...\n";
    std::vector<ValueRange> ranges = normalize_bands(values, valid, native_prep_threads(n));
    print_range_lines(ranges, "");
    channel_ranges = ranges;
    meta_info.set("data_range", ranges_json(ranges));
    cpu_values = values;
    cpu_mask = valid;
  }
  // Which pixels hold data, before any block layout: the mask section and
  // the residual pass read it.
  if (cpu_mask) native_pixel_mask = cpu_mask.clone();
  std::cout << std::flush;

  if (blocked && cpu_values) apply_block_reshape({bh, bw});
  // As in the native preparation: half precision trains, the values as read
  // measure the corrections and the quality figures.
  reference_values = ValueArray();
  if (cpu_values && cpu_values.is_f32() && dtype_np == ValueType::float16) {
    reference_values = cpu_values;
    cpu_values = cpu_values.astype(ValueType::float16);
  }
  meta_info.set("block_size", Json::array({bh, bw}));
  if (!meta_info.contains("original_shape")) {
    const Json* ts = meta_info.find("timestamps");
    const std::int64_t t = ts ? static_cast<std::int64_t>(core::list_copy(*ts).size()) : 0;
    meta_info.set("original_shape", Json::array({t, meta_info.height_or(0), meta_info.width_or(0),
                                                 meta_info.n_bands_or(1)}));
  }

  // --- time table and spatial coordinate cache ---
  time_lut = build_time_table(static_cast<std::int64_t>(meta_info.t_norms().size()));
  std::cout << "[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode=" << core::repr(options.norm_mode)
            << ")...\n";
  const std::int64_t H = meta_info.height(), W = meta_info.width();
  // The reader rebuilds these coordinates from the chunk's transform and
  // the record written here, through the same rule.
  Json coords_meta{{"norm_mode", mode}};
  if (mode == 3) {
    std::cout << " -> [Mode] Pixel Coordinates Normalization (0-1)\n";
    meta_info.set("pixel_norm_params", Json{{"H", H}, {"W", W}});
  } else if (mode == 2) {
    coords_meta["transform"] = transform_list(trans_matrix);
    std::cout << " -> [Mode] 2D Plane Normalization\n";
    coords_meta["local_planar_params"] = reader::local_planar_params(coords_meta["transform"], H, W);
    meta_info.set("local_planar_params", coords_meta["local_planar_params"]);
  } else {
    coords_meta["transform"] = transform_list(trans_matrix);
    std::cout << " -> [Mode] 3D Spherical\n";
    coords_meta["local_xyz_params"] =
        mode == 0 ? Json(nullptr) : reader::local_xyz_params(coords_meta["transform"], H, W);
    meta_info.set("local_xyz_params", coords_meta["local_xyz_params"]);
  }
  xyz_cache = reader::network_grid_coords(coords_meta, H, W);
  std::cout << " -> Spatial Cache Created: Shape " << core::shape_str(xyz_cache.shape()) << "\n"
            << "Ready for Training.\n"
            << std::flush;
}

}  // namespace qorv::encoder::gpugrid
