/*
 * Limits log volume by writing the first lines of an interval and tallying the rest by kind.
 * note() closes an expired interval before it handles its event, and opens a new one if none is
 * open; flush() closes one without needing an event. Both hold mutex_ while write_counts() reports
 * and resets the tallies.
 */
#include "qorv/server/listener/event_summary.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qorv::server::listener {

namespace {

// Indexed by the enum's value, so the order must match ConnectionEvent.
constexpr std::array<const char*, 4> kEventNames = {
    "refused (too many open connections)",
    "refused (too many from one address)",
    "displaced to make room for a new connection",
    "closed before their request was complete in time",
};

}  // namespace

const char* event_kind(ConnectionEvent event) { return kEventNames[static_cast<std::size_t>(event)]; }

// An interval of zero would expire at every event and reset written_, so with a positive burst
// nothing would be counted; hence the 1 ms floor. A burst of 0 counts every line.
EventSummary::EventSummary(std::chrono::milliseconds interval, int burst, std::string what,
                           std::vector<std::string> kinds, std::function<void(const std::string&)> write)
    : interval_(std::max(interval, std::chrono::milliseconds(1))),
      burst_(std::max(burst, 0)),
      what_(std::move(what)),
      write_(std::move(write)) {
  for (auto& kind : kinds) counted_.emplace_back(std::move(kind), 0);
}

EventSummary::EventSummary(std::chrono::milliseconds interval, int burst,
                           std::function<void(const std::string&)> write)
    : EventSummary(interval, burst, "connection event(s)", {kEventNames.begin(), kEventNames.end()},
                   std::move(write)) {}

void EventSummary::note(const std::string& kind, const std::string& line, Clock::time_point now) {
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
    return;
  }
  auto it = std::find_if(counted_.begin(), counted_.end(), [&](const auto& c) { return c.first == kind; });
  if (it == counted_.end()) it = counted_.emplace(counted_.end(), kind, 0);
  ++it->second;
}

void EventSummary::flush(Clock::time_point now, bool force) {
  std::lock_guard lock(mutex_);
  if (open_ && (force || now - started_ >= interval_)) write_counts(now);
}

void EventSummary::write_counts(Clock::time_point now) {
  // Closes the interval; the next event opens a new one.
  open_ = false;
  std::int64_t total = 0;
  std::string parts;
  // Counts are zeroed but their entries kept, so a kind holds its place in later lines.
  for (auto& [kind, count] : counted_) {
    if (count == 0) continue;
    total += count;
    parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", count, kind);
    count = 0;
  }
  // An interval whose lines all fitted the burst ends silently.
  if (total == 0) return;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  if (write_) {
    write_(fmt::format("{} more {} in the last {:.1f}s, not logged one by one: {}", total, what_, seconds, parts));
  }
}

}  // namespace qorv::server::listener
