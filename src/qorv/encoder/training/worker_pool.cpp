/*
 * Runs tasks on worker threads that loop over one shared queue, each task wrapped so that its
 * exception reaches the future from submit() instead of ending the worker's loop.
 */
#include "qorv/encoder/training/worker_pool.hpp"

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

WorkerPool::WorkerPool(std::int64_t workers, std::string name_prefix) : tasks_(0) {
  if (workers < 1) throw core::ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(workers));
  for (std::int64_t i = 0; i < workers; ++i) {
    threads_.emplace_back(fmt::format("{}-{}", name_prefix, i), [this] {
      while (auto task = tasks_.get()) (*task)();
    });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

std::future<void> WorkerPool::submit(std::function<void()> task) {
  // std::function needs a copyable callable and packaged_task can only be moved, so the queued
  // lambda holds it through a shared pointer.
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  auto future = packaged->get_future();
  if (!tasks_.put([packaged] { (*packaged)(); })) {
    throw core::RuntimeError("cannot schedule new futures after shutdown");
  }
  return future;
}

void WorkerPool::shutdown() {
  // Closing lets the workers drain what is queued before they see the end.
  tasks_.close();
  for (auto& t : threads_) t.join();
}

}  // namespace qorv::encoder
