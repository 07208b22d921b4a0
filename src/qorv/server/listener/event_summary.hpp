// The listener's own connection events (a connection refused at a cap,
// displaced to make room, or closed at a deadline before its request was
// whole) cost a client nothing to cause, so one line each would let a flood
// grow the log without bound. In every interval the first `burst` events are
// written as they happen; the rest are only counted, and one line with the
// counts is written when the interval ends. The log thus grows by at most
// burst + 1 lines per interval however many connections arrive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qorv::server::listener {

enum class ConnectionEvent { refused_total, refused_per_client, displaced, timed_out };

class EventSummary {
 public:
  using Clock = std::chrono::steady_clock;

  // `write` takes one line per call; it is called under this object's lock,
  // so it must not call back.
  EventSummary(std::chrono::milliseconds interval, int burst, std::function<void(const std::string&)> write);

  // Writes `line` when the interval's burst is not used up, else counts it.
  // Any thread.
  void note(ConnectionEvent event, const std::string& line, Clock::time_point now = Clock::now());
  // Writes the counts once their interval has ended (`now` or not, with
  // `force`: at shutdown). Any thread.
  void flush(Clock::time_point now = Clock::now(), bool force = false);

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void write_counts(Clock::time_point now);

  const std::chrono::milliseconds interval_;
  const int burst_;
  const std::function<void(const std::string&)> write_;
  std::mutex mutex_;
  Clock::time_point started_{};
  bool open_ = false;  // an interval has started and not been closed
  int written_ = 0;
  std::array<std::int64_t, 4> counted_{};
};

}  // namespace qorv::server::listener
