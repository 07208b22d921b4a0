// DualVarMultibandSource: year scan, common years, and the per-variable
// single-band windowed reads through the handle cache.
#include "qorv/encoder/sources/dual_var_multiband_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/format/chunk_contract.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

// Turns a layout document and one folder per variable into a frame index, then serves pixel
// windows from it. The constructor runs in a fixed order: layout checks, the folder scan by year,
// the intersection of years, then a metadata read of a single file for the size and type. From
// there a frame number goes through year_bands to a year and a band, and read_scaled reads that
// band from each variable's file into its own channel. A date window rewrites year_bands alone, so
// the scanned files and years stay as they were found.
std::optional<std::int64_t> year_from_name(const std::string& name) {
  std::string base = fs::path(name).filename().string();
  // Dots count as separators too, so "ndvi_2021.tif" splits into "ndvi", "2021" and "tif". Without
  // this the last token would be "2021.tif" and no year would be found.
  std::replace(base.begin(), base.end(), '.', '_');
  std::size_t start = 0;
  while (start <= base.size()) {
    // The last token has no separator after it: find gives npos, which min cuts to the text's
    // length, and start then steps past the end and stops the loop.
    const std::size_t end = std::min(base.find('_', start), base.size());
    const std::string tok = base.substr(start, end - start);
    // The length must be exactly four, so a full date such as "20210105" is no year. The first
    // match wins: "2020_2021.tif" gives 2020. As all four characters are digits, stoll cannot fail
    // below.
    if (tok.size() == 4 && tok.rfind("20", 0) == 0 &&
        std::all_of(tok.begin(), tok.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return std::stoll(tok);
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The date of band `b` (from 0) of a year's file: 1 January and b steps,
// counted at the width of the step, refused naming the step when the
// count overflows or no container could store the date.
core::DateTime band_date(std::int64_t year, std::int64_t b, std::int64_t step_days) {
  std::int64_t days = 0;
  std::optional<core::DateTime> date;
  // With step_days 5, band index 2 of 2021 is 10 days on, 11 January 2021. An overflowing product
  // leaves date empty, so it ends in the same error as a date out of range.
  if (!__builtin_mul_overflow(b, step_days, &days)) {
    date = core::days_after(core::DateTime::from_ymd(static_cast<int>(year), 1, 1), days);
  }
  if (!date) {
    throw core::ValueError(fmt::format("layout step_days {}: band {} of the {} file would be dated past {}-12-31, "
                                       "the last date a container stores",
                                       step_days, b + 1, year, core::kMaxYear));
  }
  return *date;
}

}  // namespace

// Touches no disk. Absent bands_per_file and step_days keep the defaults of Layout. scales and
// subdirs run parallel to variables, entry i of each belonging to variable i, and that index later
// becomes the channel.
DualVarMultibandSource::Layout DualVarMultibandSource::read_layout(const core::Json& layout) {
  if (!layout.is_object()) throw core::TypeError("layout must be a dict");
  const core::Json* variables = core::find(layout, "variables");
  if (variables == nullptr) throw core::KeyError("missing key 'variables' in layout");
  if (!variables->is_array()) throw core::TypeError("layout['variables'] must be a list");
  Layout out;
  out.variables = *variables;
  if (const auto* b = core::find(layout, "bands_per_file")) out.bands_per_file = core::to_int(*b);
  if (const auto* s = core::find(layout, "step_days")) out.step_days = core::to_int(*s);
  // Rejected here rather than leaving a source without a usable time axis.
  if (out.bands_per_file < 1) {
    throw core::ValueError(fmt::format("layout['bands_per_file'] must be at least 1, got {}", out.bands_per_file));
  }
  if (out.step_days < 1) throw core::ValueError("step_days must be >= 1");
  // All scales are checked before any subdir, so a bad scale in the second entry is reported ahead
  // of a missing subdir in the first.
  for (std::size_t i = 0; i < out.variables.size(); ++i) {
    const core::Json& v = out.variables[i];
    if (!v.is_object()) throw core::TypeError("layout['variables'] entries must be dicts");
    const auto* s = core::find(v, "scale");
    out.scales.push_back(s ? core::to_float(*s) : 1.0);
    // Every value of the variable is multiplied by it: refused by the rule
    // of every scale, before any folder is scanned.
    if (auto problem = format::value_scale_problem(fmt::format("layout['variables'][{}]['scale']", i), out.scales.back())) {
      throw core::ValueError(*problem);
    }
  }
  // An empty list passes through the loop above untouched and has to be refused here, as the
  // constructor takes the front of year_files, which holds one map per variable.
  if (out.variables.empty()) throw core::ValueError("layout['variables'] is empty");
  for (std::size_t i = 0; i < out.variables.size(); ++i) {
    const core::Json* subdir = core::find(out.variables[i], "subdir");
    if (subdir == nullptr) throw core::KeyError(fmt::format("missing key 'subdir' in layout['variables'][{}]", i));
    if (!subdir->is_string()) throw core::TypeError(fmt::format("layout['variables'][{}]['subdir'] must be a text", i));
    out.subdirs.push_back(
        core::path_text(subdir->get<std::string>(), fmt::format("layout['variables'][{}]['subdir']", i)));
  }
  return out;
}

DualVarMultibandSource::DualVarMultibandSource(fs::path r, const core::Json& layout_doc) : root(std::move(r)) {
  Layout layout = read_layout(layout_doc);
  variables = std::move(layout.variables);
  bands_per_file = layout.bands_per_file;
  step_days = layout.step_days;
  scales = layout.scales;

  // Both sides of the containment test are resolved paths, so a link or ".." inside a subdir is
  // judged by where it leads. The test comes before the folder is listed.
  const fs::path root_resolved = core::resolve_path(root);
  for (const std::string& subdir : layout.subdirs) {
    const fs::path folder = root / subdir;
    const std::string pattern = (folder / "*.tif").string();
    // A subdir that leaves the root (absolute, "..", a link outside) is refused.
    if (fs::path(subdir).is_absolute() || !core::is_within(root_resolved, core::resolve_path(folder))) {
      throw core::ValueError(fmt::format("variable subdir {} leaves the root folder {}", subdir, root.string()));
    }
  std::map<std::int64_t, fs::path> by_year;
    std::error_code ec;
    // The error_code overload makes a missing folder plain false instead of an exception, so it is
    // reported below with the same FileNotFoundError as a folder without dated files.
    if (fs::is_directory(folder, ec)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string fname = entry.path().filename().string();
        // The extension is compared as written, so "a_2021.TIF" is passed over, as are names
        // starting with a dot.
        if (fname.empty() || fname[0] == '.' || entry.path().extension() != ".tif") continue;
        if (!core::is_file_entry(entry.path())) continue;
        if (const auto y = year_from_name(fname)) by_year[*y] = entry.path();
      }
    }
    if (by_year.empty()) throw core::FileNotFoundError(fmt::format("no dated .tif under {}", pattern));
    year_files.push_back(std::move(by_year));
  }
  // A year missing from the first variable cannot be common, so walking its map is enough. The map
  // is ordered, which leaves years ascending: {2019, 2020, 2021} against {2019, 2021} gives 2019
  // and 2021.
  for (const auto& [y, path] : year_files.front()) {
    bool common = true;
    for (const auto& m : year_files) common = common && m.count(y) > 0;
    if (common) years.push_back(y);
  }
  if (years.empty()) throw core::FileNotFoundError("no common years across variables");
  C = static_cast<std::int64_t>(year_files.size());
  T = static_cast<std::int64_t>(years.size()) * bands_per_file;
  // The first variable's earliest common year stands for the whole source: size, dtype, CRS,
  // transform and the nodata field come from it. Reads still ask each file for its own nodata.
  const fs::path first = year_files.front().at(years.front());
  const RasterSummary s = read_meta(first);
  // Frame t is band t % bands_per_file + 1 of its year's file: more bands
  // per file than the file holds name frames no file has, and their dates
  // would all be made before anything is read.
  if (bands_per_file > s.bands) {
    throw core::ValueError(fmt::format("layout['bands_per_file'] {} is more than the {} band{} of {}", bands_per_file,
                                       s.bands, s.bands == 1 ? "" : "s", first.string()));
  }
  H = s.H;
  W = s.W;
  dtype = s.dtype;
  crs = s.crs;
  transform = s.transform;
  nodata = s.nodata;
  std::vector<core::DateTime> d;
  for (std::int64_t y : years) {
    for (std::int64_t b = 0; b < bands_per_file; ++b) d.push_back(band_date(y, b, step_days));
  }
  dates = std::move(d);
  // Starts as the identity, one entry per frame, and parts from it only when keep_frames drops
  // frames.
  year_bands.resize(static_cast<std::size_t>(T));
  for (std::int64_t t = 0; t < T; ++t) year_bands[static_cast<std::size_t>(t)] = t;
}

// Looks each index up in the current year_bands instead of storing it directly, so successive
// calls compose: {0..5} with taken {2, 4} becomes {2, 4}, and a further {1} leaves {4}.
void DualVarMultibandSource::keep_frames(const std::vector<std::size_t>& taken) {
  std::vector<std::int64_t> kept;
  for (std::size_t i : taken) kept.push_back(year_bands[i]);
  year_bands = std::move(kept);
}

// Shared body of both public reads; Out decides the precision of the arithmetic as well as the
// element type.
template <typename Out>
core::NdArray<Out> DualVarMultibandSource::read_scaled(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                       std::int64_t c0, std::int64_t c1) {
  if (t < 0 || t >= T) throw core::IndexError("list index out of range");
  // With years {2019, 2021} and 3 bands per file, place 4 is year index 1 and band 4 % 3 + 1 = 2,
  // the second band of the 2021 file. The division must use this stored place, not t, once a
  // window has dropped frames.
  const std::int64_t at = year_bands[static_cast<std::size_t>(t)];
  const std::int64_t year = years[static_cast<std::size_t>(at / bands_per_file)];
  const int band = static_cast<int>(at % bands_per_file) + 1;
  const std::int64_t rows = r1 - r0, cols = c1 - c0;
  core::NdArray<Out> out({rows, cols, C}, Out(0));
  for (std::int64_t v = 0; v < C; ++v) {
    // at() finds the year for every variable because years holds common years alone. The handle
    // belongs to the cache and must not be closed here.
    GDALDataset* handle = ds(year_files[static_cast<std::size_t>(v)].at(year).string());
    const auto values = detail::read_window_hwc(*handle, band, 1, r0, r1, c0, c1);
    GDALRasterBand* b1 = handle->GetRasterBand(1);
    int has_nd = 0;
    const double nd = b1->GetNoDataValue(&has_nd);
    const NodataValue nodata_rule(has_nd ? std::optional<double>(nd) : std::nullopt,
                                  detail::gdal_type_name(b1->GetRasterDataType()));
    // float32: the value and scale in float32, as training reads them;
    // double: the stored value times the variable's scale, exactly.
    const double given = (*scales)[static_cast<std::size_t>(v)];
    const Out scale = std::is_same_v<Out, float> ? static_cast<Out>(static_cast<float>(given)) : static_cast<Out>(given);
    for (std::int64_t i = 0; i < rows * cols; ++i) {
      const double raw = values[static_cast<std::size_t>(i)];
      // Channels are interleaved: with C = 2, pixel 3 of variable 1 lands at 3 * 2 + 1 = 7. Nodata
      // is matched on the raw value, before scaling: a nodata of -9999 under scale 0.5 would be
      // -4999.5 and no longer match.
      out.data()[i * C + v] = nodata_rule.matches(raw) ? std::numeric_limits<Out>::quiet_NaN()
                                                       : static_cast<Out>(static_cast<Out>(raw) * scale);
    }
  }
  return out;
}

// year_files is never trimmed, so files of years that another variable lacks are listed too, as
// are those whose frames a date window dropped.
std::vector<fs::path> DualVarMultibandSource::read_files() const {
  std::vector<fs::path> read;
  for (const auto& by_year : year_files) {
    for (const auto& [year, file] : by_year) read.push_back(file);
  }
  return read;
}

core::NdArray<float> DualVarMultibandSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                         std::int64_t c0, std::int64_t c1) {
  return read_scaled<float>(t, r0, r1, c0, c1);
}

// Overrides the base because widening read_window would keep the float32 rounding of both the
// value and its product with the scale.
core::NdArray<double> DualVarMultibandSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                                std::int64_t c0, std::int64_t c1) {
  return read_scaled<double>(t, r0, r1, c0, c1);
}

}  // namespace qorv::encoder
