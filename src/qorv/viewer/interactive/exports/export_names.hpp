// File names and dialog inputs of the viewer's exports. A frame's day is
// its UTC day wherever it names a file or an entry (utils::frame_day), as
// in the program's exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"

namespace qorv::viewer::interactive {

// "QORV_<mode>_<YYYYMMDD>.tif", or "output.tif" without a date.
std::string view_file_name(const std::string& display_mode, const std::optional<core::DateTime>& current);
// "Raw_<tag>_<Full|Crop>.tif" for frame `t_idx` of `n_frames`, the first of
// which carry the dates `obs`: the tag the series export gives the frame
// (its "YYYYMMDD", with "_<HHMMSS>" where its day holds another frame and
// "_<index>" where that is shared too; its index for a frame past the
// dates), so two frames of one day are offered two names.
std::string raw_frame_file_name(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t t_idx,
                                bool cropped);
// "QORV_Raw_<YYYYMMDD>_<Full|Crop>.tif" per frame; frames sharing a day
// add "_<HHMMSS>", and "_<index>" when that is shared too, so no two frames
// share a file; a frame past the dates is named by its index.
std::vector<std::string> raw_series_file_names(const std::vector<core::DateTime>& obs, std::int64_t n_frames,
                                               bool cropped);
// The GIF dialog's entry of each of `n_frames` frames, as the date label
// names it (frame_name): its day, its UTC time where the day holds another
// frame, its position where the instant does, "Frame k" past the dates.
std::vector<std::string> gif_frame_entries(const std::vector<core::DateTime>& obs, std::int64_t n_frames);
// What a GIF's file name calls frame `k`: its day "YYYY-MM-DD", or its
// index for a frame past the dates.
std::string gif_frame_tag(const std::vector<core::DateTime>& obs, std::int64_t k);
// "QORV_<mode>_<start>_<end>.gif".
std::string gif_file_name(const std::string& mode, const std::string& start, const std::string& end);

// The GIF dialog's texts: a positive base-10 whole number / a number in
// [0.1, 1.0]; none otherwise.
std::optional<std::int64_t> parse_gif_interval(const std::string& text);
std::optional<double> parse_gif_scale(const std::string& text);

}  // namespace qorv::viewer::interactive
