// What an input probe found about one input before anything is encoded: its
// files in frame order with their dates, raster size, band count, element
// type, georeference, size on disk and remarks. The planner sizes every
// setting from this record alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"

namespace qorv::encoder {

// Metadata of an input dataset (single TIF or folder of TIFs).
struct ProbeResult {
  std::filesystem::path input_folder;
  std::vector<std::filesystem::path> input_files;
  // Every other file the input's reader reads (year files, granule assets,
  // an array folder's "metadata.json"): no output of the run may be one.
  std::vector<std::filesystem::path> read_files;
  // The file whose grid the sizes, bands and CRS are read from: of a folder,
  // the first file of the grid most files share.
  std::filesystem::path grid_file;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t T = 0;
  std::int64_t n_bands = 0;
  std::string dtype;
  std::vector<core::DateTime> dates;
  // The date window the input's reader chose the frames by
  // (DataSource::window_start and window_end); the plan's window keeps an
  // end given here, so the run it plans takes the same frames.
  std::optional<core::DateTime> window_start, window_end;
  bool has_nodata = false;
  std::optional<std::string> crs;
  // (left, bottom, right, top) in CRS units.
  std::optional<std::array<double, 4>> bounds;
  std::int64_t file_size_total = 0;
  // The input's reader has applied the input's own scales (HLS tiles, year
  // files): its values are physical units, so the plan scales nothing.
  bool source_scaled = false;
  std::vector<std::string> notes;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace qorv::encoder
