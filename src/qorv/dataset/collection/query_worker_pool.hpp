// The "qorv-query" worker threads of one collection block stream. Jobs are
// admitted against a byte budget: a job's result counts from its submission
// until the consumer takes it, and a new job is admitted only while the
// counted bytes stay within the budget (a single job larger than the budget
// runs alone). Work therefore runs ahead of a slow consumer no further than
// the budget allows. Results come back in completion order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/core/sync.hpp"

namespace qorv::dataset {

class QueryWorkerPool {
 public:
  using Task = std::function<core::NdArray<float>()>;

  struct Done {
    std::size_t id = 0;
    core::NdArray<float> result{};
    std::exception_ptr error{};
    std::int64_t bytes = 0;
  };

  // Starts `threads` threads named "qorv-query-<k>".
  QueryWorkerPool(std::int64_t threads, std::int64_t budget_bytes);
  ~QueryWorkerPool();
  QueryWorkerPool(const QueryWorkerPool&) = delete;
  QueryWorkerPool& operator=(const QueryWorkerPool&) = delete;

  // Whether a job whose result takes `bytes` may be submitted now.
  bool admits(std::int64_t bytes) const;
  void submit(std::size_t id, std::int64_t bytes, Task task);
  // The next finished job, waiting for one; nullopt when none is pending.
  std::optional<Done> wait_next();
  // The consumer took a finished result of `bytes`.
  void release(std::int64_t bytes);
  // Waits for every submitted job to finish and joins the threads; results
  // not yet taken are dropped. Idempotent.
  void shutdown();
  // Most bytes counted at once.
  std::int64_t peak_bytes() const;

 private:
  struct Job {
    std::size_t id;
    std::int64_t bytes;
    Task task;
  };
  void work();

  const std::int64_t budget_;
  mutable std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Job> queue_;
  std::deque<Done> done_;
  std::int64_t pending_ = 0;  // submitted, not yet taken by wait_next
  std::int64_t held_ = 0;     // bytes submitted and not released
  std::int64_t peak_ = 0;
  bool stopping_ = false;
  std::vector<core::NamedThread> threads_;
};

}  // namespace qorv::dataset
