// The console lines of encode_tiled that sum up a run: the grid, what a
// valid range screened out, values beyond single precision, why a run kept
// no chunk, the per-band quality and the completion line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/tiled/chunk_grid.hpp"
#include "qorv/tiled/chunk_volume.hpp"
#include "qorv/tiled/staging.hpp"

namespace qorv::tiled {

// Bytes as MB with one decimal.
std::string mb(std::int64_t bytes);

// "[encode_tiled] <source> input TxHxWxC (<dtype>) -> ..." and the tile sizes.
void print_grid(const encoder::DataSource& src, const ChunkGrid& grid);

// One line per input file that is not what it was when the staged chunks
// were made: "[encode_tiled] <file> changed since the chunks were staged
// (<what>); a staged chunk is reused only where it reads the values it was
// trained on".
void print_changed_inputs(const std::vector<ChangedInput>& changed);

// What the valid range kept out of training (read windows, halos
// included): the pixels it made missing, and per band the values out of
// range. A pixel screened out decodes as no data in every band.
struct Screening {
  std::int64_t pixels = 0;
  std::vector<std::int64_t> per_band;
  std::vector<std::int64_t> infinite;               // per band, as read
  std::vector<std::int64_t> scaled_past;            // per band, by the data scale
  std::vector<std::optional<BandSpan>> data_range;  // per band, before screening
  std::int64_t masked_valid = 0;  // in the chunks' own cells: each value once

  void add(const ChunkSlab& slab);
  void print(const std::optional<std::pair<double, double>>& range, const std::vector<std::string>& band_names) const;
  // Values dropped because single precision cannot hold them, as read or
  // once scaled by `data_scale` (named `scale_name`): one line per band and
  // cause, whatever the valid range.
  void print_infinite(const std::vector<std::string>& band_names, const core::Json& data_scale,
                      std::string_view scale_name) const;
  // The valid values that pixel masking dropped with their pixel, in one
  // line for the run (encoder::masked_with_pixel_line), when there are any.
  void print_masked() const;
  // Why a run kept no chunk: the valid range against the data's range,
  // values that single precision cannot hold as read or once scaled by
  // `data_scale` (named `scale_name`, with its value), or no data at all.
  std::string nothing_left(const std::optional<std::pair<double, double>>& range, const core::Json& data_scale,
                           std::string_view scale_name) const;
};

// One "[encode_tiled]   quality <band>: RMSE=... PSNR=... n=... (<source>)"
// line per band of the metrics aggregate.
void print_quality(const core::Json& aggregate);

// "[encode_tiled] done. <output>  (<size> MB)".
void print_done(const std::filesystem::path& output_path);

}  // namespace qorv::tiled
