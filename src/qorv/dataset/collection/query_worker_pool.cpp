// Byte-budgeted worker threads of collection block streams.
#include "qorv/dataset/collection/query_worker_pool.hpp"

#include <algorithm>
#include <string>

namespace qorv::dataset {

// At least one thread starts, even for a count of zero or less. The threads use the mutex, the
// queues and the conditions, so threads_ is declared after them.
QueryWorkerPool::QueryWorkerPool(std::int64_t threads, std::int64_t budget_bytes) : budget_(budget_bytes) {
  threads_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(threads, 1)));
  for (std::int64_t k = 0; k < std::max<std::int64_t>(threads, 1); ++k) {
    threads_.emplace_back("qorv-query-" + std::to_string(k), [this] { work(); });
  }
}

QueryWorkerPool::~QueryWorkerPool() { shutdown(); }

// With a budget of 100 and 60 held, a job of 40 is admitted and one of 41 is not. Nothing is
// reserved here, and submit does not check again.
bool QueryWorkerPool::admits(std::int64_t bytes) const {
  std::lock_guard lock(m_);
  return !stopping_ && (held_ == 0 || held_ + bytes <= budget_);
}

void QueryWorkerPool::submit(std::size_t id, std::int64_t bytes, Task task) {
  {
    std::lock_guard lock(m_);
    queue_.push_back({id, bytes, std::move(task)});
    ++pending_;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
  }
  work_cv_.notify_one();
}

// Testing pending_ first keeps the caller from waiting for a result that cannot come. The result's
// bytes stay counted until release().
std::optional<QueryWorkerPool::Done> QueryWorkerPool::wait_next() {
  std::unique_lock lock(m_);
  if (pending_ == 0) return std::nullopt;
  done_cv_.wait(lock, [&] { return !done_.empty(); });
  Done d = std::move(done_.front());
  done_.pop_front();
  --pending_;
  return d;
}

void QueryWorkerPool::release(std::int64_t bytes) {
  std::lock_guard lock(m_);
  held_ -= bytes;
}

// The flag is set under the mutex so that a worker about to sleep cannot miss it.
void QueryWorkerPool::shutdown() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  // Every queued job still runs: jobs are never cancelled half-way, and the
  // threads leave only once the queue is empty.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(m_);
  done_.clear();
  pending_ = 0;
  held_ = 0;
}

std::int64_t QueryWorkerPool::peak_bytes() const {
  std::lock_guard lock(m_);
  return peak_;
}

void QueryWorkerPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Waking to an empty queue means the pool is stopping.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Done d{job.id, {}, {}, job.bytes};
    try {
      d.result = job.task();
    } catch (...) {
      // The exception travels to the consumer inside Done instead of ending the thread.
      d.error = std::current_exception();
    }
    {
      std::lock_guard lock(m_);
      done_.push_back(std::move(d));
    }
    done_cv_.notify_all();
  }
}

}  // namespace qorv::dataset
