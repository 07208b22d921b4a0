// Checks of the settings an encoding runs with, shared by every path that
// takes them (a configuration file, the tiled encoder, the programs): a
// setting that would ruin the data or fail half-way through a run is a
// ValueError whose one line names the setting (under the name the caller
// knows it by) and the value, before anything is read or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::encoder {

// The mask modes a run stores: no mask, one static frame, one frame per
// time step; "dynamic-xor" is the former name of "dynamic".
inline constexpr std::string_view MASK_MODES[] = {"no", "static", "dynamic", "dynamic-xor"};

// A multiplier from stored numbers to physical units (one number, or one per
// band): every value finite and above 0, since 0 turns every value into 0,
// and neither a negative nor an infinite one has a meaning. With `n_bands`,
// a list holds 1 or n_bands values.
void check_data_scale(const core::Json& scale, std::optional<std::int64_t> n_bands = std::nullopt,
                      std::string_view name = "data_scale");

// A valid range: both bounds finite and the low one below the high one.
void check_valid_range(double low, double high, std::string_view name = "valid_range");

// One of MASK_MODES, compared exactly.
void check_mask_mode(std::string_view mode, std::string_view name = "mask_mode");

// A date window does not run backwards: when both ends are given the end is
// not before the start (one day, start == end, is a window).
void check_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end,
                       std::string_view start_name = "global_start_date",
                       std::string_view end_name = "global_end_date");

// Decoder outputs per query (bands x block pixels) within the engine's limit.
void check_block_outputs(std::int64_t bh, std::int64_t bw, std::int64_t n_bands,
                         std::string_view name = "block_size");

}  // namespace qorv::encoder
