// Parallel loops on one shared, persistent set of worker threads. Waiting
// workers sleep on a condition variable after a short spin, so a loop never
// burns cores that another process needs; OMP_WAIT_POLICY or GOMP_SPINCOUNT,
// when the user sets them, set the spin as they would for an OpenMP runtime.
// A loop wakes only the workers of its team and waits only for those that
// took part: one the scheduler has not run yet when every index is handed
// out is left out, so a busy machine delays a loop by less.
//
// Results never depend on the thread count: every index runs exactly once,
// and a body may only write what its own index owns (per-worker scratch is
// addressed by the worker number passed in).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qorv::core {

namespace detail {
class WorkerSet;
}

// Runs body(i, worker) for every i in [0, n) on up to `threads` workers;
// the calling thread is worker 0, so worker < threads. Indices are handed
// out one at a time. Nested calls, and calls while another thread's loop
// holds the workers, run on the calling thread alone. The first exception
// a body throws is rethrown after every worker has stopped.
void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t i, int worker)>& body);

// A worker set of its own, for loops that run beside the shared workers'
// loops rather than after them (a batch producer gathering while the
// training step runs): parallel_for's contract and hand-out on threads
// named "<name>1", "<name>2", ..., started on first use and joined by the
// destructor. One loop at a time: a second caller, or a nested call, runs
// its loop alone.
class WorkerTeam {
 public:
  explicit WorkerTeam(std::string name);
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  void run(std::int64_t n, int threads, const std::function<void(std::int64_t i, int worker)>& body);

 private:
  std::unique_ptr<detail::WorkerSet> set_;
};

// Iterations a waiting thread spins before it sleeps, read from the
// environment when the workers start.
std::int64_t parallel_spin_count();
// The spin for the values of GOMP_SPINCOUNT and OMP_WAIT_POLICY (null: unset).
std::int64_t parallel_spin_count_from(const char* spincount, const char* wait_policy);

}  // namespace qorv::core
