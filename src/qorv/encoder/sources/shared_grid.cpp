// The grid most files of a folder share, and why a file is off it.
#include "qorv/encoder/sources/shared_grid.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Every folder path takes such a name as a frame: the loader's pattern is
// case-sensitive and skips hidden names, the probe takes any TIFF suffix.
bool voter_name(const std::string& name) {
  return name.size() > 4 && name.ends_with(".tif") && name.front() != '.';
}

// The position in `files` of the first file of the grid most of them share.
std::optional<std::size_t> most_shared(const std::vector<DatedFile>& files) {
  std::vector<std::optional<format::RasterGrid>> grids;
  for (const DatedFile& file : files) {
    std::optional<format::RasterGrid>& grid = grids.emplace_back();
    // Never opened: a named pipe would hold the vote until a writer came.
    if (core::entry_kind(file.path) != core::EntryKind::file) continue;
    try {
      grid = raster_grid(read_meta(file.path));
    } catch (const core::Error&) {
      continue;  // a missing frame, said when it is read
    }
  }
  return most_shared_grid(grids);
}

}  // namespace

std::optional<std::size_t> most_shared_grid(const std::vector<std::optional<format::RasterGrid>>& grids) {
  struct Shared {
    const format::RasterGrid* grid = nullptr;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<Shared> shared;
  for (std::size_t i = 0; i < grids.size(); ++i) {
    if (!grids[i]) continue;
    const auto same = std::find_if(shared.begin(), shared.end(), [&](const Shared& g) {
      return format::grid_differences(*grids[i], *g.grid).empty();
    });
    if (same != shared.end()) {
      ++same->count;
    } else {
      shared.push_back({&*grids[i], i, 1});
    }
  }
  if (shared.empty()) return std::nullopt;
  // max_element keeps the first of equal counts: the grid met first.
  const auto most = std::max_element(shared.begin(), shared.end(),
                                     [](const Shared& a, const Shared& b) { return a.count < b.count; });
  return most->first;
}

format::RasterGrid raster_grid(const RasterSummary& s) {
  return {.height = s.H,
          .width = s.W,
          .bands = s.bands,
          .crs = s.crs,
          .transform = std::vector<double>(s.transform.begin(), s.transform.end())};
}

bool dated_file_order(const DatedFile& a, const DatedFile& b) {
  const std::string an = a.path.filename().string(), bn = b.path.filename().string();
  return std::forward_as_tuple(a.date, ascii_lower(an), an, a.path) <
         std::forward_as_tuple(b.date, ascii_lower(bn), bn, b.path);
}

std::vector<DatedFile> grid_voters(const fs::path& folder) {
  std::vector<DatedFile> voters;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!voter_name(name) || !core::is_file_entry(it->path())) continue;
    std::optional<core::DateTime> date;
    try {
      date = utils::extract_date_from_filename(name);
    } catch (const core::ValueError&) {
      continue;  // no path takes it as a frame: both refuse its date
    }
    if (date) voters.push_back({it->path(), *date});
  }
  std::sort(voters.begin(), voters.end(), dated_file_order);
  return voters;
}

std::optional<fs::path> shared_grid_file(const fs::path& folder, std::vector<DatedFile> frames) {
  std::vector<DatedFile> voters = grid_voters(folder);
  if (voters.empty()) {
    voters = std::move(frames);
    std::sort(voters.begin(), voters.end(), dated_file_order);
  }
  const std::optional<std::size_t> first = most_shared(voters);
  if (!first) return std::nullopt;
  return voters[*first].path;
}

std::optional<std::string> off_grid_reason(const format::RasterGrid& file_grid, const format::RasterGrid& grid) {
  const std::vector<std::string> differing = format::grid_differences(file_grid, grid);
  if (differing.empty()) return std::nullopt;
  return fmt::format("differs from the grid most files share: {}", fmt::join(differing, ", "));
}

}  // namespace qorv::encoder
