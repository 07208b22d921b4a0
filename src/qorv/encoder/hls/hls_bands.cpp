// HLS band table, sensors, granule ids and granule folders.
#include "qorv/encoder/hls/hls_bands.hpp"

#include <memory>

#include <date/date.h>
#include <fmt/format.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

const std::map<std::int64_t, std::string> SENSOR_NAME = {{SENSOR_L30, "L30"}, {SENSOR_S30, "S30"}};

// The parser reads the groups by number: 1 is the sensor, 2 the tile, 3 the time. The time is
// matched as digits only, so its ranges are checked in parse_hls_granule_id.
const std::regex GRANULE_RE(R"(^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$))");

// Each row holds the name, common name, L30 asset, S30 asset and wavelength, and the row index is
// the channel index. An asset code means nothing without its sensor: B05 is nir_narrow on L30 but
// red_edge_1 on S30.
const std::array<HlsBand, 10> HLS_BANDS = {{
    {"blue", "blue", "B02", "B02", 490.0},
    {"green", "green", "B03", "B03", 560.0},
    {"red", "red", "B04", "B04", 665.0},
    {"nir_narrow", "nir", "B05", "B8A", 865.0},
    {"swir1", "swir16", "B06", "B11", 1610.0},
    {"swir2", "swir22", "B07", "B12", 2200.0},
    {"red_edge_1", "rededge", nullptr, "B05", 705.0},
    {"red_edge_2", "rededge", nullptr, "B06", 740.0},
    {"red_edge_3", "rededge", nullptr, "B07", 783.0},
    {"nir_broad", "nir08", nullptr, "B08", 842.0},
}};

std::vector<std::string> canonical_band_names() {
  std::vector<std::string> out;
  for (const auto& b : HLS_BANDS) out.emplace_back(b.name);
  return out;
}

std::vector<std::string> l30_band_names() {
  std::vector<std::string> out;
  for (const auto& b : HLS_BANDS) {
    // The channels L30 observes fill the first rows, so this list is a prefix of
    // canonical_band_names.
    if (b.l30_asset != nullptr) out.emplace_back(b.name);
  }
  return out;
}

std::vector<std::string> s30_band_names() {
  std::vector<std::string> out;
  for (const auto& b : HLS_BANDS) {
    if (b.s30_asset != nullptr) out.emplace_back(b.name);
  }
  return out;
}

core::Json source_assets(const std::string& attr) {
  // Checked first because the choice below treats whatever is not "l30_asset" as the S30 column.
  if (attr != "l30_asset" && attr != "s30_asset") throw core::AttributeError(fmt::format("'HlsBand' object has no attribute '{}'", attr));
  core::Json out = core::Json::object();
  for (const auto& b : HLS_BANDS) {
    const char* v = attr == "l30_asset" ? b.l30_asset : b.s30_asset;
    // A channel the sensor does not observe gets no key at all, rather than a null value.
    if (v != nullptr) out[b.name] = v;
  }
  return out;
}

std::vector<format::SensorInfo> hls_sensors() {
  format::SensorInfo l30{SENSOR_L30, "L30", l30_band_names(), core::Json("Landsat-8/9"), core::Json("OLI"),
                         core::Json("HLS.L30"), source_assets("l30_asset")};
  format::SensorInfo s30{SENSOR_S30, "S30", s30_band_names(), core::Json("Sentinel-2"), core::Json("MSI"),
                         core::Json("HLS.S30"), source_assets("s30_asset")};
  // The position of each record equals its sensor id, 0 for L30 and 1 for S30.
  return {l30, s30};
}

std::vector<bool> channel_availability(std::int64_t sensor_id) {
  // Answers without reading the table, so it holds only while every row has an S30 asset.
  if (sensor_id == SENSOR_S30) return std::vector<bool>(HLS_BANDS.size(), true);
  if (sensor_id == SENSOR_L30) {
    std::vector<bool> out;
    for (const auto& b : HLS_BANDS) out.push_back(b.l30_asset != nullptr);
    return out;
  }
  throw core::ValueError(fmt::format("unknown HLS sensor_id={}", sensor_id));
}

std::tuple<std::int64_t, std::string, core::DateTime> parse_hls_granule_id(const std::string& name) {
  std::string last = name;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  // Trailing slashes are stripped beforehand because the filename of a path ending in one is
  // empty.
  last = fs::path(last).filename().string();
  std::smatch m;
  // The match object points into `last`, which must therefore stay unchanged while the groups are
  // read.
  if (!std::regex_search(last, m, GRANULE_RE)) throw core::ValueError("not an HLS granule id: " + name);
  const std::int64_t sensor = m[1] == "S30" ? SENSOR_S30 : SENSOR_L30;
  const std::string t = m[3];
  // The text is laid out as YYYYDDDTHHMMSS, with the T at offset 7. "2024060T103045" gives year
  // 2024, day 60 and 10:30:45.
  const int year = std::stoi(t.substr(0, 4));
  const int doy = std::stoi(t.substr(4, 3));
  const int hh = std::stoi(t.substr(8, 2)), mi = std::stoi(t.substr(10, 2)), ss = std::stoi(t.substr(12, 2));
  const int days_in_year = date::year(year).is_leap() ? 366 : 365;
  // Day 366 passes in 2024 but not in 2023, and a leap second of 60 is refused.
  if (doy < 1 || doy > days_in_year || hh > 23 || mi > 59 || ss > 59) {
    throw core::ValueError(fmt::format("time data '{}' does not match format '%Y%jT%H%M%S'", t));
  }
  core::DateTime d = core::DateTime::from_ymd(year, 1, 1, hh, mi, ss);
  // Counting from 1 January leaves month lengths to the calendar: day 60 adds 59 days, which is 29
  // February in 2024 and 1 March in 2023.
  d.local += std::chrono::days(doy - 1);
  return {sensor, m[2], d};
}

fs::path asset_path(const fs::path& granule_dir, const std::string& asset) {
  const std::string suffix = "." + asset + ".tif";
  std::error_code ec;
  // With the error code a folder that cannot be opened yields no entries, so it ends in the same
  // FileNotFoundError as a missing asset. Directory order is unspecified, and so is which of two
  // matching files comes first.
  for (const auto& e : fs::directory_iterator(granule_dir, ec)) {
    const std::string n = e.path().filename().string();
    // The dot at the head of the suffix makes the asset a whole name part, so "xB05.tif" does not
    // match B05.
    const bool named = n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (named && core::entry_kind(e.path()) == core::EntryKind::file) return e.path();
  }
  throw core::FileNotFoundError(fmt::format("{} not found in {}", asset, granule_dir.string()));
}

std::vector<std::string> granule_assets(std::int64_t sensor_id) {
  // The mask comes first, so check_granule reports a missing Fmask before it looks at the bands.
  std::vector<std::string> assets{"Fmask"};
  for (const HlsBand& band : HLS_BANDS) {
    const char* asset = sensor_id == SENSOR_S30 ? band.s30_asset : band.l30_asset;
    if (asset != nullptr) assets.emplace_back(asset);
  }
  return assets;
}

namespace {

// A GDAL dataset has to be released through GDALClose; as the unique_ptr's deleter this also
// happens when a read throws.
struct GranuleFileCloser {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};

}  // namespace

std::string granule_file_problem(const fs::path& file, const std::string& message) {
  const std::string about = core::about_path(file, message);
  return file.filename().string() + ": " + core::without_lead(about, file).value_or(about);
}

// Walks the assets in order and stops at the first problem. Lookup and reading have separate try
// blocks, because a missing file can only be reported by its asset code, while a failed read is
// reported by file name.
GranuleCheck check_granule(const fs::path& granule_dir, std::int64_t sensor_id) {
  GranuleCheck check;
  for (const std::string& asset : granule_assets(sensor_id)) {
    fs::path file;
    try {
      file = asset_path(granule_dir, asset);
    } catch (const core::FileNotFoundError&) {
      check.problem = fmt::format("no file named *.{}.tif", asset);
      break;
    }
    try {
      const format::RasterGrid grid = raster_grid(read_meta(file));
      const std::unique_ptr<GDALDataset, GranuleFileCloser> ds(detail::open_geotiff(file.string()));
      // The pixels are not kept; what counts is whether decoding all of them throws.
      detail::read_whole(*ds);
      check.files.push_back({file, grid});
    } catch (const std::exception& e) {
      check.problem = granule_file_problem(file, core::error_text(e));
      break;
    }
  }
  // Files accepted before the problem are dropped, so a caller finds either the full list or a
  // problem.
  if (check.problem) check.files.clear();
  return check;
}

}  // namespace qorv::encoder
