// Sliding-window request counting per bucket (caller identity and client
// address): at most `requests` admitted requests in any `window_seconds`.
// Time comes from a steady clock, so a clock change cannot open or close a
// window; stale buckets are pruned as the table grows, so it stays bounded
// by the callers of one window. All calls are serialised by one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qorv::server::api::v1 {

struct LimitRecord {
  std::int64_t limit = 0;
  std::int64_t remaining = 0;
  std::int64_t retry_after = 0;
};

class RateLimiter {
 public:
  // Seconds of a steady clock.
  using Clock = std::function<double()>;
  static double steady_seconds();

  // ValueError when either is below 1.
  RateLimiter(std::int64_t requests, std::int64_t window_seconds, Clock clock = steady_seconds);

  static std::string _get_key(const std::string& api_key, const std::string& client_ip);
  // Admits and records the request, or refuses it (not recorded).
  std::pair<bool, LimitRecord> is_allowed(const std::string& api_key, const std::string& client_ip);
  // Whether a request would be admitted now; records nothing.
  std::pair<bool, LimitRecord> check(const std::string& api_key, const std::string& client_ip);
  // Removes the buckets with no stamp inside the window; returns how many.
  std::int64_t cleanup();

  std::int64_t requests() const { return requests_; }
  std::int64_t window_seconds() const { return window_seconds_; }
  std::size_t bucket_count() const;

 private:
  std::pair<bool, LimitRecord> decide(const std::string& key, bool record);
  std::int64_t cleanup_locked(double now);
  // The seconds a refused caller waits, `waited` after its oldest stamp.
  std::int64_t retry_after(double waited) const;

  std::int64_t requests_;
  std::int64_t window_seconds_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<double>> buckets_;
  std::size_t prune_at_ = 1024;
};

}  // namespace qorv::server::api::v1
