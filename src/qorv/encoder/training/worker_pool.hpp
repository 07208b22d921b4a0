// A fixed pool of named worker threads for the short parallel passes of the
// encoder (batch gathering, training-data preparation). Tasks run in
// submission order as threads free up; shutdown() — also run by the
// destructor — lets every queued and running task finish and joins every
// thread, so a pool never outlives the data its tasks touch when it is
// declared after that data.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qorv/core/sync.hpp"

namespace qorv::encoder {

class WorkerPool {
 public:
  // Threads are named "<name_prefix>-0", "<name_prefix>-1", ...
  WorkerPool(std::int64_t workers, std::string name_prefix);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The future's get() waits for the task and rethrows its error.
  std::future<void> submit(std::function<void()> task);
  // Waits for every submitted task, then joins the threads. Idempotent.
  void shutdown();
  std::int64_t size() const { return static_cast<std::int64_t>(threads_.size()); }

 private:
  core::BoundedQueue<std::function<void()>> tasks_;
  std::vector<core::NamedThread> threads_;
};

}  // namespace qorv::encoder
