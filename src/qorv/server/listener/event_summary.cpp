#include "qorv/server/listener/event_summary.hpp"

#include <numeric>

#include <fmt/format.h>

namespace qorv::server::listener {

namespace {

constexpr std::array<const char*, 4> kEventNames = {
    "refused (too many open connections)",
    "refused (too many from one address)",
    "displaced to make room for a new connection",
    "closed before their request was complete in time",
};

}  // namespace

EventSummary::EventSummary(std::chrono::milliseconds interval, int burst,
                           std::function<void(const std::string&)> write)
    : interval_(std::max(interval, std::chrono::milliseconds(1))), burst_(std::max(burst, 0)), write_(std::move(write)) {}

void EventSummary::note(ConnectionEvent event, const std::string& line, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (open_ && now - started_ >= interval_) write_counts(now);
  if (!open_) {
    open_ = true;
    started_ = now;
    written_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    if (write_) write_(line);
  } else {
    ++counted_[static_cast<std::size_t>(event)];
  }
}

void EventSummary::flush(Clock::time_point now, bool force) {
  std::lock_guard lock(mutex_);
  if (open_ && (force || now - started_ >= interval_)) write_counts(now);
}

void EventSummary::write_counts(Clock::time_point now) {
  // Closes the interval; the next event opens a new one.
  open_ = false;
  const auto total = std::accumulate(counted_.begin(), counted_.end(), std::int64_t{0});
  if (total == 0) return;
  std::string parts;
  for (std::size_t i = 0; i < counted_.size(); ++i) {
    if (counted_[i] == 0) continue;
    parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", counted_[i], kEventNames[i]);
  }
  counted_ = {};
  const double seconds = std::chrono::duration<double>(now - started_).count();
  if (write_) {
    write_(fmt::format("{} more connection event(s) in the last {:.1f}s, not logged one by one: {}", total, seconds,
                       parts));
  }
}

}  // namespace qorv::server::listener
