// encode_tiled: the one training path for whole inputs. Opens any supported
// raster input as a data source, cuts it into a grid of time segments and
// spatial tiles (with halos), trains one chunk per cell (reading the next
// chunk while the current one trains), stages finished blobs in
// "<output>.parts" so an interrupted run resumes, and assembles them with
// the metadata, the manifest and the "metrics.json" sidecar into one
// container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::tiled {

struct EncodeTiledOptions {
  std::int64_t xy_tile_size = 12288;  // <= 0 or >= the side: that axis whole
  std::int64_t overlap = 0;           // spatial halo in pixels, >= 0
  std::int64_t t_overlap = 0;         // temporal halo in frames, >= 0
  std::pair<std::int64_t, std::int64_t> block_size{1, 1};
  std::optional<core::Json> params_override;  // an object; its "band_names" is read too
  std::optional<double> gpu_mem_gb;
  // (row tile, column tile) pairs to train, every time segment of each;
  // nullopt trains every chunk. A pair outside the grid, or an empty list,
  // is refused: the run would write a container without those values.
  std::optional<std::vector<std::vector<std::int64_t>>> only_tiles;
  bool skip_existing = true;
  bool save_residuals = false;
  core::Json residual_threshold = 0.005;  // one value or one per band
  std::string residual_dtype = "int16";
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  std::int64_t t_tile_size = -1;  // <= 0: no temporal tiling
  bool bands_as_time = false;
  std::optional<std::string> dataset_mode;
  std::optional<core::Json> layout;
  std::optional<core::Json> data_scale;  // a number or one per band; derived when absent
  // The name the caller knows the data scale by, in every line that names
  // it ("data.data_scale" for a configuration's).
  std::string data_scale_name = "data_scale";
  std::optional<std::pair<double, double>> valid_range;
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
  std::optional<std::int64_t> tile_size;  // replaces xy_tile_size when given
  std::int64_t cords_norm_mode = 3;
  bool bake_preview = true;
  std::int64_t preview_max_dim = 2048;
  bool prefetch_chunks = true;
  // The band count the run was planned for: an input with another count is
  // refused before anything is read.
  std::optional<std::int64_t> n_bands;
};

// Returns the resolved output path.
std::filesystem::path encode_tiled(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                                   const EncodeTiledOptions& options = {});

// Bakes the overview image of a container of two or more chunks: renders it
// from the archive assembled at `assembled` and writes the container with
// it at `target` in one step (see overview::bake_overview_onto).
using OverviewBaker = std::function<void(const std::filesystem::path& assembled, const std::filesystem::path& target,
                                         std::int64_t max_dim)>;
// Installs the baker, overview::bake_overview by default (empty: none; the
// bake is then reported as skipped).
void set_overview_baker(OverviewBaker baker);

// The per-frame dates of a source without dates: from `start` (or
// 2025-01-01) to `end`, evenly spaced to the nearest microsecond (to the
// end of the start's day for an end at midnight of that day, as the
// window applies it); one day apart when no end is given or when it is not
// after the start, so dates never run backwards.
std::vector<core::DateTime> synthetic_dates(std::int64_t T, const std::optional<core::DateTime>& start,
                                            const std::optional<core::DateTime>& end);

}  // namespace qorv::tiled
