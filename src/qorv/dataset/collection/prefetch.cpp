// Member prefetch: routes a coming point or box query to the members it
// touches and has each load the chunk readers it will need into the shared
// pool, one job per member, in parallel on "qorv-prefetch" threads in mode
// "native_cpu".
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>

#include "qorv/core/errors.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/dataset/collection/collection.hpp"

namespace qorv::dataset {

namespace {

struct WarmJob {
  const _Member* member;
  std::optional<core::NdArray<double>> points;
  std::optional<std::vector<double>> bbox;
};

// One member's share of the warming: a handle of its own on the shared
// pool, closed whatever happens, so the readers it loads stay for later
// queries and no handle is shared between threads.
std::int64_t warm(const QORVCollection& collection, const WarmJob& job, const CollectionPrefetchOptions& options) {
  const std::unique_ptr<QORVDataset> handle = collection._open_member(*job.member);
  return handle->prefetch(
      {.points = job.points, .bbox = job.bbox, .time = options.time, .interpolate = options.interpolate});
}

// Runs every job on `threads` "qorv-prefetch" threads and sums the results
// in job order; the first failing job in job order reports its error after
// every thread has stopped, and jobs not started by then are skipped.
std::int64_t run_parallel(std::size_t threads, const std::vector<WarmJob>& jobs,
                          const std::function<std::int64_t(const WarmJob&)>& body) {
  std::vector<std::int64_t> results(jobs.size(), 0);
  std::vector<std::exception_ptr> errors(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  {
    std::vector<core::NamedThread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back("qorv-prefetch", [&] {
        for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
          try {
            results[i] = body(jobs[i]);
          } catch (...) {
            errors[i] = std::current_exception();
            failed = true;
          }
        }
      });
    }
  }  // joined here
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  std::int64_t total = 0;
  for (auto r : results) total += r;
  return total;
}

}  // namespace

std::int64_t QORVCollection::prefetch(const CollectionPrefetchOptions& options) {
  _check_open();
  if (options.points.has_value() == options.bbox.has_value()) {
    throw core::ValueError("provide exactly one of points= or bbox=");
  }
  const std::int64_t n_workers = options.workers ? *options.workers : workers;
  _check_workers(n_workers);
  if (mode != "native_cpu" && n_workers > 1) {
    throw core::ValueError("parallel model prefetch currently requires mode='native_cpu'");
  }

  std::vector<WarmJob> jobs;
  if (options.points) {
    // The same routing as point queries: half-open boxes, first id wins.
    const auto points = _normalize_points(*options.points).first;
    const auto owner = _member_indices_for_points(points);
    const double* xy = points.data();
    std::vector<std::vector<double>> shares(_members.size());
    for (std::size_t p = 0; p < owner.size(); ++p) {
      if (owner[p] < 0) continue;
      auto& share = shares[static_cast<std::size_t>(owner[p])];
      share.push_back(xy[2 * p]);
      share.push_back(xy[2 * p + 1]);
    }
    for (std::size_t m = 0; m < _members.size(); ++m) {
      if (shares[m].empty()) continue;
      core::NdArray<double> rows(core::Shape{static_cast<std::int64_t>(shares[m].size() / 2), 2});
      std::copy(shares[m].begin(), shares[m].end(), rows.data());
      jobs.push_back({&_members[m], std::move(rows), std::nullopt});
    }
  } else {
    const auto& box = *options.bbox;
    if (box.size() != 4) {
      throw core::ValueError(box.size() < 4 ? "not enough values to unpack (expected 4, got " +
                                                  std::to_string(box.size()) + ")"
                                            : "too many values to unpack (expected 4)");
    }
    const double west = box[0], south = box[1], east = box[2], north = box[3];
    if (!(west < east && south < north)) throw core::ValueError("bbox must be (west, south, east, north)");
    for (const auto& m : _members) {
      const std::vector<double> clipped{std::max(west, m.bbox[0]), std::max(south, m.bbox[1]),
                                        std::min(east, m.bbox[2]), std::min(north, m.bbox[3])};
      if (clipped[0] < clipped[2] && clipped[1] < clipped[3]) jobs.push_back({&m, std::nullopt, clipped});
    }
  }

  const auto body = [&](const WarmJob& job) { return warm(*this, job, options); };
  if (n_workers <= 1 || jobs.size() <= 1) {
    std::int64_t total = 0;
    for (const auto& job : jobs) total += body(job);
    return total;
  }
  return run_parallel(static_cast<std::size_t>(n_workers), jobs, body);
}

}  // namespace qorv::dataset
