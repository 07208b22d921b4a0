// Parallel loops on one shared, persistent set of worker threads. Waiting
// workers spin briefly, then yield their core for a moment, then sleep on a
// condition variable, so a loop never burns cores that another process
// needs; OMP_WAIT_POLICY or GOMP_SPINCOUNT, when the user sets them, set the
// spin as they would for an OpenMP runtime. A loop waits only for the
// workers that took part in it: one the scheduler has not run yet when
// every index is handed out is left out.
//
// Results never depend on the thread count: every index runs exactly once,
// and a body may only write what its own index owns (per-worker scratch is
// addressed by the worker number passed in).
#pragma once

#include <cstdint>
#include <functional>

namespace qorv::core {

// Runs body(i, worker) for every i in [0, n) on up to `threads` workers;
// the calling thread is worker 0, so worker < threads. Indices are handed
// out one at a time. Nested calls, and calls while another thread's loop
// holds the workers, run on the calling thread alone. The first exception
// a body throws is rethrown after every worker has stopped.
void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t i, int worker)>& body);

// How a waiting worker waits: `spin` pause iterations, then yielding its
// core for up to `yield_micros`, then sleeping.
struct ParallelWaitPolicy {
  std::int64_t spin = 0;
  std::int64_t yield_micros = 0;
  bool operator==(const ParallelWaitPolicy&) const = default;
};
// The policy the workers follow, from the environment at their start.
ParallelWaitPolicy parallel_wait_policy();
// The policy for the values of GOMP_SPINCOUNT and OMP_WAIT_POLICY (null: unset).
ParallelWaitPolicy parallel_wait_policy_from(const char* spincount, const char* wait_policy);

}  // namespace qorv::core
