// The "manifest.json" document: how the cube was cut into chunks, which chunks
// the container stores (with half-open bounds per axis and their entry
// names), which grid cells have none, and the halos chunks share. The chunk
// list is authoritative; the per-axis grid summary is informational.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/axis_map.hpp"
#include "qorv/format/spec.hpp"

namespace qorv::format {

using core::Json;

// Half-open index range [lo, hi) along one axis.
struct IndexRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool operator==(const IndexRange&) const = default;
};

// How many chunks one axis is cut into.
struct AxisChunking {
  std::int64_t n = 0;
  bool regular = true;
  std::optional<std::int64_t> size{};

  // "regular" missing reads as true; "size" missing or null as absent.
  static AxisChunking from_dict(const Json& d);
  Json to_dict() const;
  bool operator==(const AxisChunking&) const = default;
};

// One stored chunk.
struct ChunkEntry {
  std::vector<std::int64_t> id{};  // grid position, one index per chunked axis
  AxisMap<IndexRange> bounds{};     // per axis, in document order
  std::string file{};               // entry name inside the container
  std::int64_t size_bytes = 0;
  std::optional<Json> metrics{};    // free-form, carried through unchanged

  static ChunkEntry from_dict(const Json& d);
  Json to_dict() const;

  // Whether every axis of the point that this entry bounds lies in
  // [lo, hi). Axes the entry does not bound constrain nothing.
  bool covers(const AxisMap<std::int64_t>& axis_indices) const;
  // Whether the entry meets every query range of an axis it bounds
  // (clo < qhi and chi > qlo; ranges that only touch do not meet).
  bool intersects(const AxisMap<IndexRange>& axis_ranges) const;

  friend bool operator==(const ChunkEntry& x, const ChunkEntry& y);
};

// A grid cell for which the container holds no chunk.
struct MissingEntry {
  std::vector<std::int64_t> id{};
  std::optional<Json> reason{};  // stored and written back as read
  std::optional<Json> tag{};

  static MissingEntry from_dict(const Json& d);
  Json to_dict() const;
  friend bool operator==(const MissingEntry& x, const MissingEntry& y);
};

struct Manifest {
  AxisMap<AxisChunking> chunk_grid{};
  std::vector<ChunkEntry> chunks{};
  std::vector<MissingEntry> missing{};
  std::int64_t overlap = 0;    // y/x halo in pixels
  std::int64_t t_overlap = 0;  // time halo in frames
  std::string format{FORMAT_NAME};
  std::string version{FORMAT_VERSION};

  // Checks the format name and a "0.9" version prefix before anything else.
  static Manifest from_dict(const Json& d);
  Json to_dict() const;
  // Strict UTF-8 (a leading byte-order mark is refused), then the JSON text.
  static Manifest from_json(core::ByteView blob);
  static Manifest from_json(std::string_view text);
  // UTF-8 JSON text; indent nullopt writes one line.
  std::string to_json(std::optional<int> indent = 2) const;

  // The manifest's own entries, in manifest order.
  std::vector<const ChunkEntry*> chunks_for_point(const AxisMap<std::int64_t>& axis_indices) const;
  std::vector<const ChunkEntry*> chunks_intersecting(const AxisMap<IndexRange>& axis_ranges) const;
  std::int64_t total_size_bytes() const;

  bool operator==(const Manifest&) const = default;
};

}  // namespace qorv::format
