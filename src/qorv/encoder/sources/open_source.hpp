// The source factory: an input path and a dataset mode become the DataSource
// of that layout. Also the date helpers of the HLS layout dictionary.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

struct OpenSourceOptions {
  // nullopt or "" mean "auto"; compared in lower case, blanks kept.
  std::optional<std::string> dataset_mode;
  bool bands_as_time = false;
  // A JSON object or nullopt (TypeError for anything else).
  std::optional<core::Json> layout;
  // Frame dates for the band-as-time and single-image sources only.
  std::optional<std::vector<core::DateTime>> dates{};
  // The date window of every layout that dates its own frames (a dated
  // folder, an array folder, year files, HLS granules): the frames it
  // takes are the source's frames, and no others (window_takes in
  // encoder/planner/plan_settings.hpp); for HLS it takes precedence over
  // the layout's own dates.
  std::optional<core::DateTime> global_start_date;
  std::optional<core::DateTime> global_end_date;
};

// The caller owns the source and closes it.
std::unique_ptr<DataSource> open_source(const std::filesystem::path& input_path, const OpenSourceOptions& options = {});
// The checks of a layout's own content that open_source runs for
// `dataset_mode` before it looks at any folder (keys, kinds, the layout's
// dates), so a program, which gives no dates of its own, can refuse a
// layout file by its name before the input is read.
void check_layout(const std::optional<std::string>& dataset_mode, const core::Json& layout);

// A layout date: null gives nullopt; text is trimmed and read by the
// stored dates' rule (core::parse_stored_date: ISO date or date-time, a
// blank for the "T", "Z" for UTC), its fraction and UTC offset kept, so it
// is the instant given (ValueError when it is no date, or when
// core::check_writable_date refuses it, naming it `what`). A date-time is
// that instant as it is.
std::optional<core::DateTime> parse_layout_datetime(const core::Json& value, std::string_view what = "layout date");
std::optional<core::DateTime> parse_layout_datetime(const std::optional<core::DateTime>& value);

// A layout's end goes through inclusive_end (encoder/planner/plan_settings.hpp),
// the end rule of every date window.


}  // namespace qorv::encoder
