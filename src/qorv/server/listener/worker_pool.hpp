// The threads that run routes. The listener's I/O threads only move bytes;
// every request's route work (key checks, loads, decodes) is queued here.
// The queue needs no bound of its own: each connection has at most one
// request in it, and connections are capped.
#pragma once

#include <chrono>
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
  // As stop, waiting for the running tasks until `deadline` only: the
  // number of tasks still running then (their threads are left running,
  // not joined), 0 when every thread is joined.
  int stop_until(std::chrono::steady_clock::time_point deadline);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qorv::server::listener
