// A container's metadata and manifest in a few lines.
#include "container_summary.hpp"

#include <vector>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"
#include "qorv/format/container.hpp"

namespace qorv::apps {

// Opens the container once and gathers the summary as a list of lines, joined at the end with a
// closing newline. The time, crs and sidecars lines appear only when there is something to show;
// the others are written every time. Nothing is printed here, and an exception on the way leaves
// the caller without partial text.
std::string container_summary(const std::filesystem::path& path) {
  const format::Container c = format::Container::open(path);
  const format::Meta& m = c.meta;
  const format::Manifest& man = c.manifest;
  std::vector<std::string> lines;
  lines.push_back(path.string());
  lines.push_back(fmt::format("  format:    {} {}", m.format, m.version));
  lines.push_back(fmt::format("  shape:     ({})  axes ({})  dtype {}", fmt::join(m.shape, ", "), fmt::join(m.axes, ", "),
                              m.dtype));
  std::vector<std::string> bands;
  for (const auto& b : m.bands) bands.push_back(b.name);
  lines.push_back(fmt::format("  bands:     {}", fmt::join(bands, ", ")));
  // The order of the tests matters: the values may be absent, and front and back need at least one
  // element.
  if (m.time && m.time->values && !m.time->values->empty()) {
    const auto& v = *m.time->values;
    lines.push_back(fmt::format("  time:      {} frames, {} -> {}", v.size(), core::to_text(v.front()),
                                core::to_text(v.back())));
  }
  if (m.crs && !m.crs->is_null()) lines.push_back("  crs:       " + core::to_text(*m.crs));
  std::vector<std::string> grid;
  for (const char* axis : {"time", "y", "x"}) {
    // An axis the chunk grid lacks is skipped, so y of 4 and x of 5 alone read "y=4 x=5".
    if (const auto* a = man.chunk_grid.find(axis)) grid.push_back(fmt::format("{}={}", axis, a->n));
  }
  lines.push_back(fmt::format("  chunks:    {} (grid {}), overlap {}, t_overlap {}", man.chunks.size(),
                              grid.empty() ? "-" : fmt::format("{}", fmt::join(grid, " ")), man.overlap, man.t_overlap));
  // MB means 1024 * 1024 bytes here: 5242880 bytes count as 5.
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
  lines.push_back(fmt::format("  size:      {} MB on disk, {} MB of chunks", core::fixed(file_mb, 2),
                              core::fixed(static_cast<double>(man.total_size_bytes()) / 1048576.0, 2)));
  std::vector<std::string> sidecars;
  for (const char* s : {"metrics.json", "overview.tif"}) {
    if (c.has_sidecar(s)) sidecars.push_back(s);
  }
  if (!sidecars.empty()) lines.push_back(fmt::format("  sidecars:  {}", fmt::join(sidecars, ", ")));
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

}  // namespace qorv::apps
