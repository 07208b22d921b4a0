// open_source and the layout date helpers.
#include "qorv/encoder/sources/open_source.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <ogr_spatialref.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/encoder/hls/hls_tile_source.hpp"
#include "qorv/encoder/planner/input_probe.hpp"
#include "qorv/encoder/sources/dual_var_multiband_source.hpp"
#include "qorv/encoder/sources/folder_series_source.hpp"
#include "qorv/encoder/sources/multiband_time_source.hpp"
#include "qorv/encoder/sources/npy_series_source.hpp"
#include "qorv/encoder/sources/single_image_source.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::optional<core::DateTime> parse_layout_datetime(const std::optional<core::DateTime>& value) { return value; }

std::optional<core::DateTime> parse_layout_datetime(const core::Json& value, std::string_view what) {
  if (value.is_null()) return std::nullopt;
  std::string text = value.is_string() ? value.get<std::string>() : core::to_text(value);
  const auto not_space = [](unsigned char ch) { return !std::isspace(ch); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  // The stored dates' rule: a blank for the "T", "Z" for UTC, the offset
  // kept with its wall-clock reading, so the instant is the one given.
  if (auto dt = core::parse_stored_date(text)) {
    core::check_writable_date(text, *dt, what);
    return dt;
  }
  if (text.find('T') != std::string::npos) return core::from_stored_date(text);
  const char* format = text.size() == 10 ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  throw core::ValueError(fmt::format("time data {} does not match format '{}'", core::repr_prefix(text), format));
}

namespace {

// What an HLS layout says (the window's dates, a year, a spatial window),
// the run's own dates first.
HlsOptions hls_layout_options(const core::Json& given, const OpenSourceOptions& options) {
  const core::Json layout = given.is_object() ? given : core::Json::object();
  // The layout's date under `key`, else under `fallback`, read as the key
  // that holds it names it.
  const auto date = [&](const char* key, const char* fallback) {
    const core::Json* v = core::find(layout, key);
    const char* used = key;
    if (v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty())) {
      v = core::find(layout, fallback);
      used = fallback;
    }
    return parse_layout_datetime(v ? *v : core::Json(nullptr), fmt::format("layout {}", core::repr_str(used)));
  };
  HlsOptions hls;
  if (const core::Json* y = core::find(layout, "year"); y && !y->is_null()) {
    if (!y->is_number()) throw core::TypeError("year must be an integer or None");
    hls.year = core::to_int(*y);
  }
  hls.start = options.global_start_date ? options.global_start_date : date("start", "start_date");
  hls.end = inclusive_end(options.global_end_date ? options.global_end_date : date("end", "end_date"));
  if (const core::Json* w = core::find(layout, "spatial_window"); w && !w->is_null()) {
    if (!w->is_array()) throw core::TypeError("spatial_window must be a sequence");
    std::vector<std::int64_t> win;
    for (const auto& x : *w) win.push_back(core::to_int(x));
    hls.spatial_window = win;
  }
  return hls;
}

bool year_file_mode(const std::string& mode) {
  return mode == "dual_var_multiband" || mode == "sylvane" || mode == "sylvane_lai_fpar";
}

void check_layout_kind(const core::Json& layout) {
  if (!layout.is_null() && !layout.is_object()) {
    throw core::TypeError(fmt::format("layout must be a dict or None, not {}", core::py_type_name(layout)));
  }
}

}  // namespace

void check_layout(const std::optional<std::string>& dataset_mode, const core::Json& layout) {
  check_layout_kind(layout);
  if (layout.is_null()) return;
  const std::string mode = lower(dataset_mode.value_or(""));
  if (mode == "hls") hls_layout_options(layout, {});
  if (year_file_mode(mode)) DualVarMultibandSource::read_layout(layout);
}

namespace {

std::unique_ptr<DataSource> open_source_of_kind(const fs::path& input_path, const OpenSourceOptions& options) {
  // The mode's branch reads the layout's content (before any folder is
  // scanned), with the run's own dates in place of the layout's.
  if (options.layout) check_layout_kind(*options.layout);
  const std::string given = options.dataset_mode.value_or("");
  const std::string mode = given.empty() ? std::string("auto") : lower(given);
  const fs::path p = input_path;
  std::error_code ec;
  const bool is_dir = fs::is_directory(p, ec);
  const bool has_layout = options.layout && options.layout->is_object();

  // A layout that dates its own frames takes those the run's window holds,
  // by the rule an HLS layout's window chooses its granules by.
  const auto windowed = [&](std::unique_ptr<DataSource> src) {
    src->take_date_window(options.global_start_date, options.global_end_date);
    return src;
  };
  if (mode == "npy") {
    if (!is_dir) throw core::ValueError("dataset_mode='npy' requires an NPY dataset directory");
    return windowed(std::make_unique<NpySeriesSource>(p));
  }
  if (mode == "hls") {
    const HlsOptions hls = hls_layout_options(has_layout ? *options.layout : core::Json::object(), options);
    return std::make_unique<HlsTileSource>(p, hls);
  }
  if (year_file_mode(mode)) {
    if (!has_layout) {
      throw core::ValueError(fmt::format("dataset_mode={} requires a 'layout' dict", core::repr_str(given)));
    }
    return windowed(std::make_unique<DualVarMultibandSource>(p, *options.layout));
  }
  if (mode == "auto" || mode == "standard" || mode == "folder" || mode == "single" || mode == "multiband_time") {
    if (is_dir || mode == "folder") {
      ProbeResult scan = probe(p);
      // Every frame is held to the grid most files share (the probe's grid
      // file), so one odd file, the earliest included, is the one missing
      // frame.
      const RasterSummary grid = read_meta(scan.grid_file);
      return windowed(std::make_unique<FolderSeriesSource>(FolderSeriesSpec{.files = std::move(scan.input_files),
                                                                            .dates = std::move(scan.dates),
                                                                            .H = grid.H,
                                                                            .W = grid.W,
                                                                            .C = grid.bands,
                                                                            .dtype = grid.dtype,
                                                                            .crs = grid.crs,
                                                                            .transform = grid.transform,
                                                                            .nodata = grid.nodata}));
    }
    if (options.bands_as_time || mode == "multiband_time") return std::make_unique<MultibandTimeSource>(p, options.dates);
    return std::make_unique<SingleImageSource>(p, options.dates);
  }
  throw core::ValueError(fmt::format("unknown dataset_mode: {}", core::repr_str(given)));
}

// The container stores the input's reference system as its "crs", and
// every reader parses that text at load: one they cannot read (an array
// folder's hand-written metadata.json, say) is refused here, before any
// training, rather than stored into a container no reader opens.
void check_source_crs(const DataSource& src, const fs::path& input_path) {
  if (!src.crs || src.crs->empty()) return;
  OGRSpatialReference srs;
  const format::CrsReading reading = format::read_crs_text(*src.crs, srs);
  if (reading == format::CrsReading::reads) return;
  throw core::ValueError(fmt::format("{}: crs {} {}, and the container stores it for every reader",
                                     input_path.string(), core::dumps_prefix(core::Json(*src.crs)),
                                     format::crs_refusal(reading)));
}

}  // namespace

std::unique_ptr<DataSource> open_source(const fs::path& input_path, const OpenSourceOptions& options) {
  std::unique_ptr<DataSource> src = open_source_of_kind(input_path, options);
  check_source_crs(*src, input_path);
  return src;
}

}  // namespace qorv::encoder
