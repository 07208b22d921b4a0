// Cross-checks of "meta.json", "manifest.json" and the archive directory.
#include "qorv/format/document_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::format {

namespace {

using Wide = __int128;  // four axes of 31 bits and their sums fit

// `label` names the file (or the chunk); a chunk handed over by no name
// leaves it out.
[[noreturn]] void refuse(std::string_view label, const std::string& what) {
  if (label.empty()) throw core::ValueError(what);
  throw core::ValueError(fmt::format("{}: {}", label, what));
}

void check_shape(const Meta& meta, std::string_view label) {
  if (meta.shape.size() != meta.axes.size()) {
    refuse(label, fmt::format("meta.json shape has {} sizes for {} axes", meta.shape.size(), meta.axes.size()));
  }
  for (std::size_t i = 0; i < meta.shape.size(); ++i) {
    if (meta.shape[i] < 1 || meta.shape[i] > MAX_AXIS_SIZE) {
      refuse(label, fmt::format("meta.json shape {} of axis {} is outside 1..{}", meta.shape[i],
                                core::repr_prefix(meta.axes[i]), MAX_AXIS_SIZE));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (meta.axes[j] == meta.axes[i]) refuse(label, "meta.json axes name " + core::repr_prefix(meta.axes[i]) + " twice");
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
// anything else, which is then not ordered. The long double holds every
// microsecond count of the years 1 to 9999 exactly, so instants one
// microsecond apart stay apart. An instant and a number lie on no common
// line (a number is no date to any reader), so only keys of one kind are
// compared.
struct TimeKey {
  bool instant = false;
  long double at = 0;
};

std::optional<TimeKey> time_key(const Json& v) {
  if (v.is_number()) return TimeKey{false, v.get<double>()};
  if (!v.is_string()) return std::nullopt;
  const auto t = core::parse_stored_date(v.get<std::string>());
  if (!t) return std::nullopt;
  return TimeKey{true, static_cast<long double>(t->utc().time_since_epoch().count())};
}

// Whether `a` lies after `b` on their common line.
bool time_after(const std::optional<TimeKey>& a, const std::optional<TimeKey>& b) {
  return a && b && a->instant == b->instant && a->at > b->at;
}

// A stored date names the instant it was written at, to the microsecond,
// by the rule every date a user gives is held to (a time given with
// `--time` names a frame by it): a text with a digit past the microsecond,
// which each reader would cut or show in its own way, is refused by every
// reader alike. What reads as no date at all is left to the readers that
// place frames by it.
void check_stored_date(const Json& v, std::string_view field, std::string_view label) {
  if (!v.is_string()) return;
  const std::string& text = v.get_ref<const std::string&>();
  const auto t = core::parse_stored_date(text);
  if (!t) return;
  if (auto problem = core::date_text_problem(text, *t)) {
    refuse(label, fmt::format("meta.json time.{} {}{}", field, core::dumps_prefix(v), *problem));
  }
}

void check_time(const Meta& meta, std::string_view label) {
  if (!meta.time) return;
  const TimeInfo& time = *meta.time;
  if (time.global_start) check_stored_date(*time.global_start, "global_start", label);
  if (time.global_end) check_stored_date(*time.global_end, "global_end", label);
  if (time.values) {
    for (std::size_t i = 0; i < time.values->size(); ++i) {
      check_stored_date((*time.values)[i], fmt::format("values[{}]", i), label);
    }
  }
  if (time.values) {
    const auto& values = *time.values;
    const auto frames = meta.n_frames();
    // Fewer values than frames leave the last frames without a date, which
    // readers handle; more would date frames that do not exist.
    if (static_cast<std::int64_t>(values.size()) > frames) {
      refuse(label, fmt::format("meta.json time.values has {} values for {} frames", values.size(), frames));
    }
    // Frames may share a time (two granules of one acquisition); a time
    // that runs backwards or is not finite would misplace every frame after it.
    std::optional<TimeKey> previous;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto key = time_key(values[i]);
      if (!key) {
        previous.reset();
        continue;
      }
      if (!std::isfinite(key->at)) {
        refuse(label,
               fmt::format("meta.json time.values[{}] {} is not a finite time", i, core::dumps_prefix(values[i])));
      }
      if (time_after(previous, key)) {
        refuse(label, fmt::format("meta.json time.values[{}] {} comes before the value before it", i,
                                  core::dumps_prefix(values[i])));
      }
      previous = key;
    }
  }
  if (time.global_start && time.global_end) {
    if (time_after(time_key(*time.global_start), time_key(*time.global_end))) {
      refuse(label, fmt::format("meta.json time.global_start {} is after time.global_end {}",
                                core::dumps_prefix(*time.global_start), core::dumps_prefix(*time.global_end)));
    }
  }
}

bool is_chunk_file(std::string_view name) {
  return name.size() > CHUNK_DIR.size() + 1 && name.starts_with(CHUNK_DIR) && name[CHUNK_DIR.size()] == '/' &&
         name.ends_with(CHUNK_SUFFIX);
}

// One entry per chunk blob, one blob per entry: a reader keys its cached
// chunks by id, and an archive blob the manifest does not list is data no
// reader would ever show.
void check_entries(const Manifest& manifest, const std::vector<std::string>& entry_names, std::string_view label) {
  std::unordered_set<std::string_view> names;
  for (const auto& name : entry_names) {
    if (!names.insert(name).second) refuse(label, "archive holds two entries named " + core::repr_prefix(name));
  }
  std::unordered_set<std::string_view> files;
  std::map<std::vector<std::int64_t>, std::size_t> ids;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const ChunkEntry& c = manifest.chunks[i];
    const auto [at, fresh] = ids.emplace(c.id, i);
    if (!fresh) {
      refuse(label, fmt::format("manifest.json chunks[{}].id {} is the id of chunks[{}] too", i, core::repr(c.id),
                                at->second));
    }
    if (!files.insert(c.file).second) {
      refuse(label, fmt::format("manifest.json chunks[{}].file {} is named by an earlier entry too", i,
                                core::repr_prefix(c.file)));
    }
    if (names.count(c.file) == 0) {
      refuse(label, fmt::format("manifest.json chunks[{}].file {} is not in the archive", i, core::repr_prefix(c.file)));
    }
  }
  std::size_t blobs = 0;
  std::string_view unlisted;
  for (const auto& name : entry_names) {
    if (!is_chunk_file(name)) continue;
    ++blobs;
    if (unlisted.empty() && files.count(name) == 0) unlisted = name;
  }
  if (!unlisted.empty()) {
    refuse(label, fmt::format("manifest.json lists {} chunks but the archive holds {} chunk files ({} is not "
                              "listed)",
                              manifest.chunks.size(), blobs, core::repr_prefix(unlisted)));
  }
}

// The axis each index of a chunk's id stands for: the axes its entry name
// spells (whose indices must be the id), else those of the grid summary
// when it has one per index; none when neither says.
std::vector<std::string> id_axes(const Manifest& manifest, std::size_t i, std::string_view label) {
  const ChunkEntry& c = manifest.chunks[i];
  std::optional<DecodedChunkName> name;
  try {
    name = decode_chunk_filename(c.file);
  } catch (const core::ValueError&) {
    // A name of another form spells no id; the grid summary may.
  }
  if (name) {
    if (name->indices != c.id) {
      refuse(label, fmt::format("manifest.json chunks[{}].id {} is not the id its file {} spells ({})", i,
                                core::repr(c.id), core::repr_prefix(c.file), core::repr(name->indices)));
    }
    return name->axes;
  }
  std::vector<std::string> axes;
  if (manifest.chunk_grid.size() == c.id.size()) {
    for (const auto& [axis, grid] : manifest.chunk_grid) axes.push_back(axis);
  }
  return axes;
}

std::string range_text(const IndexRange& r) { return fmt::format("[{}, {})", r.lo, r.hi); }

// Chunk ids place chunks on a grid: along each axis, a chunk of a higher
// index starts and ends further along than every chunk of a lower one.
// Chunks of one index may differ (overlapping halos are allowed), but a
// chunk given the bounds of a lower index (another chunk's bounds) would be
// decoded into the wrong cells while its own cells went missing.
void check_grid_positions(const Manifest& manifest, std::string_view label) {
  struct Extent {
    std::size_t max_lo, max_hi, min_lo, min_hi;  // the chunks holding them
  };
  std::map<std::string, std::map<std::int64_t, Extent>> along;  // axis -> id index -> extent
  const auto range = [&](std::size_t chunk, const std::string& axis) { return *manifest.chunks[chunk].bounds.find(axis); };
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const ChunkEntry& c = manifest.chunks[i];
    const std::vector<std::string> axes = id_axes(manifest, i, label);
    for (std::size_t k = 0; k < axes.size(); ++k) {
      const IndexRange* r = c.bounds.find(axes[k]);
      if (r == nullptr) continue;
      const auto [at, fresh] = along[axes[k]].emplace(c.id[k], Extent{i, i, i, i});
      if (fresh) continue;
      Extent& e = at->second;
      if (r->lo > range(e.max_lo, axes[k]).lo) e.max_lo = i;
      if (r->hi > range(e.max_hi, axes[k]).hi) e.max_hi = i;
      if (r->lo < range(e.min_lo, axes[k]).lo) e.min_lo = i;
      if (r->hi < range(e.min_hi, axes[k]).hi) e.min_hi = i;
    }
  }
  for (const auto& [axis, by_index] : along) {
    const std::pair<const std::int64_t, Extent>* previous = nullptr;
    for (const auto& item : by_index) {
      if (previous != nullptr) {
        const Extent &before = previous->second, &after = item.second;
        std::optional<std::pair<std::size_t, std::size_t>> clash;  // (later chunk, earlier chunk)
        if (range(after.min_lo, axis).lo <= range(before.max_lo, axis).lo) clash = {after.min_lo, before.max_lo};
        else if (range(after.min_hi, axis).hi <= range(before.max_hi, axis).hi) clash = {after.min_hi, before.max_hi};
        if (clash) {
          const auto [later, earlier] = *clash;
          refuse(label, fmt::format("manifest.json chunks[{}] ({}) bounds {} {} at index {} do not lie after the "
                                    "{} of chunks[{}] ({}) at index {}",
                                    later, manifest.chunks[later].file, core::repr_prefix(axis),
                                    range_text(range(later, axis)), item.first, range_text(range(earlier, axis)),
                                    earlier, manifest.chunks[earlier].file, previous->first));
        }
      }
      previous = &item;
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
        refuse(label, fmt::format("manifest.json bounds axis {} is not in meta.json axes", core::repr_prefix(name)));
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
                                  i, core::repr_prefix(name), range.lo, range.hi, size));
      }
      b.lo.push_back(range.lo);
      b.hi.push_back(range.hi);
    }
  }
  return b;
}

// Whether two chunks bound a common cell: a sweep along the axis with the
// most distinct starts, so a regular grid compares each chunk with its own
// row only. Overlapping chunks are allowed (a reader takes every chunk
// covering a cell), but their volumes no longer add up to their union.
bool any_overlap(std::size_t n, const Boxes& b) {
  const std::size_t k = b.axis.size();
  if (n < 2) return false;
  if (k == 0) return true;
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
      if (meet) return true;
    }
  }
  return false;
}

// The number of cells that overlapping chunks cover together, on the grid
// of all their distinct bounds; nullopt when that grid, or the marking of
// it, is too large to be worth the check.
std::optional<Wide> union_volume(std::size_t n, const Boxes& b) {
  constexpr std::size_t kMaxCells = std::size_t{1} << 22, kMaxWork = std::size_t{1} << 24;
  const std::size_t k = b.axis.size();
  std::vector<std::vector<std::int64_t>> cuts(k);
  std::size_t cells = 1;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t i = 0; i < n; ++i) cuts[a].push_back(b.lo[i * k + a]), cuts[a].push_back(b.hi[i * k + a]);
    std::sort(cuts[a].begin(), cuts[a].end());
    cuts[a].erase(std::unique(cuts[a].begin(), cuts[a].end()), cuts[a].end());
    cells *= cuts[a].size() - 1;
    if (cells > kMaxCells) return std::nullopt;
  }
  const auto index = [&](std::size_t a, std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(cuts[a].begin(), cuts[a].end(), v) - cuts[a].begin());
  };
  std::vector<std::uint8_t> covered(cells, 0);
  std::size_t work = 0;
  std::vector<std::size_t> lo(k), hi(k), at(k);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t box = 1;
    for (std::size_t a = 0; a < k; ++a) {
      lo[a] = at[a] = index(a, b.lo[i * k + a]);
      hi[a] = index(a, b.hi[i * k + a]);
      box *= hi[a] - lo[a];
    }
    if ((work += box) > kMaxWork) return std::nullopt;
    for (std::size_t c = 0; c < box; ++c) {
      std::size_t flat = 0;
      for (std::size_t a = 0; a < k; ++a) flat = flat * (cuts[a].size() - 1) + at[a];
      covered[flat] = 1;
      for (std::size_t a = k; a-- > 0;) {
        if (++at[a] < hi[a]) break;
        at[a] = lo[a];
      }
    }
  }
  Wide total = 0;
  std::vector<std::size_t> pos(k, 0);
  for (std::size_t flat = 0; flat < cells; ++flat) {
    if (covered[flat]) {
      Wide v = 1;
      for (std::size_t a = 0; a < k; ++a) v *= cuts[a][pos[a] + 1] - cuts[a][pos[a]];
      total += v;
    }
    for (std::size_t a = k; a-- > 0;) {
      if (++pos[a] < cuts[a].size() - 1) break;
      pos[a] = 0;
    }
  }
  return total;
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

// Chunks inside the shape cover it whole exactly when the cells they cover
// together are all of it; a manifest that lists missing cells, or whose
// chunks are whole cells of its grid (some tiles encoded), may cover less.
void check_coverage(const Meta& meta, const Manifest& manifest, const Boxes& b, std::string_view label) {
  if (!manifest.missing.empty() || manifest.chunks.empty()) return;
  const std::size_t k = b.axis.size(), n = manifest.chunks.size();
  Wide total = 1;
  for (std::size_t a = 0; a < k; ++a) total *= meta.shape[b.axis[a]];
  std::optional<Wide> covered = 0;
  if (any_overlap(n, b)) {
    covered = union_volume(n, b);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      Wide v = 1;
      for (std::size_t a = 0; a < k; ++a) v *= b.hi[i * k + a] - b.lo[i * k + a];
      *covered += v;
    }
  }
  if (covered && *covered != total && !chunks_are_grid_cells(meta, manifest, b)) {
    std::string dims;
    for (std::size_t a = 0; a < k; ++a) {
      dims += fmt::format("{}{}={}", a ? ", " : "", meta.axes[b.axis[a]], meta.shape[b.axis[a]]);
    }
    refuse(label, "manifest.json chunks do not cover meta.json shape (" + dims +
                      ") and manifest.json lists no missing cells");
  }
}

}  // namespace

bool within_single_precision(double lo, double hi) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!(std::fabs(lo) <= kMax && std::fabs(hi) <= kMax)) return false;
  // The ends and the span in the width the normaliser and the readers take
  // them.
  const double lo32 = static_cast<float>(lo), hi32 = static_cast<float>(hi);
  const float span32 = static_cast<float>(hi32) - static_cast<float>(lo32);
  if (!std::isfinite(span32)) return false;
  const double span = std::fabs(static_cast<double>(span32));
  // Every output decodes to lo itself.
  if (span == 0.0) return true;
  // A field output u within the reach gives |u * span| <= (1 + reach) *
  // span and |u * span + lo| <= max(|lo|, |hi|) + reach * span; a correction
  // (target minus field) and the corrected value stay within the same
  // bounds. Each is held below the largest float by a few float32 steps, the
  // roundings of the product and the sum, so none reaches infinity.
  const double limit = kMax * (1.0 - std::ldexp(1.0, -21));
  const double product = (1.0 + kFieldReach) * span;
  const double decoded = std::max(std::fabs(lo32), std::fabs(hi32)) + kFieldReach * span;
  return product <= limit && decoded <= limit;
}

std::string too_wide_for_single_precision(std::string_view range) {
  return fmt::format("{} is too wide to decode in single precision (+-3.4e38)", range);
}

void check_train_data_range(const Json& rows, std::int64_t n_bands, std::string_view label) {
  if (!rows.is_array()) refuse(label, "chunk metadata train_data_range is not a list: " + core::dumps_prefix(rows));
  // An empty list is what a writer stores for an empty value range; it
  // decodes with [0.0, 1.0].
  if (rows.empty()) return;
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
                                core::dumps_prefix(row)));
    }
    const double lo = row[0].get<double>(), hi = row[1].get<double>();
    if (lo > hi) {
      refuse(label, fmt::format("chunk metadata train_data_range[{}] runs backwards: {}", i, core::dumps(row)));
    }
    if (!within_single_precision(lo, hi)) {
      refuse(label, too_wide_for_single_precision(
                        fmt::format("chunk metadata train_data_range[{}] {}", i, core::dumps(row))));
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
  check_grid_positions(manifest, label);
  check_coverage(meta, manifest, boxes, label);
}

}  // namespace qorv::format
