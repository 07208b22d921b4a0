// The threads that run routes. The listener's I/O threads only move bytes;
// every request's route work (key checks, loads, decodes) is queued here.
// The queue needs no bound of its own: each connection has at most one
// request in it, and connections are capped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::server::listener {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping.
  bool submit(std::function<void()> task);
  // Lets the running tasks end, drops the queued ones and joins the threads.
  // Idempotent.
  void stop();
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qorv::server::listener
