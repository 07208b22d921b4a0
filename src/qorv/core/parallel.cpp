// The worker set is created on first use and grows to the largest team
// asked for; it is a function-local static, so its threads are joined when
// the program ends, before anything they touch is destroyed.
#include "qorv/core/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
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

// A few microseconds of pause spins (tens of nanoseconds each): enough to
// catch the next loop of a training step on idle cores, short enough not to
// matter on busy ones.
constexpr std::int64_t kDefaultSpin = 2'000;

}  // namespace

std::int64_t parallel_spin_count_from(const char* spincount, const char* wait_policy) {
  if (spincount != nullptr) {
    try {
      return std::max<std::int64_t>(0, std::stoll(spincount));
    } catch (...) {
    }
  }
  if (wait_policy != nullptr) {
    const std::string policy(wait_policy);
    if (policy == "active" || policy == "ACTIVE") return 30'000'000;
    if (policy == "passive" || policy == "PASSIVE") return 0;
  }
  return kDefaultSpin;
}

namespace detail {

class WorkerSet {
 public:
  explicit WorkerSet(std::string name) : name_(std::move(name)) {}
  ~WorkerSet() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    for (Slot& slot : slots_) slot.wake.notify_one();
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
    // Only the team is called: the other workers sleep on.
    {
      std::lock_guard lock(m_);
      ++generation_;
      gate_.store(static_cast<std::uint64_t>(static_cast<std::uint32_t>(generation_)) << 32, std::memory_order_relaxed);
      for (int h = 0; h < team - 1; ++h) slots_[static_cast<std::size_t>(h)].call.store(generation_, std::memory_order_release);
    }
    for (int h = 0; h < team - 1; ++h) slots_[static_cast<std::size_t>(h)].wake.notify_one();
    work(0);
    // Every index is handed out. Helpers that have not joined by now would
    // find nothing to do: close the loop to them, so one the scheduler has
    // not run yet costs nothing, and wait for those working. Spin a little,
    // then sleep.
    std::uint64_t gate = gate_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    for (std::int64_t s = 0; (gate & kActive) != 0 && s < spin_; ++s) {
      QORV_PAUSE();
      gate = gate_.load(std::memory_order_acquire);
    }
    if ((gate & kActive) != 0) {
      std::unique_lock lock(m_);
      done_.wait(lock, [&] { return (gate_.load(std::memory_order_acquire) & kActive) == 0; });
    }
    body_ = nullptr;
    if (error_) std::rethrow_exception(error_);
    return true;
  }

  std::int64_t spin() const { return spin_; }

 private:
  // A worker's call: the generation of the last loop it was asked to join.
  struct Slot {
    std::atomic<std::uint64_t> call{0};
    std::condition_variable wake;
  };

  void grow(int helpers) {
    while (static_cast<int>(threads_.size()) < helpers) {
      const int index = static_cast<int>(threads_.size()) + 1;
      Slot& slot = slots_.emplace_back();
      threads_.emplace_back([this, index, &slot] { loop(index, slot); });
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

  void loop(int index, Slot& slot) {
    // Named apart from the system's "qorv-*" threads; without a name of its
    // own a worker would carry the name of whichever thread created it.
    const std::string name = name_ + std::to_string(index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::uint64_t seen = 0;
    for (;;) {
      // Spin briefly on the worker's call, then sleep.
      for (std::int64_t s = 0; slot.call.load(std::memory_order_acquire) == seen && s < spin_; ++s) QORV_PAUSE();
      {
        std::unique_lock lock(m_);
        slot.wake.wait(lock, [&] { return stopping_ || slot.call.load(std::memory_order_relaxed) != seen; });
        if (stopping_) return;
        seen = slot.call.load(std::memory_order_relaxed);
      }
      if (!join(static_cast<std::uint32_t>(seen))) continue;  // the loop is over or closed
      work(index);
      const std::uint64_t gate = gate_.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if ((gate & kClosed) != 0 && (gate & kActive) == 0) {
        std::lock_guard lock(m_);
        done_.notify_all();
      }
    }
  }

  // Enters the loop of generation `tag` unless the caller has closed it.
  bool join(std::uint32_t tag) {
    std::uint64_t gate = gate_.load(std::memory_order_acquire);
    while ((gate >> 32) == tag && (gate & kClosed) == 0) {
      if (gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // The current loop's gate: its generation (low 32 bits) in the high word,
  // then a closed flag and the number of helpers working in it.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
  static constexpr std::uint64_t kActive = kClosed - 1;

  const std::string name_;
  const std::int64_t spin_ = parallel_spin_count_from(std::getenv("GOMP_SPINCOUNT"), std::getenv("OMP_WAIT_POLICY"));
  std::mutex busy_;  // one loop at a time on the shared workers
  std::mutex m_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  const std::function<void(std::int64_t, int)>* body_ = nullptr;
  std::int64_t n_ = 0;
  std::atomic<std::int64_t> next_{0};
  std::atomic<std::uint64_t> gate_{0};
  std::mutex error_m_;
  std::exception_ptr error_;
  std::deque<Slot> slots_;  // by worker, from 1; a worker keeps a reference to its own
  std::vector<std::thread> threads_;
};

}  // namespace detail

namespace {

detail::WorkerSet& workers() {
  static detail::WorkerSet set("qorv.loop");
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

WorkerTeam::WorkerTeam(std::string name) : set_(std::make_unique<detail::WorkerSet>(std::move(name))) {}

WorkerTeam::~WorkerTeam() = default;

void WorkerTeam::run(std::int64_t n, int threads, const std::function<void(std::int64_t, int)>& body) {
  if (n <= 0) return;
  const int team = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), n));
  if (team <= 1 || t_inside_loop) return run_alone(n, body);
  if (!set_->run(n, team, body)) run_alone(n, body);
}

}  // namespace qorv::core
