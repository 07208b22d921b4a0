// The manifest document and its chunk records: dictionary and JSON forms and
// the point and range lookups the dataset layer routes requests with.
#include "qorv/format/manifest.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/format/document_text.hpp"
#include "qorv/format/record_json.hpp"

namespace qorv::format {

using detail::int_array;
using detail::int_list;
using detail::list_member;
using detail::optional_member;

// ----------------------------------------------------------- AxisChunking

AxisChunking AxisChunking::from_dict(const Json& d) {
  core::require_object(d, "AxisChunking");
  AxisChunking out;
  out.n = core::to_int(core::require(d, "n"));
  const Json* regular = core::find(d, "regular");
  // Only a missing member takes the default; a null is present and goes through truthy.
  out.regular = regular ? core::truthy(*regular) : true;
  const Json* size = core::find(d, "size");
  // A null size leaves the optional empty, so to_dict drops the member instead of writing null
  // back.
  if (size != nullptr && !size->is_null()) out.size = core::to_int(*size);
  return out;
}

Json AxisChunking::to_dict() const {
  Json out = Json::object();
  out["n"] = n;
  out["regular"] = regular;
  if (size) out["size"] = *size;
  return out;
}

// ------------------------------------------------------------- ChunkEntry

ChunkEntry ChunkEntry::from_dict(const Json& d) {
  core::require_object(d, "ChunkEntry");
  ChunkEntry out;
  const Json& bounds = core::require(d, "bounds");
  core::require_object(bounds, "bounds");
  // Axes are read before id, file and size_bytes, so with several bad members the error about
  // bounds is the one raised.
  for (const auto& item : bounds.items()) {
    // Named, not bound: the member's lambda below takes them by reference.
    const std::string& axis = item.key();
    const Json& range = item.value();
    if (!range.is_array()) {
      throw core::TypeError("bounds[" + axis + "] must be a list, got " + core::py_type_name(range));
    }
    // An entry of more than two values keeps its first two, as ever.
    detail::named_member("bounds[" + axis + "]", [&] {
      // Checked before range[0] and range[1] are read. [0, 256, 9] becomes lo 0, hi 256. The order
      // of the two values is not tested here: [5, 2] is stored as it stands, and covers then finds
      // no index on that axis inside it.
      if (range.size() < 2) throw core::IndexError("list index out of range");
      out.bounds.set(axis, IndexRange{core::to_int(range[0]), core::to_int(range[1])});
    });
  }
  out.id = int_list(core::require(d, "id"), "id");
  const Json& file = core::require(d, "file");
  out.file = detail::named_member("file", [&] { return core::to_text(file); });
  // A missing size keeps the default 0, and to_dict always writes the member, so a document read
  // without it gains "size_bytes": 0.
  if (const Json* size = core::find(d, "size_bytes")) {
    out.size_bytes = detail::named_member("size_bytes", [&] { return core::to_int(*size); });
  }
  out.metrics = optional_member(d, "metrics");
  return out;
}

Json ChunkEntry::to_dict() const {
  Json out = Json::object();
  out["id"] = int_array(id);
  Json b = Json::object();
  for (const auto& [axis, range] : bounds) b[axis] = Json::array({range.lo, range.hi});
  out["bounds"] = std::move(b);
  out["file"] = file;
  out["size_bytes"] = size_bytes;
  if (metrics) out["metrics"] = *metrics;
  return out;
}

bool ChunkEntry::covers(const AxisMap<std::int64_t>& axis_indices) const {
  // The loop runs over the query's axes, so a bound the query does not mention is not tested, and
  // an empty query is covered by every entry.
  for (const auto& [axis, idx] : axis_indices) {
    const IndexRange* r = bounds.find(axis);
    if (r == nullptr) continue;
    // With [0, 256), index 255 is inside and 256 is not, so chunks laid end to end never both
    // claim an index.
    if (!(r->lo <= idx && idx < r->hi)) return false;
  }
  return true;
}

bool ChunkEntry::intersects(const AxisMap<IndexRange>& axis_ranges) const {
  // Query ranges are used as given: not sorted, not clipped.
  for (const auto& [axis, q] : axis_ranges) {
    const IndexRange* r = bounds.find(axis);
    if (r == nullptr) continue;
    // For bounds [0, 256), query [255, 300) meets (0 < 300 and 256 > 255) while [256, 300) does
    // not (256 > 256 fails). An empty query such as [100, 100) strictly inside the bounds still
    // meets them.
    if (!(r->lo < q.hi && r->hi > q.lo)) return false;
  }
  return true;
}

bool operator==(const ChunkEntry& x, const ChunkEntry& y) {
  return x.id == y.id && x.bounds == y.bounds && x.file == y.file &&
         x.size_bytes == y.size_bytes && detail::json_equal(x.metrics, y.metrics);
}

// ----------------------------------------------------------- MissingEntry

MissingEntry MissingEntry::from_dict(const Json& d) {
  core::require_object(d, "MissingEntry");
  MissingEntry out;
  out.id = int_list(core::require(d, "id"), "id");
  out.reason = optional_member(d, "reason");
  out.tag = optional_member(d, "tag");
  return out;
}

Json MissingEntry::to_dict() const {
  Json out = Json::object();
  out["id"] = int_array(id);
  if (reason) out["reason"] = *reason;
  if (tag) out["tag"] = *tag;
  return out;
}

bool operator==(const MissingEntry& x, const MissingEntry& y) {
  return x.id == y.id && detail::json_equal(x.reason, y.reason) && detail::json_equal(x.tag, y.tag);
}

// --------------------------------------------------------------- Manifest

Manifest Manifest::from_dict(const Json& d) {
  core::require_object(d, "manifest");
  // Done before any record is read, so a document of another format or version is refused for that
  // reason and not for a member it lacks. The texts are moved into the result at the end.
  auto header = detail::check_header(d, "manifest");
  Manifest out;
  if (const Json* grid = core::find(d, "chunk_grid")) {
    core::require_object(*grid, "chunk_grid");
    for (const auto& [axis, value] : grid->items()) {
      out.chunk_grid.set(axis, AxisChunking::from_dict(value));
    }
  }
  // Passed as the fallback for both lists; being static it outlives the references bound below.
  static const Json kEmpty = Json::array();
  const Json& chunks = list_member(d, "chunks", kEmpty);
  out.chunks.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Handlers are tried in order, so the KeyError clause has to stay above the general one, or a
    // missing key would get the index prefix too.
    try {
      out.chunks.push_back(ChunkEntry::from_dict(chunks[i]));
    } catch (const core::KeyError&) {
      throw;  // the document's reader says which record lacks the key
    } catch (const core::Error& e) {
      // Puts the position in front of the record's own message: a bad y range in the fourth chunk
      // reads "chunks[3].bounds[y] must be a list, got ...".
      e.raise_with(fmt::format("chunks[{}].{}", i, e.message()));
    }
  }
  for (const Json& m : list_member(d, "missing", kEmpty)) {
    out.missing.push_back(MissingEntry::from_dict(m));
  }
  if (const Json* v = core::find(d, "overlap")) out.overlap = core::to_int(*v);
  if (const Json* v = core::find(d, "t_overlap")) out.t_overlap = core::to_int(*v);
  out.format = std::move(header.format);
  out.version = std::move(header.version);
  return out;
}

Json Manifest::to_dict() const {
  // chunk_grid and chunks are written even when empty; the halos and the missing list appear only
  // when they hold something.
  Json out = Json::object();
  out["format"] = format;
  out["version"] = version;
  Json grid = Json::object();
  for (const auto& [axis, ac] : chunk_grid) grid[axis] = ac.to_dict();
  out["chunk_grid"] = std::move(grid);
  Json list = Json::array();
  for (const ChunkEntry& c : chunks) list.push_back(c.to_dict());
  out["chunks"] = std::move(list);
  // Zero is also what from_dict assumes for an absent member, so leaving it out loses nothing on
  // the way back.
  if (overlap != 0) out["overlap"] = overlap;
  if (t_overlap != 0) out["t_overlap"] = t_overlap;
  if (!missing.empty()) {
    Json miss = Json::array();
    for (const MissingEntry& m : missing) miss.push_back(m.to_dict());
    out["missing"] = std::move(miss);
  }
  return out;
}

Manifest Manifest::from_json(core::ByteView blob) { return from_json(core::as_text(blob)); }

Manifest Manifest::from_json(std::string_view text) {
  // The byte overload ends here as well, so both inputs pass the same text, header and record
  // checks.
  return from_dict(detail::parse_document(text));
}

std::string Manifest::to_json(std::optional<int> indent) const {
  return detail::dump_document(to_dict(), indent);
}

std::vector<const ChunkEntry*> Manifest::chunks_for_point(
    const AxisMap<std::int64_t>& axis_indices) const {
  std::vector<const ChunkEntry*> out;
  // A scan over all the chunks, since bounds may overlap: with [0, 260) and [250, 500) on one
  // axis, index 255 returns both entries.
  for (const ChunkEntry& c : chunks) {
    // The pointers refer into `chunks`; they dangle once that vector reallocates or the manifest
    // is destroyed.
    if (c.covers(axis_indices)) out.push_back(&c);
  }
  return out;
}

std::vector<const ChunkEntry*> Manifest::chunks_intersecting(
    const AxisMap<IndexRange>& axis_ranges) const {
  std::vector<const ChunkEntry*> out;
  for (const ChunkEntry& c : chunks) {
    // Same borrowed pointers as chunks_for_point. An empty query returns every chunk, because
    // intersects then has nothing to reject on.
    if (c.intersects(axis_ranges)) out.push_back(&c);
  }
  return out;
}

std::int64_t Manifest::total_size_bytes() const {
  // The sum uses a checked builtin because overflow of a plain signed addition is undefined
  // behaviour and could not be tested afterwards. No chunks give 0.
  std::int64_t total = 0;
  for (const ChunkEntry& c : chunks) {
    // Sizes come from outside; a sum past 64 bits is a broken manifest.
    if (__builtin_add_overflow(total, c.size_bytes, &total)) {
      throw core::ValueError("total chunk size overflows a 64-bit integer");
    }
  }
  return total;
}

}  // namespace qorv::format
