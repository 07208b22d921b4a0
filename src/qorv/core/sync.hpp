// Thread building blocks: a bounded blocking queue, an event, and a named
// thread that is always joined (never detached) when it goes out of scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qorv::core {

class Event {
 public:
  void set() {
    { std::lock_guard lock(m_); flag_ = true; }
    cv_.notify_all();
  }
  void clear() { std::lock_guard lock(m_); flag_ = false; }
  bool is_set() const { std::lock_guard lock(m_); return flag_; }
  void wait() { std::unique_lock lock(m_); cv_.wait(lock, [&] { return flag_; }); }
  // True when set before the timeout.
  bool wait_for(std::chrono::duration<double> timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return flag_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// A FIFO of at most `capacity` items (0 = unbounded). close() wakes every
// waiter; after it, put() refuses and get() drains what is left.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  // False when the queue was closed (item not added).
  bool put(T item) {
    std::unique_lock lock(m_);
    not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // Waits at most `timeout`; false on timeout or close.
  bool put_for(T item, std::chrono::duration<double> timeout) {
    std::unique_lock lock(m_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // nullopt once closed and empty.
  std::optional<T> get() {
    std::unique_lock lock(m_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }
  // nullopt on timeout, or once closed and empty.
  std::optional<T> get_for(std::chrono::duration<double> timeout) {
    std::unique_lock lock(m_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }
  std::optional<T> try_get() {
    std::lock_guard lock(m_);
    return pop_locked();
  }
  void close() {
    { std::lock_guard lock(m_); closed_ = true; }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const { std::lock_guard lock(m_); return closed_; }
  std::size_t size() const { std::lock_guard lock(m_); return items_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The name of the calling thread as the system knows it ("qorv-..."), which
// may be longer than the 15 characters the OS keeps.
const std::string& current_thread_name();
void set_current_thread_name(const std::string& name);

// A thread with a name that joins in its destructor and in join(). Whoever
// owns it must stop the work (an Event, a closed queue) before it dies.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  ~NamedThread() { join(); }
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    name_ = std::move(other.name_);
    return *this;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace qorv::core
