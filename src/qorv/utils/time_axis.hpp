// The system's two conventions of time: the acquisition date read out of a
// raster file's name, and the normalised time in [0, 1] that places a date
// within a global range (the time coordinate the neural fields are trained
// and queried on).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"

namespace qorv::utils {

// The acquisition date in a file name (pass the base name), tried in order:
// "_DYYYYMMDDTHHMMSS_", "_DYYYYMMDD_", "YYYY-MM-DD", "YYYYMMDD" (leftmost
// match each). Dates without a time of day get 10:30:00. nullopt when no
// pattern matches; ValueError when the first matching pattern's digits are
// not a real date and time (no later pattern is tried then).
std::optional<core::DateTime> extract_date_from_filename(std::string_view filename);

// extract_date_from_filename of a file's base name, its ValueError led by
// the file's path ("<path>: time data ..."), so a folder's bad name is found.
std::optional<core::DateTime> file_date(const std::filesystem::path& file);

// The first frame of `stamps` whose stamp is the instant `t` names, to the
// microsecond the stored dates keep (offsets compared through UTC);
// nullopt when none is.
std::optional<std::size_t> frame_at_instant(const std::vector<core::DateTime>& stamps, const core::DateTime& t);
// Every frame stamped with that instant, in frame order: two granules of
// one acquisition are two frames, and a time names both.
std::vector<std::size_t> frames_at_instant(const std::vector<core::DateTime>& stamps, const core::DateTime& t);

// The one calendar a frame's day is named in: its instant read in UTC,
// whatever offset it was stored with. The viewer's labels and offered file
// names, every export's file names and a date given to select frames all
// count a frame in this day, so a frame stored as 2017-11-17T01:00:00+02:00
// is a frame of 16 November everywhere.
core::DateTime utc_reading(const core::DateTime& t);
// `t`'s UTC day as "YYYY-MM-DD".
std::string frame_day(const core::DateTime& t);
// Every frame whose UTC day is the calendar day of `day` (its date alone
// counts, whatever time or offset it carries), in frame order.
std::vector<std::size_t> frames_on_day(const std::vector<core::DateTime>& stamps, const core::DateTime& day);

// The observed frame a timestamp names, the one rule of every reader that
// selects a frame by its time (a dataset, a collection): the frame stamped
// with that very instant (frame_at_instant), so frames less than a second
// apart are told apart, else the first whose stamp lies less than one
// second from it; nullopt when none does.
std::optional<std::size_t> observed_frame_at(const std::vector<core::DateTime>& stamps, const core::DateTime& t);

// (dt - start) / (end - start), clamped to [0, 1]; 0.0 for an empty range.
// A missing bound defaults to 2024-01-01 10:30:00 (start) or
// 2025-01-01 10:30:00 (end), each on its own. A date strictly outside the
// range prints "Warning: Date <dt> is out of global bounds. Clamping." on
// standard output.
double normalize_time(const core::DateTime& dt,
                      const std::optional<core::DateTime>& global_start_date = std::nullopt,
                      const std::optional<core::DateTime>& global_end_date = std::nullopt);

// 2000 + t_val * (end - start) in years of 365.25 days, for display. Neither
// validated nor clamped.
double denormalize_time_to_year_fraction(double t_val, const core::DateTime& global_start_date,
                                         const core::DateTime& global_end_date);

}  // namespace qorv::utils
