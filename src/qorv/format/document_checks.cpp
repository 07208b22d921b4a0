// Cross-checks of "meta.json", "manifest.json" and the archive directory.
#include "qorv/format/document_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::format {

namespace {

using Wide = __int128;  // four axes of 31 bits and their sums fit

[[noreturn]] void refuse(std::string_view label, const std::string& what) {
  throw core::ValueError(fmt::format("{}: {}", label, what));
}

void check_shape(const Meta& meta, std::string_view label) {
  if (meta.shape.size() != meta.axes.size()) {
    refuse(label, fmt::format("meta.json shape has {} sizes for {} axes", meta.shape.size(), meta.axes.size()));
  }
  for (std::size_t i = 0; i < meta.shape.size(); ++i) {
    if (meta.shape[i] < 1 || meta.shape[i] > MAX_AXIS_SIZE) {
      refuse(label, fmt::format("meta.json shape {} of axis {} is outside 1..{}", meta.shape[i],
                                core::repr_str(meta.axes[i]), MAX_AXIS_SIZE));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (meta.axes[j] == meta.axes[i]) refuse(label, "meta.json axes name " + core::repr_str(meta.axes[i]) + " twice");
    }
  }
  const auto band = std::find(meta.axes.begin(), meta.axes.end(), "band");
  if (band != meta.axes.end() && !meta.bands.empty()) {
    const std::int64_t n = meta.shape[static_cast<std::size_t>(band - meta.axes.begin())];
    if (static_cast<std::int64_t>(meta.bands.size()) != n) {
      refuse(label, fmt::format("meta.json bands lists {} bands for shape {}", meta.bands.size(), n));
    }
  }
}

// Every pixel position maps to a world position and back.
void check_transform(const Meta& meta, std::string_view label) {
  if (!meta.transform) return;
  const auto t = meta.transform->to_list();
  static constexpr const char* kNames[] = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isfinite(t[i])) refuse(label, fmt::format("meta.json transform.{} is not finite: {}", kNames[i], t[i]));
  }
  const double det = t[0] * t[4] - t[1] * t[3];
  if (!(std::fabs(det) > 0) || !std::isfinite(det)) refuse(label, "meta.json transform has no pixel area (a*e - b*d is 0)");
}

// A time value as a point on one line: an instant, or a number; nullopt for
// anything else, which is then not ordered.
std::optional<double> time_key(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto t = core::parse_isoformat(v.get<std::string>());
  if (!t) return std::nullopt;
  return static_cast<double>(t->utc().time_since_epoch().count());
}

void check_time(const Meta& meta, std::string_view label) {
  if (!meta.time) return;
  const TimeInfo& time = *meta.time;
  if (time.values) {
    const auto& values = *time.values;
    const auto frames = meta.n_frames();
    if (static_cast<std::int64_t>(values.size()) != frames) {
      refuse(label, fmt::format("meta.json time.values has {} values for {} frames", values.size(), frames));
    }
    // Frames may share a time (two granules of one acquisition); a time
    // that runs backwards or is not finite would misplace every frame after it.
    std::optional<double> previous;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto key = time_key(values[i]);
      if (!key) {
        previous.reset();
        continue;
      }
      if (!std::isfinite(*key)) {
        refuse(label, fmt::format("meta.json time.values[{}] {} is not a finite time", i, core::dumps(values[i])));
      }
      if (previous && *key < *previous) {
        refuse(label, fmt::format("meta.json time.values[{}] {} comes before the value before it", i,
                                  core::dumps(values[i])));
      }
      previous = key;
    }
  }
  if (time.global_start && time.global_end) {
    const auto start = time_key(*time.global_start);
    const auto end = time_key(*time.global_end);
    if (start && end && *start > *end) {
      refuse(label, fmt::format("meta.json time.global_start {} is after time.global_end {}",
                                core::dumps(*time.global_start), core::dumps(*time.global_end)));
    }
  }
}

void check_entries(const Manifest& manifest, const std::vector<std::string>& entry_names, std::string_view label) {
  std::unordered_set<std::string_view> names;
  for (const auto& name : entry_names) {
    if (!names.insert(name).second) refuse(label, "archive holds two entries named " + core::repr_str(name));
  }
  std::unordered_set<std::string_view> files;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const std::string& file = manifest.chunks[i].file;
    if (!files.insert(file).second) {
      refuse(label, fmt::format("manifest.json chunks[{}].file {} is named by an earlier entry too", i,
                                core::repr_str(file)));
    }
    if (names.count(file) == 0) {
      refuse(label, fmt::format("manifest.json chunks[{}].file {} is not in the archive", i, core::repr_str(file)));
    }
  }
}

// Every chunk as a box over the axes any chunk bounds; an axis a chunk does
// not bound is covered whole.
struct Boxes {
  std::vector<std::size_t> axis;     // position in meta.axes per bounded axis
  std::vector<std::int64_t> lo, hi;  // chunk-major, axis.size() per chunk
};

Boxes chunk_boxes(const Meta& meta, const Manifest& manifest, std::string_view label) {
  Boxes b;
  for (const ChunkEntry& c : manifest.chunks) {
    for (const auto& [name, range] : c.bounds) {
      const auto at = std::find(meta.axes.begin(), meta.axes.end(), name);
      if (at == meta.axes.end()) {
        refuse(label, fmt::format("manifest.json bounds axis {} is not in meta.json axes", core::repr_str(name)));
      }
      const auto pos = static_cast<std::size_t>(at - meta.axes.begin());
      if (std::find(b.axis.begin(), b.axis.end(), pos) == b.axis.end()) b.axis.push_back(pos);
    }
  }
  const std::size_t k = b.axis.size();
  b.lo.reserve(k * manifest.chunks.size());
  b.hi.reserve(k * manifest.chunks.size());
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    for (std::size_t a = 0; a < k; ++a) {
      const std::string& name = meta.axes[b.axis[a]];
      const std::int64_t size = meta.shape[b.axis[a]];
      const IndexRange* r = manifest.chunks[i].bounds.find(name);
      const IndexRange range = r ? *r : IndexRange{0, size};
      if (range.lo < 0 || range.hi > size || range.lo >= range.hi) {
        refuse(label, fmt::format("manifest.json chunks[{}].bounds {} [{}, {}) is empty or outside meta.json shape "
                                  "{}",
                                  i, core::repr_str(name), range.lo, range.hi, size));
      }
      b.lo.push_back(range.lo);
      b.hi.push_back(range.hi);
    }
  }
  return b;
}

// No cell in two chunks: a sweep along the axis with the most distinct
// starts, so a regular grid compares each chunk with its own row only.
void check_disjoint(const Manifest& manifest, const Boxes& b, std::string_view label) {
  const std::size_t k = b.axis.size();
  const std::size_t n = manifest.chunks.size();
  if (k == 0 || n < 2) {
    if (k == 0 && n > 1) refuse(label, "manifest.json chunks[1] covers the cells of chunks[0]");
    return;
  }
  std::size_t sweep = 0, most = 0;
  for (std::size_t a = 0; a < k; ++a) {
    std::vector<std::int64_t> starts;
    for (std::size_t i = 0; i < n; ++i) starts.push_back(b.lo[i * k + a]);
    std::sort(starts.begin(), starts.end());
    const auto distinct = static_cast<std::size_t>(std::unique(starts.begin(), starts.end()) - starts.begin());
    if (distinct > most) most = distinct, sweep = a;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return b.lo[x * k + sweep] < b.lo[y * k + sweep]; });
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = order[p];
    for (std::size_t q = p + 1; q < n && b.lo[order[q] * k + sweep] < b.hi[i * k + sweep]; ++q) {
      const std::size_t j = order[q];
      bool meet = true;
      for (std::size_t a = 0; meet && a < k; ++a) meet = b.lo[i * k + a] < b.hi[j * k + a] && b.lo[j * k + a] < b.hi[i * k + a];
      if (meet) {
        refuse(label, fmt::format("manifest.json chunks[{}] and chunks[{}] bound the same cells", std::min(i, j),
                                  std::max(i, j)));
      }
    }
  }
}

// Whether every chunk is exactly one cell of the manifest's grid summary on
// every axis it bounds: tiles of the summary's size from 0, the last one
// running to the end of the shape. A container encoded for some tiles only
// holds such chunks and nothing else; a shape that grew or shrank under them
// leaves its last tiles too short or too long.
bool chunks_are_grid_cells(const Meta& meta, const Manifest& manifest, const Boxes& b) {
  const std::size_t k = b.axis.size();
  for (std::size_t a = 0; a < k; ++a) {
    const std::string& name = meta.axes[b.axis[a]];
    const AxisChunking* grid = manifest.chunk_grid.find(name);
    if (!grid || !grid->size || *grid->size < 1 || grid->n < 1) return false;
    const std::int64_t step = *grid->size, shape = meta.shape[b.axis[a]];
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
      const std::int64_t lo = b.lo[i * k + a], hi = b.hi[i * k + a];
      if (lo % step != 0 || lo / step >= grid->n) return false;
      const bool last = lo / step == grid->n - 1;
      if (hi != (last ? shape : lo + step)) return false;
    }
  }
  return true;
}

// Disjoint boxes inside the shape cover it whole exactly when their volumes
// add up to it; a manifest that lists missing cells, or whose chunks are
// whole cells of its grid (some tiles encoded), may cover less.
void check_coverage(const Meta& meta, const Manifest& manifest, const Boxes& b, std::string_view label) {
  const std::size_t k = b.axis.size();
  Wide total = 1;
  for (std::size_t a = 0; a < k; ++a) total *= meta.shape[b.axis[a]];
  Wide covered = 0;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    Wide v = 1;
    for (std::size_t a = 0; a < k; ++a) v *= b.hi[i * k + a] - b.lo[i * k + a];
    covered += v;
  }
  if (manifest.missing.empty() && !manifest.chunks.empty() && covered != total &&
      !chunks_are_grid_cells(meta, manifest, b)) {
    std::string dims;
    for (std::size_t a = 0; a < k; ++a) {
      dims += fmt::format("{}{}={}", a ? ", " : "", meta.axes[b.axis[a]], meta.shape[b.axis[a]]);
    }
    refuse(label, "manifest.json chunks do not cover meta.json shape (" + dims +
                      ") and manifest.json lists no missing cells");
  }
}

}  // namespace

void check_train_data_range(const Json& rows, std::int64_t n_bands, std::string_view label) {
  if (!rows.is_array() || rows.empty()) {
    refuse(label, "chunk metadata train_data_range is empty: the chunk's values have no range to be scaled by");
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  if (n != 1 && n != n_bands) {
    refuse(label, fmt::format("chunk metadata train_data_range has {} rows for {} bands", n, n_bands));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const bool pair = row.is_array() && row.size() == 2 && row[0].is_number() && row[1].is_number() &&
                      std::isfinite(row[0].get<double>()) && std::isfinite(row[1].get<double>());
    if (!pair) {
      refuse(label, fmt::format("chunk metadata train_data_range[{}] is not two finite numbers: {}", i,
                                core::dumps(row)));
    }
    const double lo = row[0].get<double>(), hi = row[1].get<double>();
    if (lo > hi) {
      refuse(label, fmt::format("chunk metadata train_data_range[{}] runs backwards: {}", i, core::dumps(row)));
    }
    // Values are scaled in single precision: a range wider than a float
    // holds decodes to infinities.
    if (!(hi - lo <= std::numeric_limits<float>::max()) || std::fabs(lo) > std::numeric_limits<float>::max() ||
        std::fabs(hi) > std::numeric_limits<float>::max()) {
      refuse(label, fmt::format("chunk metadata train_data_range[{}] is beyond single precision: {}", i,
                                core::dumps(row)));
    }
  }
}

void check_documents(const Meta& meta, const Manifest& manifest, const std::vector<std::string>& entry_names,
                     std::string_view label) {
  check_shape(meta, label);
  check_transform(meta, label);
  check_time(meta, label);
  check_entries(manifest, entry_names, label);
  const Boxes boxes = chunk_boxes(meta, manifest, label);
  check_disjoint(manifest, boxes, label);
  check_coverage(meta, manifest, boxes, label);
}

}  // namespace qorv::format
