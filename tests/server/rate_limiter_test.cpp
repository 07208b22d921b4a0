#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/server/api/v1/rate_limiter.hpp"

using qorv::server::api::v1::RateLimiter;

namespace {

struct FakeClock {
  double now = 1000.0;
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(RateLimiter, SlidingWindowWorkedExample) {
  FakeClock clock;
  RateLimiter limiter(3, 60, clock.fn());
  struct Step {
    double at;
    bool admitted;
    std::int64_t remaining, retry_after;
  };
  // Refusals do not prolong the wait: it stays tied to the oldest stamp.
  const Step steps[] = {{0, true, 2, 0},   {10, true, 1, 0},   {20, true, 0, 0}, {30, false, 0, 31},
                        {30, false, 0, 31}, {59.5, false, 0, 1}, {60, true, 0, 0}, {60.5, false, 0, 10}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    clock.now = 1000.0 + s.at;
    const auto [ok, record] = limiter.is_allowed("key", "10.0.0.1");
    EXPECT_EQ(ok, s.admitted);
    EXPECT_EQ(record.limit, 3);
    EXPECT_EQ(record.remaining, s.remaining);
    EXPECT_EQ(record.retry_after, s.retry_after);
  }
  // Other identities and other addresses have buckets of their own; a check
  // records nothing.
  EXPECT_TRUE(limiter.is_allowed("key", "10.0.0.2").first);
  EXPECT_TRUE(limiter.is_allowed("other", "10.0.0.1").first);
  EXPECT_FALSE(limiter.check("key", "10.0.0.1").first);
  EXPECT_EQ(limiter.check("new", "x").second.remaining, 3);
  EXPECT_EQ(limiter.bucket_count(), 3u);
}

TEST(RateLimiter, CleanupAndPruningBoundTheTable) {
  FakeClock clock;
  RateLimiter limiter(2, 10, clock.fn());
  limiter.is_allowed("a", "1");
  clock.now += 5;
  limiter.is_allowed("b", "1");
  clock.now += 5;  // "a" is exactly one window old: kept
  EXPECT_EQ(limiter.cleanup(), 0);
  clock.now += 0.5;
  EXPECT_EQ(limiter.cleanup(), 1);
  EXPECT_EQ(limiter.bucket_count(), 1u);
  // Callers of one window each leave a bucket; later ones find the table
  // pruned of the stale buckets rather than grown past them.
  for (int round = 0; round < 5; ++round) {
    clock.now += 20;
    for (int i = 0; i < 3000; ++i) limiter.is_allowed("k", std::to_string(round) + "." + std::to_string(i));
  }
  EXPECT_LE(limiter.bucket_count(), 6000u);
  EXPECT_THROW(RateLimiter(0, 10), qorv::core::ValueError);
  EXPECT_THROW(RateLimiter(1, 0), qorv::core::ValueError);
}

// Every window the settings accept gives the true wait: one past a
// double's 53 bits, and the longest, never a rounded or wrapped one.
TEST(RateLimiter, RetryAfterHoldsForEveryWindow) {
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kPast53Bits = (std::int64_t{1} << 53) + 1;
  struct Case {
    std::int64_t window;
    double waited;
    std::int64_t retry_after;
  };
  const Case cases[] = {
      {1, 0, 2},  // the same instant: the whole window, plus 1
      {1, 0.25, 1},
      {60, 30, 31},
      {kPast53Bits, 10, kPast53Bits - 9},
      {kPast53Bits, 10.5, kPast53Bits - 10},
      {kLongest, 0.5, kLongest},
      {kLongest, 1000, kLongest - 999},
      {kLongest, 0, kLongest},  // window + 1 has no int64: the longest wait there is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << " after " << c.waited);
    FakeClock clock;
    RateLimiter limiter(1, c.window, clock.fn());
    ASSERT_TRUE(limiter.is_allowed("key", "10.0.0.1").first);
    clock.now += c.waited;
    const auto [ok, record] = limiter.is_allowed("key", "10.0.0.1");
    EXPECT_FALSE(ok);
    EXPECT_EQ(record.retry_after, c.retry_after);
  }
}
