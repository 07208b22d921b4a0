// The collection's text report: where it is stored, its members, common
// grid and time axis, and its limits beside their current use.
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

namespace {

// Writes numbers the way Python prints a tuple: "(0.5, 2.0)" for two values, "(0.5,)" with its
// trailing comma for one, and "()" for none.
template <typename Seq>
std::string sequence_text(const Seq& values) {
  std::string out = "(";
  std::size_t n = 0;
  for (double v : values) {
    if (n++) out += ", ";
    out += core::float_repr(v);
  }
  return out + (n == 1 ? ",)" : ")");
}

}  // namespace

// Builds the report from the collection's present state, one line per entry, so open files and
// cache use can differ between calls. Absent bounds, CRS or resolution print as "None", and a
// collection without a path as "<unsaved>".
std::string QORVCollection::info() const {
  std::vector<std::string> lines;
  lines.push_back("QORVCollection: " + (_path ? _path->string() : std::string("<unsaved>")));
  lines.push_back(fmt::format("  members:       {}", _members.size()));
  const auto b = bounds();
  lines.push_back("  bounds:        " + (b ? sequence_text(*b) : std::string("None")));
  lines.push_back("  crs:           " + _crs.value_or("None"));
  lines.push_back("  resolution:    " + (_resolution ? sequence_text(*_resolution) : std::string("None")));
  lines.push_back("  bands:         " + fmt::format("{}", fmt::join(band_names(), ", ")));
  lines.push_back(fmt::format("  timestamps:    {}", _timestamps.size()));
  lines.push_back("  memory limit:  " + _format_bytes(memory_limit));
  const auto cache = cache_info();
  const auto* resident = cache.is_object() ? core::find(cache, "resident_bytes") : nullptr;
  // A cache report that is not an object and one without this key end the same way, with a
  // KeyError, so no report is returned with a made-up figure.
  if (!resident) throw core::KeyError("resident_bytes");
  lines.push_back("  model cache:   " + _format_bytes(core::to_int(*resident)) + "/" + _format_bytes(cache_limit));
  lines.push_back(fmt::format("  open files:    {}/{}", _datasets.size(), max_open));
  lines.push_back(fmt::format("  workers:       {}", workers));
  // Lines are joined by newlines with none after the last.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace qorv::dataset
