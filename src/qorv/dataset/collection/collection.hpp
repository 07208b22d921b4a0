// QORVCollection: a mutable, indexed set of ".qorv" containers that share one
// grid (CRS, pixel size, band names, time axis). It adds members from files,
// folders and file-name patterns, keeps them in a JSON collection file, bounds
// its resources by memory, cache, open-file and worker limits, and opens
// members lazily as QORVDataset handles that share one ChunkReaderPool.
//
// Besides the class this header holds what all collection code shares: the
// collection-file constants, the limit helpers, the member record, the block
// record of streaming queries and the time key of the collection's time axis.
//
// A collection is used from one thread at a time and takes no lock; only the
// shared reader pool is touched by the worker threads of prefetch and
// queries. Members whose names begin with an underscore are internal steps
// and state that the query code and the tests reach directly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/dataset/chunk_reader_pool.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/selectors.hpp"
#include "qorv/format/meta.hpp"

namespace qorv::dataset {

// Raised when an in-memory collection query would exceed the collection's
// memory limit (one of the package errors).
using core::QueryMemoryError;

namespace detail {
class PendingOutput;
}  // namespace detail

inline constexpr const char* COLLECTION_FORMAT = "qorv_collection";
inline constexpr const char* COLLECTION_VERSION = "1.0";
inline constexpr std::int64_t _GIB = std::int64_t{1} << 30;
// Member jobs are file reads and small decodes: more threads than this only
// compete for the same disks and cores.
inline constexpr std::int64_t MAX_COLLECTION_WORKERS = 64;
// ValueError unless 1 <= workers <= MAX_COLLECTION_WORKERS.
void _check_workers(std::int64_t workers);

// A memory or cache limit as a caller may give it: a byte count, or a text
// with a unit such as "4 GiB". A real number or a boolean is refused with the
// message a caller of the dynamic interface would see.
using MemoryLimit = std::variant<std::int64_t, std::string, double, bool>;

// Physical memory available now, in bytes; 4 GiB when it cannot be read.
std::int64_t _available_memory_bytes();
// A positive byte count from a limit option; absent gives a quarter of the
// available memory, at least 256 MiB and at most 8 GiB.
std::int64_t _parse_memory_limit(const std::optional<MemoryLimit>& value);
// "1.0 KiB", "5.00 GiB", "1023 B".
std::string _format_bytes(std::int64_t value);

// One member container. `href` is always an absolute path in memory.
struct _Member {
  std::string id;
  std::string href;
  std::vector<double> bbox;  // west, south, east, north
  std::vector<std::int64_t> shape;
  std::int64_t size_bytes = 0;
  std::int64_t modified_ns = 0;

  // The six fields under their names, in field order.
  core::Json to_dict() const;
  bool operator==(const _Member&) const = default;
};

// One block of a streaming collection query. Immutable once built: a point
// block carries `point_indices`, a window block `window` and `bbox`.
class QueryBlock {
 public:
  QueryBlock(core::NdArray<float> data, std::vector<std::string> times,
             std::optional<core::NdArray<std::int64_t>> point_indices = std::nullopt,
             std::optional<std::array<std::int64_t, 4>> window = std::nullopt,
             std::optional<std::array<double, 4>> bbox = std::nullopt)
      : data_(std::move(data)),
        times_(std::move(times)),
        point_indices_(std::move(point_indices)),
        window_(window),
        bbox_(bbox) {}

  // (points, frames, bands) for a point block; (frames, rows, columns,
  // bands) for a window block.
  const core::NdArray<float>& data() const { return data_; }
  // Time labels of the block's frames, in frame order.
  const std::vector<std::string>& times() const { return times_; }
  // Position of each point in the caller's point list.
  const std::optional<core::NdArray<std::int64_t>>& point_indices() const { return point_indices_; }
  // (col_off, row_off, width, height) in the output grid.
  const std::optional<std::array<std::int64_t, 4>>& window() const { return window_; }
  // (west, south, east, north) of a window block.
  const std::optional<std::array<double, 4>>& bbox() const { return bbox_; }

 private:
  core::NdArray<float> data_;
  std::vector<std::string> times_;
  std::optional<core::NdArray<std::int64_t>> point_indices_;
  std::optional<std::array<std::int64_t, 4>> window_;
  std::optional<std::array<double, 4>> bbox_;
};

// The text under which a time selector meets the collection's time axis:
// instants in ISO-8601 form with "+00:00" written "Z", texts unchanged,
// numbers in their decimal form.
std::string _time_key(const TimeValue& value);

// World bounding box (west, south, east, north) of a container's pixel grid.
// CoordinateError when the metadata has no transform.
std::array<double, 4> _meta_bbox(const format::Meta& meta);

// Paths given to `add`: files, folders, patterns, mixed.
using CollectionPaths = std::variant<std::string, std::filesystem::path, std::vector<std::string>,
                                     std::vector<std::filesystem::path>>;
// Distinct ".qorv" candidates of `paths`, resolved and in case-folded order.
std::vector<std::filesystem::path> _as_paths(const CollectionPaths& paths);

struct CollectionOptions {
  std::string mode = "native_wgpu";
  std::optional<MemoryLimit> memory_limit{};
  std::optional<MemoryLimit> cache_limit{};
  std::optional<std::int64_t> max_open{};
  // Threads for member jobs, 1 to MAX_COLLECTION_WORKERS.
  std::optional<std::int64_t> workers{};
};

struct CollectionPrefetchOptions {
  // (x, y) world points: one pair (shape (2)) or N pairs (shape (N, 2)).
  std::optional<core::NdArray<double>> points{};
  std::optional<std::vector<double>> bbox{};
  std::optional<TimeSelection> time = TimeSelection(std::int64_t{0});
  bool interpolate = false;
  std::optional<std::int64_t> workers{};
};

class QORVCollection {
 public:
  // With a path, reads that collection file at once; every failure of the
  // read propagates and no collection results.
  explicit QORVCollection(const std::optional<std::filesystem::path>& path = std::nullopt,
                          CollectionOptions options = {});
  explicit QORVCollection(CollectionOptions options) : QORVCollection(std::nullopt, std::move(options)) {}
  static QORVCollection load(const std::filesystem::path& path, CollectionOptions options = {});
  // Closes like close(); errors are swallowed here.
  ~QORVCollection();
  QORVCollection(QORVCollection&&) noexcept;
  QORVCollection& operator=(QORVCollection&&) = delete;
  QORVCollection(const QORVCollection&) = delete;
  QORVCollection& operator=(const QORVCollection&) = delete;

  // Closes the open member datasets, least recently used first, then the
  // pool. Members, grid and limits stay; repeated calls are harmless.
  void close();
  bool closed() const { return closed_; }
  // QORVError "QORVCollection is closed." once closed.
  void _check_open() const;

  // --- membership ---
  // Number of files added or refreshed. All or nothing: a failing call
  // leaves members, index and grid as they were.
  std::int64_t add(const CollectionPaths& paths);
  // By id or path; true when a member was removed.
  bool remove(const std::string& member);
  bool remove(const std::filesystem::path& member);
  bool remove(const char* member) { return remove(std::string(member)); }
  // Writes the collection file (via "<name>.part" and one rename); returns
  // the absolute path written.
  std::filesystem::path save(const std::optional<std::filesystem::path>& path = std::nullopt);
  // Loads ahead, into the shared pool, the chunk readers a point or box
  // query will need; returns the number of member chunks touched.
  std::int64_t prefetch(const CollectionPrefetchOptions& options);
  // Eleven-line text report.
  std::string info() const;

  // --- properties ---
  std::optional<std::string> crs() const { return _crs; }
  std::optional<std::vector<double>> resolution() const { return _resolution; }
  std::vector<std::string> band_names() const;
  std::vector<std::string> timestamps() const { return _timestamps; }
  std::vector<core::Json> members() const;
  std::optional<std::array<double, 4>> bounds() const;
  core::Json cache_info() const;
  std::int64_t n_open_datasets() const { return static_cast<std::int64_t>(_datasets.size()); }

  // --- internal steps ---
  static std::string _path_key(const std::filesystem::path& path);
  static bool _same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right);
  static std::string _serialize_href(const std::filesystem::path& path, const std::filesystem::path& base);
  void _rebuild_index();
  void _accept_metadata(const format::Meta& meta, const std::filesystem::path& path);
  // What sets a container's grid (CRS, pixel size, band names, time axis)
  // apart from the collection's, or nullopt when it fits.
  std::optional<std::string> _grid_mismatch(const format::Meta& meta) const;
  // ValueError naming the member and what differs when an opened member no
  // longer fits the collection (a file replaced after the collection was
  // saved, or a collection file naming another grid's container or giving
  // it another extent).
  void _check_member_grid(const _Member& member, const format::Meta& meta) const;
  // A new handle of a member on the shared reader pool, checked against the
  // collection's grid; a file that is not an archive is named by its path.
  std::unique_ptr<QORVDataset> _open_member(const _Member& member) const;
  void _load_into(const std::filesystem::path& path);
  // The open handle of a member, from the least-recently-used set; closes
  // the least recently used handle beyond `max_open`. The handle stays owned
  // by the collection and may be closed by a later call.
  QORVDataset& _open_dataset(const _Member& member);

  // --- limits (constructor sets them; read everywhere) ---
  std::string mode;
  std::int64_t memory_limit = 0;
  std::int64_t cache_limit = 0;
  std::int64_t max_open = 0;
  std::int64_t workers = 0;

  // --- state ---
  std::optional<std::filesystem::path> _path{};
  std::vector<_Member> _members{};                    // ascending id
  std::map<std::string, std::size_t> _member_lookup{};  // path key -> index into _members
  core::NdArray<double> _bbox_index{core::Shape{0, 4}};  // (N, 4) member boxes in member order
  // Open member datasets under their path key, least recently used first.
  std::list<std::pair<std::string, std::unique_ptr<QORVDataset>>> _datasets{};
  std::shared_ptr<ChunkReaderPool> _reader_pool{};
  std::optional<std::string> _crs{};
  std::optional<std::vector<double>> _resolution{};
  std::vector<core::Json> _bands{};
  std::vector<std::string> _timestamps{};

  // --- queries (collection_query*.cpp) ---
  // Options, grid and stream types: collection_query.hpp, included below.
  struct QueryOptions;
  struct PointQueryArgs;
  struct BoxQueryArgs;
  struct OutputGrid;
  class BlockStream;
  // A box query's cell size: one size, or an (x, y) pair.
  using GridResolution = std::variant<double, std::vector<double>>;
  // A float32 array (in memory, or mapped onto the ".npy" file of `out`),
  // or with `stream` the lazy block stream.
  using QueryResult = std::variant<core::NdArray<float>, BlockStream>;

  // Point or box query across the members; every check and both selections
  // run before any member is opened or any output allocated.
  QueryResult query(const QueryOptions& options);

  std::vector<TimeValue> _resolve_times(const std::optional<TimeSelection>& time, bool interpolate) const;
  // The position a selector names on the time axis: an index; a text
  // spelled as a stored timestamp; a date alone ("YYYY-MM-DD"), the first
  // frame of that day; any other timestamp, its frame by
  // utils::observed_frame_at. KeyError when it names none.
  std::int64_t _timestamp_index(const TimeValue& value) const;
  std::vector<std::int64_t> _resolve_bands(const std::optional<BandSelector>& bands) const;
  std::vector<std::string> _time_labels(const std::vector<TimeValue>& values, bool interpolate) const;
  // (N, 2) float64 points, and whether one flat (x, y) pair was given.
  static std::pair<core::NdArray<double>, bool> _normalize_points(const core::NdArray<double>& points);
  // Position in _members of the member holding each point; -1 for none.
  std::vector<std::int64_t> _member_indices_for_points(const core::NdArray<double>& points) const;
  QueryResult _query_points(const core::NdArray<double>& points, const std::vector<TimeValue>& times,
                            const std::vector<std::int64_t>& bands, const PointQueryArgs& args);
  // QueryMemoryError when an in-memory output of that size is over the limit.
  void _ensure_memory(std::int64_t output_bytes) const;
  // The bytes of the float32 ".npy" file of `shape` that the output `path`
  // would be, after the checks every ".npy" output passes before anything
  // is made: the suffix, no folder in its place, a size that can be counted.
  static std::size_t _check_output(const std::filesystem::path& path, const core::Shape& shape);
  // A new float32 ".npy" file of `shape` for the output `path` (created at
  // `at` when given), its space reserved and mapped for reading and
  // writing; nothing stays on disk when it fails.
  static core::NdArray<float> _create_output(const std::filesystem::path& path, const core::Shape& shape,
                                             const std::optional<std::filesystem::path>& at = std::nullopt);
  // Every output a collection writes (its file, a query's ".npy") is
  // checked before any work as the programs check theirs
  // (core::check_output_path), and refused when it is the collection's own
  // file (unless `replaces_own_file`, as a save does) or a
  // member, by any name or link (core::check_output_not_input): the
  // finished file would replace what the collection reads.
  void _check_writer_output(const std::filesystem::path& path, std::string_view product, bool replaces_own_file) const;
  // The NaN-filled result of a query: in memory within the limit, or the
  // mapped ".npy" file `out`, filled under `pending`'s temporary name.
  core::NdArray<float> _allocate_result(const core::Shape& shape, const std::optional<std::filesystem::path>& out,
                                        std::unique_ptr<detail::PendingOutput>& pending) const;
  BlockStream _iter_point_blocks(const core::NdArray<double>& points, const std::vector<TimeValue>& times,
                                 const std::vector<std::int64_t>& bands, bool interpolate, std::int64_t batch_size,
                                 std::int64_t workers);
  // (n, T', C) values of one member's points; a private handle is opened and
  // closed unless `shared_handle`.
  core::NdArray<float> _query_member_points(const _Member& member, const core::NdArray<double>& points,
                                            const std::vector<TimeValue>& times,
                                            const std::vector<std::int64_t>& bands, bool interpolate,
                                            bool shared_handle = false);
  QueryResult _query_bbox(const std::vector<double>& bbox, const std::vector<TimeValue>& times,
                          const std::vector<std::int64_t>& bands, const BoxQueryArgs& args);
  OutputGrid _output_grid(const std::array<double, 4>& bbox, const std::optional<GridResolution>& resolution,
                          const std::optional<std::vector<double>>& out_shape) const;
  BlockStream _iter_window_blocks(const std::array<double, 4>& bbox, const std::vector<TimeValue>& times,
                                  const std::vector<std::int64_t>& bands, bool interpolate, const OutputGrid& grid,
                                  const std::array<std::int64_t, 3>& chunk_shape, std::int64_t workers);

 private:
  bool closed_ = false;
};

}  // namespace qorv::dataset

// The query option, grid and stream types.
#include "qorv/dataset/collection/collection_query.hpp"  // IWYU pragma: export
