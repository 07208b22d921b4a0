// Checks of the settings an encoding runs with, shared by every path that
// takes them (a configuration file, the tiled encoder, the compressors, the
// programs): a setting that would ruin the data or fail half-way through a
// run is a ValueError whose one line names the setting (under the name the
// caller knows it by) and the value, before anything is read or written.
// A setting the chunk readers and writers give a meaning to is taken as
// they take it, never refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::encoder {

// The mask modes by their own names: no mask, one static frame, one frame
// per time step; "dynamic-xor" is the former name of "dynamic".
inline constexpr std::string_view MASK_MODES[] = {"no", "static", "dynamic", "dynamic-xor"};

// A multiplier from stored numbers to physical units (one number, or one per
// band): every value finite and above 0, since 0 turns every value into 0,
// and neither a negative nor an infinite one has a meaning. Values are
// scaled in single precision, so a scale it turns into infinity or 0 is
// refused too. With `n_bands`, a list holds 1 or n_bands values.
void check_data_scale(const core::Json& scale, std::optional<std::int64_t> n_bands = std::nullopt,
                      std::string_view name = "data_scale");

// The one text of a scale setting that takes values past single precision,
// in which values are scaled: `setting` names it with its value
// ("data_scale 1e+36", see scale_setting_text) and `which` says which values
// ("every value", "222,212 values"): "data_scale 1e+36 scales 222,212 values
// past single precision (+-3.4e38), which values are scaled in". What to
// change follows it: "give a smaller data_scale".
std::string scaled_past_single_precision(std::string_view setting, std::string_view which);

// A scale setting as a message names it: "data_scale 1e+36",
// "data_scale [1.0, 1e+36]".
std::string scale_setting_text(std::string_view name, const core::Json& scale);

// A valid range as the chunk reader screens with it, low <= v <= high: an
// infinite bound leaves that side open and low == high keeps one value. A
// NaN bound, or low above high, keeps no value and is refused.
void check_valid_range(double low, double high, std::string_view name = "valid_range");

// Any text is a mask mode: the mask writer stores no mask for "no", one
// frame for "static" and one frame per time step for every other word.
// Returns the line a run prints for a word outside MASK_MODES, saying how it
// is stored; nullopt for a word of MASK_MODES.
std::optional<std::string> check_mask_mode(std::string_view mode, std::string_view name = "mask_mode");

// The end of a date window as every window applies it: an end at exactly
// midnight (a date given alone) takes in its whole day, becoming 23:59:59
// of that day at its own offset; any other end is the instant given. Every
// window check, the window a run stores and the frames a source chooses by
// it (an HLS layout's end) hold one end.
std::optional<core::DateTime> inclusive_end(const std::optional<core::DateTime>& value);

// A date window does not run backwards: when both ends are given the end,
// as inclusive_end applies it, is not before the start (one day, start ==
// end, is a window).
void check_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end,
                       std::string_view start_name = "global_start_date",
                       std::string_view end_name = "global_end_date");

// The same wall-clock reading one day later: the span a one-instant window
// or segment is stretched to, and the end a plan gives its last frame.
// ValueError when that day is past the last year a date-time text holds.
core::DateTime plus_day(core::DateTime d);

// Whether a date window takes a frame dated `date`: not before `start` and
// not after `end` as inclusive_end applies it, so a date equal to a bound
// is taken; an end not given leaves that side open. Instants compare
// through UTC. The one rule by which every layout chooses its frames (a
// dated folder, an array folder, year files, HLS granules, the in-memory
// loaders): a frame outside the window would be stored at a clamped time
// no reader can tell from the window's end.
bool window_takes(const core::DateTime& date, const std::optional<core::DateTime>& start,
                  const std::optional<core::DateTime>& end);

// The frames of `dates` a window takes and the ones it leaves out, each as
// indices in the order given.
struct WindowFrames {
  std::vector<std::size_t> taken, left_out;
};
WindowFrames frames_in_window(const std::vector<core::DateTime>& dates, const std::optional<core::DateTime>& start,
                              const std::optional<core::DateTime>& end);

// The one line a run prints for the frames of `dates` a window left out
// (`frames`, from frames_in_window): how many it takes and leaves out of
// how many, and the first and last date left out; nullopt when it left
// out none.
std::optional<std::string> left_out_line(const std::vector<core::DateTime>& dates, const WindowFrames& frames,
                                         const std::optional<core::DateTime>& start,
                                         const std::optional<core::DateTime>& end);
// The same line from the number of frames taken and the dates left out.
std::optional<std::string> left_out_line(std::size_t n_taken, const std::vector<core::DateTime>& left_out,
                                         const std::optional<core::DateTime>& start,
                                         const std::optional<core::DateTime>& end);

// The frames of `dates` a window takes, as frames_in_window. When it leaves
// some out, their left_out_line is written to stdout. A window that runs
// backwards (check_date_window), or takes none, is refused by the words of
// resolve_date_window, naming the ends `start_name` and `end_name`. With
// neither end given, or no frames, every frame is taken and nothing is
// said.
std::vector<std::size_t> take_window_frames(const std::vector<core::DateTime>& dates,
                                            const std::optional<core::DateTime>& start,
                                            const std::optional<core::DateTime>& end,
                                            std::string_view start_name = "global_start_date",
                                            std::string_view end_name = "global_end_date");

// The global time range of a run over frames with these dates (not empty):
// the ends given (the end as inclusive_end applies it), the frames' first
// and last date for an end not given; a window of one instant spans that
// day. Refused when window_takes takes none of the frames, whichever ends
// were given.
struct DateWindow {
  core::DateTime start, end;
};
DateWindow resolve_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end,
                               const std::vector<core::DateTime>& dates,
                               std::string_view start_name = "global_start_date",
                               std::string_view end_name = "global_end_date");

// A pixel block (rows, columns) for a run of `train_mode` (absent: the
// default mode; aliases and case as the compressor reads them): both sides
// at least 1, and no larger than the reader of that mode decodes. Native
// modes' containers are read by the native engine, which takes sides up to
// engine::ConfigLimits::kMaxBlockSide and, with `n_bands`, that many bands
// times the block's pixels as decoder outputs per query; "tcnn_cuda"
// containers are read by the LibTorch network, which sets no upper limit.
void check_block_size(std::int64_t bh, std::int64_t bw, const std::optional<std::string>& train_mode,
                      std::optional<std::int64_t> n_bands = std::nullopt, std::string_view name = "block_size");

// A chunk selection selects at least one tile (a container without chunks
// would hold no value), and, with the grid's spatial tile counts, each
// entry is a (row tile, column tile) pair inside the grid.
struct TileGrid {
  std::int64_t rows = 0, cols = 0;
};
void check_only_tiles(const std::vector<std::vector<std::int64_t>>& tiles, std::optional<TileGrid> grid = std::nullopt,
                      std::string_view name = "only_tiles");

// A chunk selection picks spatial tiles, so it needs tiling: with tiling
// off the input is one tile and a selection picks nothing of it. Refused
// when a selection is given and `tiling` is false; `switch_name` names the
// tiling switch.
void check_only_tiles_tiling(bool has_selection, bool tiling, std::string_view name = "only_tiles",
                             std::string_view switch_name = "tiled.enabled");

// The element type exported files are written in: an array element type
// name (core::is_element_type_name).
void check_out_dtype(const std::string& dtype, std::string_view name = "out_dtype");

// A halo (the spatial one in pixels, the temporal one in frames) is at
// least 0: a negative one would cut into the chunk it surrounds.
void check_overlap(std::int64_t overlap, std::string_view name = "overlap");

// The GPU memory a plan is sized for, when given, is a finite number of at
// least 0 gigabytes.
void check_gpu_mem_gb(const std::optional<double>& gpu_mem_gb, std::string_view name = "gpu_mem_gb");

// The residual thresholds a run stores corrections against (one number, or
// one per band, as read): each a finite number of at least 0, 0 keeping
// every value exact. With `n_bands`, there are 1 or n_bands of them.
void check_residual_threshold(const std::vector<double>& thresholds, std::optional<std::int64_t> n_bands = std::nullopt,
                              std::string_view name = "residual_threshold");

// A learning rate (the network's, or its hash grid's) is a finite number of
// at least 0: at 0 the weights keep their initial values and the schedule
// stays at 0, while no trainer gives a negative or non-finite rate a meaning.
void check_learning_rate(double lr, std::string_view name = "lr");

// A count a run repeats or sizes its work by (epochs, a batch size, the
// importance refresh period in epochs) is at least 1: ValueError "<name>
// must be at least 1, got <value>", named as the caller knows it
// ("train.epochs", "epochs").
void check_count(std::int64_t value, std::string_view name);

// Band names name every band: fewer names than bands are refused (more are
// cut by the caller). `whose` leads the message ("params_override ").
void check_band_names(std::int64_t n_names, std::int64_t n_bands, std::string_view whose = "");

}  // namespace qorv::encoder
