// The member side of collection point queries: points in canonical form,
// routed to the member whose half-open box holds them (the first member in
// id order wins an overlap), cut into member jobs and answered by the member
// datasets, serially on the shared open handles or on "qorv-query" workers
// with private handles, as a lazy stream of point blocks.
#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "qorv/dataset/collection/query_worker_pool.hpp"

namespace qorv::dataset {

namespace {

// One unit of work: points that a single member answers in one dataset query. The indices are
// positions in the caller's point array, and each block carries them along so that its rows can be
// put back in place.
struct PointJob {
  std::size_t member = 0;             // position in _members
  std::vector<std::int64_t> indices;  // ascending point positions
};

// The rows of `points` listed in `indices`, as a new (n, 2) array.
core::NdArray<double> take_rows(const core::NdArray<double>& points, const std::vector<std::int64_t>& indices) {
  // Rows are filled through flat positions, two per point: for indices {4, 9}, point 4 lands at 0
  // and 1 and point 9 at 2 and 3.
  core::NdArray<double> rows({static_cast<std::int64_t>(indices.size()), 2});
  for (std::size_t k = 0; k < indices.size(); ++k) {
    rows[static_cast<std::int64_t>(2 * k)] = points(indices[k], 0);
    rows[static_cast<std::int64_t>(2 * k + 1)] = points(indices[k], 1);
  }
  return rows;
}

core::NdArray<std::int64_t> index_array(const std::vector<std::int64_t>& indices) {
  return core::NdArray<std::int64_t>::from_vector({static_cast<std::int64_t>(indices.size())}, indices);
}

// Splits every job into runs of at most `cap` points.
std::vector<PointJob> cap_jobs(std::vector<PointJob> jobs, std::int64_t cap) {
  std::vector<PointJob> out;
  for (auto& job : jobs) {
    const auto n = static_cast<std::int64_t>(job.indices.size());
    if (n <= cap) {
      out.push_back(std::move(job));
      continue;
    }
    // With 10 points and a cap of 4 the runs are [0, 4), [4, 8) and [8, 10). Order is kept, so
    // each run stays ascending. The cap must be positive, because the loop advances by it.
    for (std::int64_t start = 0; start < n; start += cap) {
      const std::int64_t stop = std::min(n, start + cap);
      out.push_back({job.member, std::vector<std::int64_t>(job.indices.begin() + start, job.indices.begin() + stop)});
    }
  }
  return out;
}

// Construction only stores the request; routing, labels and job cutting wait for the first next(),
// so their errors surface there. That call also settles whether the stream runs serially or on a
// pool. The collection is held by reference and must outlive the source.
class PointBlockSource : public QORVCollection::BlockStream::Source {
 public:
  PointBlockSource(QORVCollection& collection, core::NdArray<double> points, std::vector<TimeValue> times,
                   std::vector<std::int64_t> bands, bool interpolate, std::int64_t batch_size, std::int64_t workers)
      : c_(collection),
        points_(std::move(points)),
        times_(std::move(times)),
        bands_(std::move(bands)),
        interpolate_(interpolate),
        batch_size_(batch_size),
        workers_(workers) {}
  // Submitted tasks capture `this`, so the pool has to be shut down before the fields they read go
  // away.
  ~PointBlockSource() override { close(); }

  std::optional<QueryBlock> next() override {
    if (ended_) return std::nullopt;
    try {
      if (!started_) start();
      return pool_ ? next_from_pool() : next_serial();
    } catch (...) {
      // An error ends the stream for good: close() sets ended_, and a later next() returns nothing
      // instead of going on with the remaining jobs.
      close();
      throw;
    }
  }

  // Can be called repeatedly, since a second call finds no pool. The pool's peak is folded into
  // peak_ before the reset, so the figure can still be read after the stream ends.
  void close() override {
    ended_ = true;
    if (pool_) {
      pool_->shutdown();
      peak_ = std::max(peak_, pool_->peak_bytes());
      pool_.reset();
    }
  }

  std::int64_t peak_bytes_in_flight() const override {
    return pool_ ? std::max(peak_, pool_->peak_bytes()) : peak_;
  }

 private:
  // Size of one point's answer at 4 bytes per float32 value: 12 times and 3 bands make 144 bytes.
  std::int64_t point_bytes() const {
    return static_cast<std::int64_t>(times_.size()) * static_cast<std::int64_t>(bands_.size()) * 4;
  }
  std::int64_t job_bytes(const PointJob& job) const {
    return static_cast<std::int64_t>(job.indices.size()) * point_bytes();
  }

  void start() {
    started_ = true;
    const std::vector<std::int64_t> assignments = c_._member_indices_for_points(points_);
    labels_ = c_._time_labels(times_, interpolate_);
    std::vector<std::vector<std::int64_t>> by_member(c_._members.size());
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      // Points outside every member are marked -1 and join no job, so no block mentions them.
      // Walking i upward is what keeps each list ascending.
      if (assignments[i] >= 0) by_member[static_cast<std::size_t>(assignments[i])].push_back(static_cast<std::int64_t>(i));
    }
    for (std::size_t m = 0; m < by_member.size(); ++m) {
      if (!by_member[m].empty()) jobs_.push_back({m, std::move(by_member[m])});
    }
    // With workers a member's points form one job; serially, runs of
    // `batch_size`.
    if (workers_ <= 1) jobs_ = cap_jobs(std::move(jobs_), batch_size_);
    // Keep every block, and with workers every set of blocks that may be in
    // progress at once, within the memory limit.
    const std::int64_t per_point = std::max<std::int64_t>(point_bytes(), 1);
    const std::int64_t lanes = workers_ > 1 ? workers_ : 1;
    // With a limit of 1,000,000 bytes, 144 bytes per point and 4 workers, a job holds at most
    // 1,000,000 / 144 / 4 = 1736 points. The lower bounds of 1 avoid dividing by zero when no
    // times or bands are asked for, and let a point larger than its share still run alone.
    jobs_ = cap_jobs(std::move(jobs_), std::max<std::int64_t>(1, c_.memory_limit / per_point / lanes));
    // A single job gains nothing from a pool, so even with several workers it takes the serial
    // path.
    if (workers_ > 1 && jobs_.size() > 1) pool_ = std::make_unique<QueryWorkerPool>(workers_, c_.memory_limit);
  }

  QueryBlock block_of(const PointJob& job, core::NdArray<float> data) const {
    return QueryBlock(std::move(data), labels_, index_array(job.indices));
  }

  std::optional<QueryBlock> next_serial() {
    if (next_job_ >= jobs_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    const PointJob& job = jobs_[next_job_++];
    // Serially one block is computed at a time, so the peak is the largest job rather than a sum.
    peak_ = std::max(peak_, job_bytes(job));
    auto data = c_._query_member_points(c_._members[job.member], take_rows(points_, job.indices), times_, bands_,
                                        interpolate_, /*shared_handle=*/true);
    return block_of(job, std::move(data));
  }

  void admit() {
    // Jobs go in strictly by order: the first one the pool refuses stops the loop, even if a
    // smaller one follows.
    while (next_job_ < jobs_.size() && pool_->admits(job_bytes(jobs_[next_job_]))) {
      const std::size_t id = next_job_++;
      const PointJob& job = jobs_[id];
      // Each job gets its own rows; the lists and the member record stay
      // untouched while the stream runs.
      pool_->submit(id, job_bytes(job),
                    [this, member = &c_._members[job.member], rows = take_rows(points_, job.indices)] {
                      // Passing false gives the task a dataset of its own, opened and closed
                      // within the call, instead of a handle from _open_dataset.
                      return c_._query_member_points(*member, rows, times_, bands_, interpolate_, false);
                    });
    }
  }

  std::optional<QueryBlock> next_from_pool() {
    admit();
    std::optional<QueryWorkerPool::Done> done = pool_->wait_next();
    if (!done) {
      close();
      return std::nullopt;
    }
    // Thrown before the bytes are released; next() catches it and shuts the pool down.
    if (done->error) std::rethrow_exception(done->error);
    // Giving the bytes back before admitting again lets a job refused earlier start while the
    // caller handles this block.
    pool_->release(done->bytes);
    admit();
    // The finished job is found by its id, so blocks need not arrive in job order.
    return block_of(jobs_[done->id], std::move(done->result));
  }

  QORVCollection& c_;
  core::NdArray<double> points_;
  std::vector<TimeValue> times_;
  std::vector<std::int64_t> bands_;
  bool interpolate_;
  std::int64_t batch_size_;
  std::int64_t workers_;

  bool started_ = false;
  bool ended_ = false;
  std::vector<std::string> labels_;
  // Not changed after start(), because job ids are positions in this list.
  std::vector<PointJob> jobs_;
  std::size_t next_job_ = 0;
  std::unique_ptr<QueryWorkerPool> pool_;
  std::int64_t peak_ = 0;
};

}  // namespace

// Brings points to shape (N, 2); the flag tells the caller that a lone (x, y) pair came in and
// became one row. An empty (0, 2) array passes.
std::pair<core::NdArray<double>, bool> QORVCollection::_normalize_points(const core::NdArray<double>& points) {
  const bool single = points.ndim() == 1;
  if (single) {
    if (points.shape(0) != 2) throw core::ValueError("a point must be an (x, y) pair");
    return {points.reshape({1, 2}), true};
  }
  if (points.ndim() != 2 || points.shape(1) != 2) throw core::ValueError("points must have shape (N, 2)");
  return {points, false};
}

std::vector<std::int64_t> QORVCollection::_member_indices_for_points(const core::NdArray<double>& points) const {
  const std::int64_t n = points.shape(0);
  std::vector<std::int64_t> assigned(static_cast<std::size_t>(n), -1);
  // An index without two axes counts as no members, which leaves every point at -1.
  const std::int64_t members = _bbox_index.ndim() == 2 ? _bbox_index.shape(0) : 0;
  for (std::int64_t m = 0; m < members; ++m) {
    const double west = _bbox_index(m, 0), south = _bbox_index(m, 1);
    const double east = _bbox_index(m, 2), north = _bbox_index(m, 3);
    for (std::int64_t i = 0; i < n; ++i) {
      // With x ranges [0, 10) and [5, 15), x = 7 stays with member 0, and x = 10 goes to member 1.
      // The row number is later used as a position in _members, so both must keep the same order.
      auto& a = assigned[static_cast<std::size_t>(i)];
      const double x = points(i, 0), y = points(i, 1);
      // Half-open: west and south edges belong to the member; NaN never hits.
      if (a < 0 && x >= west && x < east && y >= south && y < north) a = m;
    }
  }
  return assigned;
}

QORVCollection::BlockStream QORVCollection::_iter_point_blocks(const core::NdArray<double>& points,
                                                               const std::vector<TimeValue>& times,
                                                               const std::vector<std::int64_t>& bands,
                                                               bool interpolate, std::int64_t batch_size,
                                                               std::int64_t workers) {
  return BlockStream(
      std::make_unique<PointBlockSource>(*this, points, times, bands, interpolate, batch_size, workers));
}

core::NdArray<float> QORVCollection::_query_member_points(const _Member& member, const core::NdArray<double>& points,
                                                          const std::vector<TimeValue>& times,
                                                          const std::vector<std::int64_t>& bands, bool interpolate,
                                                          bool shared_handle) {
  std::unique_ptr<QORVDataset> own;
  QORVDataset* dataset = nullptr;
  core::NdArray<float> values;
  try {
    if (shared_handle) {
      dataset = &_open_dataset(member);
    } else {
      own = _open_member(member);
      dataset = own.get();
    }
    // When the times are exactly 0, 1, ... up to the last frame, the selector is left out and the
    // member returns its whole axis. For three timestamps {0, 1, 2} qualifies, but {0, 2, 1} does
    // not. A member with another frame count is then caught by the shape check below.
    bool all_observed = !interpolate && times.size() == _timestamps.size();
    for (std::size_t k = 0; all_observed && k < times.size(); ++k) {
      const auto* i = std::get_if<std::int64_t>(&times[k]);
      all_observed = i != nullptr && *i == static_cast<std::int64_t>(k);
    }
    std::optional<TimeSelection> selector;
    if (!all_observed) {
      if (times.empty()) throw core::IndexError("list index out of range");
      selector = times.size() > 1 ? TimeSelection(times) : TimeSelection(times.front());
    }
    values = dataset->query({.points = points, .time = selector, .bands = BandSelector(bands), .interpolate = interpolate});
  } catch (...) {
    if (own) own->close();
    throw;
  }
  // A private dataset is closed before the shape check, so a mismatch leaves no handle open; a
  // shared one stays open for later jobs.
  if (own) own->close();
  // Three axes (points, times, bands) whatever the dataset dropped.
  const core::Shape want{points.shape(0), static_cast<std::int64_t>(times.size()),
                         static_cast<std::int64_t>(bands.size())};
  if (values.size() == want[0] * want[1] * want[2]) {
    if (values.ndim() == 3 && values.shape() == want) return values;
    // For 5 points, 1 time and 3 bands, (5, 3) becomes (5, 1, 3); for 1 point and 4 times, (4, 3)
    // becomes (1, 4, 3). An equal element count is not enough: (3, 5) in the first case is
    // refused, since reshaping it would mix up values.
    const bool dropped_time = times.size() == 1 && values.ndim() == 2 && values.shape(1) == want[2];
    const bool dropped_point = values.ndim() == 2 && want[0] == 1 && values.shape(0) == want[1];
    const bool dropped_both = times.size() == 1 && values.ndim() == 1 && want[0] == 1;
    if (dropped_time || dropped_point || dropped_both) return values.reshape(want);
  }
  // Never laid out as if it had the collection's frame count.
  throw core::ValueError(fmt::format("collection member {} ({}) returned values of shape {} for {} points, {} times "
                                     "and {} bands",
                                     core::repr_prefix(member.id), member.href, core::shape_str(values.shape()), want[0],
                                     want[1], want[2]));
}

}  // namespace qorv::dataset
