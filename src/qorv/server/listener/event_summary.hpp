// Log lines that a client can cause at will (connections refused at a cap,
// displaced to make room, closed at a deadline; answers, however fast they
// are asked for) would let a flood grow the log without bound if each were
// written. In every interval the first `burst` lines are written as they
// come; the rest are only counted by kind, and one line with the counts is
// written when the interval ends. The log thus grows by at most burst + 1
// lines per interval and per summary, however many events arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qorv::server::listener {

enum class ConnectionEvent { refused_total, refused_per_client, displaced, timed_out };

// How the counts line names a connection event.
const char* event_kind(ConnectionEvent event);

class EventSummary {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the events in the counts line ("connection event(s)");
  // `kinds` gives the order of the counts of the kinds known ahead, others
  // follow in the order first counted. `write` takes one line per call; it
  // is called under this object's lock, so it must not call back.
  EventSummary(std::chrono::milliseconds interval, int burst, std::string what, std::vector<std::string> kinds,
               std::function<void(const std::string&)> write);
  // The summary of the listener's connection events.
  EventSummary(std::chrono::milliseconds interval, int burst, std::function<void(const std::string&)> write);

  // Writes `line` when the interval's burst is not used up, else counts it
  // under `kind`. Any thread.
  void note(const std::string& kind, const std::string& line, Clock::time_point now = Clock::now());
  void note(ConnectionEvent event, const std::string& line, Clock::time_point now = Clock::now()) {
    note(event_kind(event), line, now);
  }
  // Writes the counts once their interval has ended (`now` or not, with
  // `force`: at shutdown). Any thread.
  void flush(Clock::time_point now = Clock::now(), bool force = false);

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void write_counts(Clock::time_point now);

  const std::chrono::milliseconds interval_;
  const int burst_;
  const std::string what_;
  const std::function<void(const std::string&)> write_;
  std::mutex mutex_;
  Clock::time_point started_{};
  bool open_ = false;  // an interval has started and not been closed
  int written_ = 0;
  // Counts per kind, in the order they are written.
  std::vector<std::pair<std::string, std::int64_t>> counted_;
};

}  // namespace qorv::server::listener
