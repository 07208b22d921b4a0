// The GeoTIFF file and folder probe.
#include "qorv/encoder/planner/input_probe.hpp"

#include <algorithm>
#include <cctype>

#include <ogr_spatialref.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/sources/folder_series_source.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"
#include "qorv/format/crs_text.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {
namespace fs = std::filesystem;

namespace {

// The name's suffix from its last dot, unless that dot opens or ends the name.
std::string lower_suffix(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string s = name.substr(dot);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool is_tiff_name(const std::string& name) {
  const std::string s = lower_suffix(name);
  return s == ".tif" || s == ".tiff";
}

// "EPSG:4326" when the CRS carries an authority code, its WKT otherwise.
std::optional<std::string> crs_text(const std::string& wkt) {
  if (wkt.empty()) return std::nullopt;
  OGRSpatialReference srs;
  if (!format::parse_crs_text(wkt, srs)) return wkt;
  const char* name = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (name != nullptr && code != nullptr && *name && *code) return fmt::format("{}:{}", name, code);
  return wkt;
}

}  // namespace

ProbeResult probe(const fs::path& input_path) {
  // Checked by the name given, so a refusal names what the caller named.
  core::check_openable(input_path);
  const fs::path p = core::resolve_path(input_path);
  std::vector<fs::path> files;
  fs::path folder;
  fs::path reference;  // a readable file of the grid most files share: its size and bands
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    if (!is_tiff_name(p.filename().string())) {
      throw core::ValueError(fmt::format("{}: expected .tif/.tiff", p.string()));
    }
    files.push_back(p);
    reference = p;
    folder = p.parent_path();
  } else if (fs::is_directory(p, ec)) {
    // An entry that is no file to open (a link that leads nowhere, a named
    // pipe) stays in the list unopened: its frame is then reported as one
    // that cannot be opened, not lost unsaid.
    std::optional<fs::path> readable;
    for (const auto& entry : fs::directory_iterator(p)) {
      const std::string name = entry.path().filename().string();
      if (!is_tiff_name(name)) continue;
      const core::EntryKind kind = core::entry_kind(entry.path());
      if (kind != core::EntryKind::file && kind != core::EntryKind::unopenable) continue;
      files.push_back(p / name);
      if (kind == core::EntryKind::file && (!readable || name < readable->filename().string())) readable = p / name;
    }
    if (!readable) throw core::FileNotFoundError(fmt::format("No .tif/.tiff files found in {}", p.string()));
    reference = *readable;
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    folder = p;
  } else {
    core::check_openable(p);
    throw core::FileNotFoundError(fmt::format("{} not found", p.string()));
  }

  ProbeResult r;
  const std::size_t m = files.size();
  std::vector<std::optional<core::DateTime>> found(m);
  std::size_t n = 0;
  for (std::size_t i = 0; i < m; ++i) {
    found[i] = utils::file_date(files[i]);
    if (found[i]) ++n;
  }

  std::vector<core::DateTime> dates(m);
  if (n == 0) {
    // One placeholder day per frame, in name order: frames that shared one
    // time could not be told apart by the encoder's time axis.
    const auto start = core::DateTime::from_ymd(2025, 1, 1);
    for (std::size_t i = 0; i < m; ++i) {
      dates[i] = core::DateTime::from_utc(start.local + std::chrono::days(static_cast<int>(i)));
    }
    r.notes.push_back(m == 1 ? "No dates parseable from filenames; using placeholder 2025-01-01."
                             : "No dates parseable from filenames; using placeholder dates one day apart "
                               "from 2025-01-01, in file-name order.");
  } else {
    if (n < m) {
      r.notes.push_back(fmt::format(
          "Only {}/{} files had parseable dates; missing ones reuse the previous file's date.", n, m));
    }
    core::DateTime running = **std::find_if(found.begin(), found.end(), [](const auto& d) { return d.has_value(); });
    for (std::size_t i = 0; i < m; ++i) {
      if (found[i]) running = *found[i];
      dates[i] = running;
    }
    std::vector<DatedFile> dated;
    for (std::size_t i = 0; i < m; ++i) dated.push_back({files[i], dates[i]});
    std::sort(dated.begin(), dated.end(), dated_file_order);
    for (std::size_t i = 0; i < m; ++i) {
      files[i] = std::move(dated[i].path);
      dates[i] = dated[i].date;
    }
  }

  // The sizes are those of the grid most files share, the grid the dated
  // folder source holds every frame to.
  if (files.size() > 1) {
    std::vector<DatedFile> frames;
    for (std::size_t i = 0; i < m; ++i) frames.push_back({files[i], dates[i]});
    if (auto shared = shared_grid_file(folder, std::move(frames))) reference = std::move(*shared);
  }
  {
    const detail::RasterFile header(reference.string());
    r.H = header.height();
    r.W = header.width();
    r.n_bands = header.band_count();
    r.dtype = header.dtype_name();
    r.crs = crs_text(header.crs_wkt());
    const auto ext = header.extent();
    r.bounds = std::array<double, 4>{ext.left, ext.bottom, ext.right, ext.top};
    r.has_nodata = header.nodata().has_value();
    detail::check_frame_memory(r.H, r.W, r.n_bands, header.sample_bytes(), reference.string());
  }

  r.file_size_total = core::total_file_size(files);
  r.input_folder = folder;
  r.grid_file = reference;
  r.input_files = std::move(files);
  r.T = static_cast<std::int64_t>(m);
  r.dates = std::move(dates);
  return r;
}

}  // namespace qorv::encoder
