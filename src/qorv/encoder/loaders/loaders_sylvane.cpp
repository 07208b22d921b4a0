// The two Sylvane folder modes: year files of 73 five-day bands, alone
// (one channel) or as paired LAI and FPAR tile folders (two channels).
//
// A year file with fewer than 73 bands fills only its own leading frames;
// its remaining frames are NaN (NoData), so no later year is shifted onto
// the wrong dates.
#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

namespace {

// Together the two constants cover 73 * 5 = 365 days. The frame tables below index frames as year
// * 73 + band, so frame_dates, TakenFrames and the band limits in both loaders have to agree on
// this number.
constexpr std::int64_t kBandsPerFile = 73;
constexpr int kDaysPerStep = 5;

// Empty pieces are kept, because callers pick pieces by position: "a__b" gives "a", "", "b", and a
// trailing separator gives a last empty piece. The result therefore has at least one element, even
// for an empty string.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Entries directly in `dir` other than folders whose name matches
// prefix*.tif, hidden names excluded, in listing order; one that is no
// regular file is opened by nobody (core::entry_kind).
std::vector<fs::path> list_tifs(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened gives an empty list instead of an exception, so it looks the
  // same to the caller as a folder without matching files.
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tif")) continue;
    if (!core::is_file_entry(entry.path())) continue;
    out.push_back(entry.path());
  }
  return out;
}

// The 73 frame dates of each year, 1 January plus 0, 5, ..., 360 days.
std::vector<core::DateTime> frame_dates(const std::vector<std::int64_t>& years) {
  std::vector<core::DateTime> dates;
  for (std::int64_t y : years) {
    // Checked before the narrowing to int and the calendar call below, since the year comes from a
    // file name and may be any number that parsed.
    if (y < 1 || y > 9999) throw core::ValueError(fmt::format("year {} is out of range", y));
    const core::DateTime jan1 = core::DateTime::from_ymd(static_cast<int>(y), 1, 1);
    for (std::int64_t b = 0; b < kBandsPerFile; ++b) {
      core::DateTime d = jan1;
      d.local += std::chrono::days(kDaysPerStep * b);
      dates.push_back(d);
    }
  }
  return dates;
}

// "crs", "transform", "width", "height", "trans_matrix" of the reference
// file, in that order; a file without a CRS is taken as geographic WGS 84.
void describe_reference(const detail::RasterFile& ref, MetaInfo& meta) {
  const std::string wkt = ref.crs_wkt();
  const Transform6 tr = ref.transform();
  meta.set_crs(wkt.empty() ? std::string("EPSG:4326") : wkt);
  meta.set_transform(tr);
  meta.set_width(ref.width());
  meta.set_height(ref.height());
  meta.set_trans_matrix(tr);
}

// Returns the window the normalised times were computed on.
std::pair<core::DateTime, core::DateTime> describe_times(const std::vector<core::DateTime>& dates,
                                                         const std::optional<core::DateTime>& start,
                                                         const std::optional<core::DateTime>& end, std::int64_t bands,
                                                         MetaInfo& meta) {
  const core::DateTime t0 = start ? *start : dates.front();
  const core::DateTime t1 = end ? *end : dates.back();
  std::vector<std::string> stamps;
  std::vector<double> t_norms;
  stamps.reserve(dates.size());
  t_norms.reserve(dates.size());
  for (const auto& d : dates) {
    stamps.push_back(core::description_date_text(d));
    t_norms.push_back(utils::normalize_time(d, t0, t1));
  }
  meta.set_timestamps(stamps);
  meta.set_t_norms(t_norms);
  meta.set_n_bands(bands);
  return {t0, t1};
}

// store_planes walks each block with the cube's own H * W as stride, so a file of another size
// would put pixels in the wrong place. Nothing in this file catches the error: one mismatched year
// file ends the whole load.
void require_grid(const detail::RasterFile& f, std::int64_t h, std::int64_t w) {
  if (f.height() != h || f.width() != w) {
    throw core::ValueError(fmt::format("could not broadcast input array from shape ({}, {}) into shape ({}, {}): {}",
                                       f.height(), f.width(), h, w, f.path()));
  }
}

// Stores plane b of `block` (each H*W doubles) into channel `channel` of
// frame slots[b] of the cube, scaled in float32, for every b with a slot
// (-1: the date window left that frame out). Infinities read from the file
// become NaN when `infinite_is_missing`. Returns the count of values too
// large for the cube's element type (stored as NaN).
std::int64_t store_planes(ValueArray& cube, std::span<const std::int64_t> slots, const std::vector<double>& block,
                          std::int64_t channel, double scale_factor, bool infinite_is_missing) {
  const bool apply = scale_factor != 1.0;
  const float scale = static_cast<float>(scale_factor);
  std::int64_t overflow = 0;
  cube.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    const std::int64_t pixels = arr.shape(1) * arr.shape(2);
    const std::int64_t channels = arr.shape(3);
    for (std::size_t b = 0; b < slots.size(); ++b) {
      if (slots[b] < 0) continue;
      const double* in = block.data() + static_cast<std::int64_t>(b) * pixels;
      T* out = arr.data() + slots[b] * pixels * channels + channel;
      for (std::int64_t px = 0; px < pixels; ++px) {
        T& dst = out[px * channels];
        overflow += detail::store_scaled(in[px], scale, apply, dst);
        // The test looks at the value after scaling and storing, and goes through float because
        // the element type may be float16.
        if (infinite_is_missing && std::isinf(static_cast<float>(dst))) {
          dst = static_cast<T>(std::numeric_limits<float>::quiet_NaN());
        }
      }
    }
  });
  return overflow;
}

// NaN in every channel of the frames `slots` names (-1: none).
void fill_frames_nan(ValueArray& cube, std::span<const std::int64_t> slots) {
  cube.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    for (std::int64_t slot : slots) {
      if (slot >= 0) arr.slice(slot, slot + 1).fill(static_cast<T>(std::numeric_limits<float>::quiet_NaN()));
    }
  });
}

// The frames of year files of kBandsPerFile dates each that the date
// window takes (the one rule of every layout, which says what it leaves
// out and refuses a window that takes none): their dates, and per frame of
// every year its place in the cube, -1 for one left out.
struct TakenFrames {
  // Holds one date per frame of the cube, so its size is the cube's N and dates[slot[i]] is the
  // date of source frame i wherever slot[i] is not -1.
  std::vector<core::DateTime> dates;
  // Has 73 entries per year, left-out frames included, which is what lets of_year cut out year k
  // by position alone. k must be below the number of years.
  std::vector<std::int64_t> slot;
  // The slots of year k's frames.
  std::span<const std::int64_t> of_year(std::size_t k) const {
    return std::span<const std::int64_t>(slot).subspan(k * kBandsPerFile, kBandsPerFile);
  }
  // False means that no band of the year's file is wanted, and the loaders then skip the file
  // without opening it.
  bool year_taken(std::size_t k) const {
    const auto s = of_year(k);
    return std::any_of(s.begin(), s.end(), [](std::int64_t v) { return v >= 0; });
  }
};

// Slots are handed out in the order the window returns its frames, with no gaps. If it takes
// frames 70 to 75 of two years, slot[70] to slot[75] become 0 to 5: the first year's bands 70 to
// 72 fill cube frames 0 to 2, and the second year's bands 0 to 2 fill cube frames 3 to 5.
TakenFrames take_frames(const std::vector<core::DateTime>& all, const std::optional<core::DateTime>& start,
                        const std::optional<core::DateTime>& end) {
  TakenFrames out;
  out.slot.assign(all.size(), -1);
  for (std::size_t i : take_window_frames(all, start, end)) {
    out.slot[i] = static_cast<std::int64_t>(out.dates.size());
    out.dates.push_back(all[i]);
  }
  return out;
}

void record_bounds(const detail::RasterExtent& e, MetaInfo& meta) {
  meta.set_bounds(Bounds4{e.left, e.bottom, e.right, e.top});
}

// The year of a paired-product file name: the first "_"-piece of four
// digits starting with 19 or 20.
std::optional<std::int64_t> pair_year(const std::string& base_name) {
  for (const auto& piece : split(base_name, '_')) {
    if (piece.size() != 4 || !std::all_of(piece.begin(), piece.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    if (piece.starts_with("19") || piece.starts_with("20")) return std::stoll(piece);
  }
  return std::nullopt;
}

// Files without a recognisable year are dropped silently. When two files carry the same year, the
// one listed later replaces the earlier. The map's ascending keys give the pair loader its year
// order.
std::map<std::int64_t, fs::path> get_files_with_year(const fs::path& directory) {
  std::map<std::int64_t, fs::path> out;
  for (const auto& p : list_tifs(directory, "")) {
    if (const auto year = pair_year(p.filename().string())) out[*year] = p;
  }
  return out;
}

}  // namespace

// Dates come from the years in the file names alone, so the window is applied and the cube's size
// in time is known before a raster is opened. The year files are then read one at a time into
// their slots, and value screening and the mask follow on the finished cube.
LoadedCube QORVDatasetLoader::load_folder_Sylvane(const std::string& folder_path,
                                                  const SylvaneLoadOptions& options) const {
  if (auto problem = format::value_scale_problem("scale_factor", options.scale_factor)) throw core::ValueError(*problem);
  detail::QuietGdalErrors quiet;
  MetaInfo meta;
  detail::print_line(fmt::format("Scanning Sylvane folder: {}...", folder_path));
  const auto files = list_tifs(fs::path(folder_path), "Sylvane_");
  if (files.empty()) throw core::ValueError("No 'Sylvane_*.tif' files found.");

  struct YearFile {
    fs::path path;
    std::int64_t year;
  };
  std::vector<YearFile> records;
  for (const auto& p : files) {
    const std::string base = p.filename().string();
    const auto pieces = split(base, '_');
    // The year is the fourth "_"-piece, as in "Sylvane_a_b_2004_c.tif". A name with fewer pieces,
    // or one whose fourth piece is no integer, is skipped with a printed line and does not stop
    // the load.
    const auto year = pieces.size() >= 4 ? core::parse_py_int(pieces[3]) : std::nullopt;
    if (!year) {
      detail::print_line("Skipping invalid filename: " + base);
      continue;
    }
    records.push_back({p, *year});
  }
  // Position k in `records` must match year k of the frame table, so sorting comes before `years`
  // is built. Files of an equal year keep their listing order.
  std::stable_sort(records.begin(), records.end(), [](const YearFile& a, const YearFile& b) { return a.year < b.year; });
  detail::print_line(fmt::format("Found {} Sylvane year-files.", records.size()));
  // Reached when files matched the pattern but none gave a year; records.front() below needs at
  // least one.
  if (records.empty()) throw core::IndexError("list index out of range");

  std::vector<std::int64_t> years;
  for (const auto& r : records) years.push_back(r.year);
  const std::optional<core::DateTime> start = options.global_start_date;
  const std::optional<core::DateTime> end = inclusive_end(options.global_end_date);
  const TakenFrames taken = take_frames(frame_dates(years), start, end);

  std::int64_t h = 0, w = 0;
  {
    // The earliest year file sets the grid, even when the date window takes none of its frames.
    // Each file read later must have its height and width.
    detail::RasterFile ref(records.front().path.string());
    describe_reference(ref, meta);
    h = ref.height();
    w = ref.width();
  }
  const auto window = describe_times(taken.dates, start, end, 1, meta);

  const auto n = static_cast<std::int64_t>(taken.dates.size());
  detail::print_line(fmt::format("Allocating Memory for Sylvane: ({}, {}, {}, {})", n, h, w, 1));
  ValueArray volume = detail::allocate_cube(dtype_np, {n, h, w, 1});

  std::optional<detail::RasterExtent> extent;
  std::int64_t overflow = 0;
  {
    core::ProgressBar bar({.label = "Loading Sylvane Years", .total = static_cast<std::int64_t>(records.size())});
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (!taken.year_taken(k)) {
        // The bar's total counts every year file, so a skipped one still has to advance it.
        bar.update();
        continue;
      }
      detail::RasterFile file(records[k].path.string());
      require_grid(file, h, w);
      // Bands past the 73rd are not read. A file of 46 bands stores into the year's slots 0 to 45,
      // and slots 46 to 72 are filled with NaN below.
      const std::int64_t bands = std::min(file.band_count(), kBandsPerFile);
      std::vector<double> block = file.read_bands(bands);
      // Must come before store_planes scales the values, since the nodata value is in the file's
      // stored units: a declared -9999 scaled by 0.1 would be -999.9 and no longer match.
      file.nodata_value().mark_missing(std::span<double>(block));
      // The bounds come from the first file actually read; later files do not widen them.
      if (!extent) extent = file.extent();
      const auto slots = taken.of_year(k);
      overflow += store_planes(volume, slots.first(static_cast<std::size_t>(bands)), block, 0, options.scale_factor,
                               /*infinite_is_missing=*/true);
      fill_frames_nan(volume, slots.subspan(static_cast<std::size_t>(bands)));
      bar.update();
    }
    bar.close();
  }
  detail::warn_overflow(overflow, dtype_np);
  // Only the message is printed here. The values were already scaled while they were stored.
  if (options.scale_factor != 1.0) {
    detail::print_line("Applying Scale Factor: " + core::float_repr(options.scale_factor));
  }
  if (options.valid_range) {
    detail::print_line("Masking values outside range " + detail::range_text(*options.valid_range) + "...");
    // The range is in scaled units, as the cube already holds scaled values. Screening has to come
    // before nodata_mask, so that the values it turns into NaN are also marked in the mask.
    detail::record_screened_values(meta, detail::mask_value_range(volume, *options.valid_range, "Masking Outliers"));
  }
  detail::print_line("Generating NoData mask...");
  core::NdArray<bool> mask = detail::nodata_mask(volume);

  // Dereferencing relies on at least one year having been read, which holds as long as the window
  // took at least one frame.
  record_bounds(*extent, meta);
  detail::print_line(fmt::format("Geographic Extent: lon[{}, {}], lat[{}, {}]", core::float_repr(extent->left),
                                 core::float_repr(extent->right), core::float_repr(extent->bottom),
                                 core::float_repr(extent->top)));
  return {std::move(volume), std::move(mask), std::move(meta), window};
}

// Works like the single-product load, but a year counts only when both folders hold it, and each
// frame takes its two channels from two files. `year_range` drops whole years first, then the date
// window picks frames from the years that remain.
LoadedCube QORVDatasetLoader::load_folder_Sylvane_LAI_FPAR(const std::string& folder_path,
                                                           const std::string& tile_name,
                                                           const SylvanePairLoadOptions& options) const {
  detail::QuietGdalErrors quiet;
  MetaInfo meta;
  detail::print_line(fmt::format("Scanning Sylvane Pair (LAI + FPAR) for Tile: {}...", tile_name));

  double s_lai = 1.0, s_fpar = 1.0;
  // A list gives each product its own factor and any elements after the second are ignored; a
  // plain number serves both, so checking s_lai alone is enough in that branch.
  if (options.scale_factor.is_array()) {
    if (options.scale_factor.size() < 2) {
      throw core::ValueError("scale_factor list must have at least 2 elements [scale_lai, scale_fpar].");
    }
    s_lai = core::to_float(options.scale_factor[0]);
    s_fpar = core::to_float(options.scale_factor[1]);
    for (const auto& [what, scale] : {std::pair{"scale_factor[0]", s_lai}, std::pair{"scale_factor[1]", s_fpar}}) {
      if (auto problem = format::value_scale_problem(what, scale)) throw core::ValueError(*problem);
    }
    detail::print_line(fmt::format(" -> Using separate scale factors: LAI={}, FPAR={}", core::float_repr(s_lai),
                                   core::float_repr(s_fpar)));
  } else {
    s_lai = s_fpar = core::to_float(options.scale_factor);
    if (auto problem = format::value_scale_problem("scale_factor", s_lai)) throw core::ValueError(*problem);
    detail::print_line(" -> Using unified scale factor: " + core::float_repr(s_lai));
  }

  const fs::path lai_dir = fs::path(folder_path) / "LAI" / tile_name;
  const fs::path fpar_dir = fs::path(folder_path) / "FPAR" / tile_name;
  std::error_code ec;
  // Tested here because list_tifs returns an empty list for a missing folder, which would
  // otherwise surface below as "No matching years". A failing existence test also counts as not
  // found.
  if (!fs::exists(lai_dir, ec)) throw core::FileNotFoundError("LAI directory not found: " + lai_dir.string());
  if (!fs::exists(fpar_dir, ec)) throw core::FileNotFoundError("FPAR directory not found: " + fpar_dir.string());

  const auto lai_map = get_files_with_year(lai_dir);
  const auto fpar_map = get_files_with_year(fpar_dir);
  std::vector<std::int64_t> common;
  // Walking the map yields the years ascending and without repeats, the order frame_dates needs
  // for a chronological time axis.
  for (const auto& [year, path] : lai_map) {
    if (fpar_map.count(year) != 0) common.push_back(year);
  }
  if (common.empty()) throw core::ValueError(fmt::format("No matching years found between LAI and FPAR for tile {}.", tile_name));
  if (options.year_range) {
    const auto first = options.year_range->first;
    const auto last = options.year_range->second;
    // Both ends are kept: (2003, 2005) leaves 2003, 2004 and 2005. A range whose first year is
    // after its last removes everything and ends in the error below.
    std::erase_if(common, [&](std::int64_t y) { return y < first || y > last; });
    if (common.empty()) {
      throw core::ValueError(fmt::format("year_range=({}, {}) excludes all years on disk.", first, last));
    }
  }
  detail::print_line(fmt::format("Found {} matched years: {}", common.size(), core::repr(common)));

  const std::optional<core::DateTime> start = options.global_start_date;
  const std::optional<core::DateTime> end = inclusive_end(options.global_end_date);
  const TakenFrames taken = take_frames(frame_dates(common), start, end);
  const auto n = static_cast<std::int64_t>(taken.dates.size());
  std::int64_t h = 0, w = 0;
  {
    // The LAI file of the earliest matched year sets the grid for both products, so the FPAR files
    // must have its height and width too.
    detail::RasterFile ref(lai_map.at(common.front()).string());
    describe_reference(ref, meta);
    h = ref.height();
    w = ref.width();
  }
  const auto window = describe_times(taken.dates, start, end, 2, meta);

  detail::print_line(fmt::format("Allocating Memory: ({}, {}, {}, {})", n, h, w, 2));
  ValueArray volume = detail::allocate_cube(dtype_np, {n, h, w, 2});

  std::optional<detail::RasterExtent> extent;
  std::int64_t overflow = 0;
  {
    core::ProgressBar bar({.label = "Loading Tile " + tile_name, .total = static_cast<std::int64_t>(common.size())});
    for (std::size_t k = 0; k < common.size(); ++k) {
      if (!taken.year_taken(k)) {
        bar.update();
        continue;
      }
      const std::int64_t year = common[k];
      std::vector<double> lai, fpar;
      std::int64_t lai_bands = 0, fpar_bands = 0;
      {
        detail::RasterFile f(lai_map.at(year).string());
        require_grid(f, h, w);
        lai_bands = std::min(f.band_count(), kBandsPerFile);
        lai = f.read_bands(lai_bands);
        // Bounds are taken from the first LAI file read; the extents of the FPAR files are not
        // consulted.
        if (!extent) extent = f.extent();
        f.nodata_value().mark_missing(std::span<double>(lai));
      }
      {
        detail::RasterFile f(fpar_map.at(year).string());
        require_grid(f, h, w);
        fpar_bands = std::min(f.band_count(), kBandsPerFile);
        fpar = f.read_bands(fpar_bands);
        f.nodata_value().mark_missing(std::span<double>(fpar));
      }
      // A frame is stored only where both files have its band. With 73 LAI bands and 70 FPAR
      // bands, rows is 70, and the year's last three frames become NaN in both channels although
      // LAI had values for them.
      const auto rows = static_cast<std::size_t>(std::min(lai_bands, fpar_bands));
      const auto slots = taken.of_year(k);
      // Both calls use the same slots, so the two products of one date meet in one frame, each
      // scaled by its own factor.
      overflow += store_planes(volume, slots.first(rows), lai, 0, s_lai, /*infinite_is_missing=*/false);
      lai = {};
      overflow += store_planes(volume, slots.first(rows), fpar, 1, s_fpar, /*infinite_is_missing=*/false);
      fill_frames_nan(volume, slots.subspan(rows));
      bar.update();
    }
    bar.close();
  }
  detail::warn_overflow(overflow, dtype_np);
  if (options.valid_range) {
    // One range screens both channels, each already scaled by its own factor, so it has to suit
    // LAI and FPAR alike.
    detail::record_screened_values(meta, detail::mask_value_range(volume, *options.valid_range, "Range-mask (per frame)"));
  }
  detail::print_line("Generating Union Mask...");
  // The mask has one flag per pixel and frame, not per channel: a pixel missing in either product
  // is NoData for both.
  core::NdArray<bool> mask = detail::nodata_mask(volume);
  record_bounds(*extent, meta);
  return {std::move(volume), std::move(mask), std::move(meta), window};
}

}  // namespace qorv::encoder
