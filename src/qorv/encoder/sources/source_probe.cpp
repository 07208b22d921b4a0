// source_to_probe.
#include "qorv/encoder/sources/source_probe.hpp"

#include <algorithm>
#include <filesystem>

#include "qorv/core/paths.hpp"

namespace qorv::encoder {

ProbeResult source_to_probe(const DataSource& src, const std::filesystem::path& input_path) {
  ProbeResult p;
  p.input_folder = input_path;
  if (const auto* files = src.files(); files != nullptr && !files->empty()) {
    p.input_files = *files;
  } else {
    p.input_files = {input_path};
  }
  p.read_files = src.read_files();
  // What the source reads takes this much on disk: the planner's report
  // shows it, and a size left at 0 would say the input takes nothing.
  p.file_size_total = core::total_file_size(p.input_files);
  p.H = src.H;
  p.W = src.W;
  p.T = src.T;
  p.n_bands = src.C;
  p.dtype = src.dtype;
  if (src.dates && !src.dates->empty()) {
    p.dates = *src.dates;
  } else {
    p.dates.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, src.T)), core::DateTime::from_ymd(2025, 1, 1));
  }
  p.window_start = src.window_start;
  p.window_end = src.window_end;
  p.has_nodata = false;
  p.crs = src.crs;
  p.source_scaled = src.scales.has_value();
  return p;
}

}  // namespace qorv::encoder
