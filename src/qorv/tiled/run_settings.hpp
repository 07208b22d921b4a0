// The settings check of encode_tiled: every option through the rules of
// encoder/planner/plan_settings, those that stand alone at entry and those
// that depend on the input as soon as the source is open, before anything
// is read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/tiled/encode_tiled.hpp"

namespace qorv::tiled {

// The band names a run was given, the first present and non-empty of the
// "band_names" of params_override and the source's own; `whose` leads a
// message about them ("params_override ", "<input>: ").
struct GivenBandNames {
  std::vector<std::string> names;
  std::string whose;
};
GivenBandNames given_band_names(const EncodeTiledOptions& o, const encoder::DataSource& src,
                                const std::filesystem::path& input_path);

// One number or a list of them (a data scale, a residual threshold), each
// as Python's float() reads it.
std::vector<double> json_numbers(const core::Json& v);

// What the input fixes for the settings: its band count, its frames' dates
// and the spatial tile counts of its grid.
struct InputFacts {
  std::int64_t C = 0;
  std::vector<core::DateTime> dates;
  std::int64_t n_r = 0, n_c = 0;
};

// Options alone: the halo, the kinds, the data scale's and valid range's
// values, the block for the train mode, the GPU memory, the residual
// thresholds, the date window's order, an empty chunk selection. Prints
// the line of a mask word of the user's own.
void check_options(const EncodeTiledOptions& o);

// The run's global date window before it is resolved against the frames:
// the window the source chose its frames by, where one did (an HLS
// layout's, or the run's own window over a dated folder, an array folder
// or year files: DataSource::window_start and window_end), else the run's
// global_start_date and global_end_date. The stored window is this one, so
// it holds every frame a source chose.
std::pair<std::optional<core::DateTime>, std::optional<core::DateTime>> run_window_ends(
    const EncodeTiledOptions& o, const encoder::DataSource& src);

// Options against the input: band counts (the plan's, the data scale's, the
// thresholds', the names', the decoder outputs of a block), the chunk
// selection inside the grid, a date window holding a frame.
void check_options_for_input(const EncodeTiledOptions& o, const encoder::DataSource& src,
                             const std::filesystem::path& input_path, const InputFacts& facts);

}  // namespace qorv::tiled
