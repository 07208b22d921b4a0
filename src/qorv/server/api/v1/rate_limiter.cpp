/*
 * Keeps the times of the admitted requests for each key and decides by counting those still inside
 * the window. is_allowed and check take the same path through decide and differ only in whether
 * the request is stamped. cleanup and the pruning in decide share cleanup_locked, which expects
 * the mutex to be held: it is not recursive, so decide must not call the public cleanup.
 */
#include "qorv/server/api/v1/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"

namespace qorv::server::api::v1 {

double RateLimiter::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RateLimiter::RateLimiter(std::int64_t requests, std::int64_t window_seconds, Clock clock)
    : requests_(requests), window_seconds_(window_seconds), clock_(std::move(clock)) {
  if (requests_ < 1) throw core::ValueError("requests must be at least 1");
  if (window_seconds_ < 1) throw core::ValueError("window_seconds must be at least 1");
}

std::string RateLimiter::_get_key(const std::string& api_key, const std::string& client_ip) {
  return api_key + ":" + client_ip;
}

std::pair<bool, LimitRecord> RateLimiter::is_allowed(const std::string& api_key, const std::string& client_ip) {
  return decide(_get_key(api_key, client_ip), true);
}

std::pair<bool, LimitRecord> RateLimiter::check(const std::string& api_key, const std::string& client_ip) {
  return decide(_get_key(api_key, client_ip), false);
}

std::pair<bool, LimitRecord> RateLimiter::decide(const std::string& key, bool record) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so that stamps enter a bucket in the order of the clock.
  const double now = clock_();
  const double window_start = now - static_cast<double>(window_seconds_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A key without a bucket has its full allowance; answering here keeps check from creating one.
    if (!record) return {true, {requests_, requests_, 0}};
    // Prunes before the insertion, since the new, still empty bucket would be erased too. If 900
    // of 1024 buckets survive, the next pass comes at 1800, so the cost of full scans stays spread
    // over many insertions.
    if (buckets_.size() >= prune_at_) {
      cleanup_locked(now);
      prune_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
    }
    it = buckets_.emplace(key, std::deque<double>{}).first;
  }
  auto& stamps = it->second;
  // Stamps are recorded in order, so the expired ones are at the front; a
  // stamp exactly at the window start no longer counts.
  while (!stamps.empty() && stamps.front() <= window_start) stamps.pop_front();
  const auto count = static_cast<std::int64_t>(stamps.size());
  const std::int64_t remaining = std::max<std::int64_t>(0, requests_ - count);
  // front() is valid here: the constructor demands at least 1 request, so reaching the limit means
  // there is a stamp.
  if (count >= requests_) return {false, {requests_, 0, retry_after(now - stamps.front())}};
  if (!record) return {true, {requests_, remaining, 0}};
  stamps.push_back(now);
  return {true, {requests_, remaining - 1, 0}};
}

std::int64_t RateLimiter::retry_after(double waited) const {
  // (oldest + window - now) truncated, plus 1, is window - ceil(waited) + 1
  // for a wait inside the window; taken in integers, since a window past a
  // double's 53 bits would round the sum, and the longest ones overflow it.
  const double window = static_cast<double>(window_seconds_);
  // With a window of 60 and 12.3 seconds waited, 13 whole seconds count as waited, 47 are left and
  // the answer is 48.
  const std::int64_t waited_whole =
      waited >= window ? window_seconds_ : static_cast<std::int64_t>(std::ceil(std::max(0.0, waited)));
  const std::int64_t left = std::max<std::int64_t>(0, window_seconds_ - waited_whole);
  return left < std::numeric_limits<std::int64_t>::max() ? left + 1 : left;
}

std::int64_t RateLimiter::cleanup() {
  std::lock_guard lock(mutex_);
  return cleanup_locked(clock_());
}

std::int64_t RateLimiter::cleanup_locked(double now) {
  const double cutoff = now - static_cast<double>(window_seconds_);
  std::int64_t removed = 0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // A bucket can be empty after check has dropped its expired stamps; testing that first keeps
    // back() off an empty deque.
    if (it->second.empty() || it->second.back() < cutoff) {
      it = buckets_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t RateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace qorv::server::api::v1
