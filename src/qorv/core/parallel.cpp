// The worker set is created on first use and grows to the largest team
// asked for; it is a function-local static, so its threads are joined when
// the program ends, before anything they touch is destroyed.
#include "qorv/core/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QORV_PAUSE() _mm_pause()
#else
#define QORV_PAUSE() ((void)0)
#endif

namespace qorv::core {

namespace {

thread_local bool t_inside_loop = false;

std::int64_t spin_from_env() {
  if (const char* n = std::getenv("GOMP_SPINCOUNT")) {
    try {
      return std::max<std::int64_t>(0, std::stoll(n));
    } catch (...) {
    }
  }
  if (const char* p = std::getenv("OMP_WAIT_POLICY")) {
    const std::string policy(p);
    if (policy == "active" || policy == "ACTIVE") return 30'000'000;
    if (policy == "passive" || policy == "PASSIVE") return 0;
  }
  // A few microseconds: enough to catch the next loop of a training step
  // on idle cores, short enough not to matter on busy ones.
  return 2'000;
}

class WorkerSet {
 public:
  ~WorkerSet() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // False when another loop holds the workers (the caller then runs alone).
  bool run(std::int64_t n, int team, const std::function<void(std::int64_t, int)>& body) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    grow(team - 1);
    body_ = &body;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    const int helpers = team - 1;
    pending_.store(helpers, std::memory_order_relaxed);
    {
      std::lock_guard lock(m_);
      team_ = helpers;
      ++generation_;
      generation_seen_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
    work(0);
    // Wait for the helpers: spin a little, then sleep.
    for (std::int64_t s = 0; pending_.load(std::memory_order_acquire) != 0 && s < spin_; ++s) QORV_PAUSE();
    if (pending_.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(m_);
      done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    body_ = nullptr;
    if (error_) std::rethrow_exception(error_);
    return true;
  }

  std::int64_t spin() const { return spin_; }

 private:
  void grow(int helpers) {
    while (static_cast<int>(threads_.size()) < helpers) {
      const int index = static_cast<int>(threads_.size()) + 1;
      threads_.emplace_back([this, index] { loop(index); });
    }
  }

  void work(int worker) {
    t_inside_loop = true;
    for (;;) {
      const std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_) break;
      try {
        (*body_)(i, worker);
      } catch (...) {
        std::lock_guard lock(error_m_);
        if (!error_) error_ = std::current_exception();
        next_.store(n_, std::memory_order_relaxed);  // hand out nothing more
      }
    }
    t_inside_loop = false;
  }

  void loop(int index) {
    // Named apart from the system's "qorv-*" threads; without a name of its
    // own a worker would carry the name of whichever thread created it.
    const std::string name = "qorv.loop" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::uint64_t seen = 0;
    for (;;) {
      // Spin briefly on the published generation before sleeping.
      for (std::int64_t s = 0; generation_seen_.load(std::memory_order_acquire) == seen && s < spin_; ++s) QORV_PAUSE();
      int team;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stopping_) return;
        team = team_;
      }
      if (index > team) continue;  // not part of this loop's team
      work(index);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(m_);
        done_.notify_all();
      }
    }
  }

  const std::int64_t spin_ = spin_from_env();
  std::mutex busy_;  // one loop at a time on the shared workers
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> generation_seen_{0};
  int team_ = 0;
  bool stopping_ = false;
  const std::function<void(std::int64_t, int)>* body_ = nullptr;
  std::int64_t n_ = 0;
  std::atomic<std::int64_t> next_{0};
  std::atomic<int> pending_{0};
  std::mutex error_m_;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

WorkerSet& workers() {
  static WorkerSet set;
  return set;
}

void run_alone(std::int64_t n, const std::function<void(std::int64_t, int)>& body) {
  for (std::int64_t i = 0; i < n; ++i) body(i, 0);
}

}  // namespace

void parallel_for(std::int64_t n, int threads, const std::function<void(std::int64_t, int)>& body) {
  if (n <= 0) return;
  const int team = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), n));
  if (team <= 1 || t_inside_loop) return run_alone(n, body);
  if (!workers().run(n, team, body)) run_alone(n, body);
}

std::int64_t parallel_spin_count() { return workers().spin(); }

}  // namespace qorv::core
