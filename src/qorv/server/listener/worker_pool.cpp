/*
 * Threads started by the constructor take tasks in arrival order from one queue; mutex_ guards
 * that queue, the stop flag and the count of running tasks.
 */
#include "qorv/server/listener/worker_pool.hpp"

#include <algorithm>

namespace qorv::server::listener {

WorkerPool::WorkerPool(int threads) {
  // Zero or a negative count still gives one thread.
  const int n = std::max(1, threads);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // Threads joined by an earlier call are no longer joinable, so the destructor may follow an
    // explicit stop().
    if (t.joinable()) t.join();
  }
  // `dropped` releases what its tasks held here, outside the lock.
}

int WorkerPool::stop_until(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    // With stopping_ set, no worker can raise running_ again, so it only falls. After a timeout
    // the threads stay joinable, and the destructor still waits for them.
    if (!idle_.wait_until(lock, deadline, [this] { return running_ == 0; })) return running_;
  }
  stop();
  return 0;
}

void WorkerPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Runs unlocked, so tasks overlap and may submit others; an exception escaping one would end
    // the process.
    task();
    // What the task held goes before it counts as done.
    task = nullptr;
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace qorv::server::listener
