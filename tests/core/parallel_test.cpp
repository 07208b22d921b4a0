// The shared worker set behind parallel_for: every index once, errors
// rethrown, nested and competing loops. Run under ThreadSanitizer these
// also check the hand-over between the caller and the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qorv/core/parallel.hpp"

using qorv::core::parallel_for;

namespace {

// Runs a loop whose body writes only its own slot; the result counts how
// often each index ran and checks the worker number stays below the team.
std::vector<int> run_counted(std::int64_t n, int threads) {
  std::vector<int> hits(static_cast<std::size_t>(n), 0);
  std::atomic<bool> bad_worker{false};
  parallel_for(n, threads, [&](std::int64_t i, int worker) {
    if (worker < 0 || worker >= threads) bad_worker = true;
    hits[static_cast<std::size_t>(i)] += 1;
  });
  EXPECT_FALSE(bad_worker);
  return hits;
}

}  // namespace

TEST(Parallel, EveryIndexRunsOnceForAnyTeam) {
  for (const auto& [n, threads] : std::vector<std::pair<std::int64_t, int>>{{0, 4}, {1, 4}, {3, 8}, {1000, 1},
                                                                           {1000, 4}, {5000, 7}}) {
    const auto hits = run_counted(n, threads);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)], 1) << n << " " << threads;
  }
}

TEST(Parallel, FirstErrorIsRethrownAndWorkersStayUsable) {
  EXPECT_THROW(parallel_for(200, 4,
                            [](std::int64_t i, int) {
                              if (i % 50 == 7) throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  const auto hits = run_counted(300, 4);
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(Parallel, NestedLoopsRunInline) {
  std::vector<std::atomic<int>> inner(64);
  parallel_for(8, 4, [&](std::int64_t i, int) {
    parallel_for(8, 4, [&](std::int64_t j, int worker) {
      EXPECT_EQ(worker, 0);
      inner[static_cast<std::size_t>(i * 8 + j)] += 1;
    });
  });
  for (const auto& v : inner) EXPECT_EQ(v.load(), 1);
}

TEST(Parallel, LoopsFromSeveralThreadsAtOnce) {
  // Only one loop holds the workers at a time; the others run on their own
  // thread. Each caller must still see every one of its indices once.
  constexpr int kCallers = 4;
  std::vector<std::vector<int>> results(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 20; ++round) {
          auto hits = run_counted(257, 3);
          for (int h : hits) {
            if (h != 1) return;
          }
          results[static_cast<std::size_t>(c)].push_back(round);
        }
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r.size(), 20u);
}

TEST(Parallel, ManyShortLoopsOfChangingTeams) {
  // Helpers that wake late for one loop must neither enter the next with a
  // worker number of the old team nor be waited for once the work is gone.
  for (int round = 0; round < 3000; ++round) {
    const int threads = 1 + round % 7;
    const std::int64_t n = 1 + round % 5;
    const auto hits = run_counted(n, threads);
    for (int h : hits) ASSERT_EQ(h, 1) << "round " << round;
  }
}

TEST(Parallel, SpinFollowsTheUsersSetting) {
  using qorv::core::parallel_spin_count_from;
  const std::int64_t fallback = parallel_spin_count_from(nullptr, nullptr);
  EXPECT_GT(fallback, 0);
  struct Case {
    const char* spincount;
    const char* policy;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"0", nullptr, 0},
                                         {"5000", "passive", 5000},
                                         {"-3", nullptr, 0},
                                         {nullptr, "passive", 0},
                                         {nullptr, "PASSIVE", 0},
                                         {nullptr, "active", 30'000'000},
                                         {"many", "passive", 0},
                                         {"many", nullptr, fallback},
                                         {nullptr, "sometimes", fallback}}) {
    EXPECT_EQ(parallel_spin_count_from(c.spincount, c.policy), c.want)
        << (c.spincount ? c.spincount : "-") << " " << (c.policy ? c.policy : "-");
  }
}

TEST(Parallel, ATeamOfItsOwnRunsBesideTheSharedWorkers) {
  // A team loop while the shared workers run another thread's loops: both
  // keep their contract, and neither waits for the other's workers.
  qorv::core::WorkerTeam team("qorv-test-team");
  std::vector<int> shared_rounds;
  {
    std::jthread busy([&] {
      for (int round = 0; round < 50; ++round) {
        const auto hits = run_counted(97, 4);
        if (std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; })) shared_rounds.push_back(round);
      }
    });
    for (int round = 0; round < 50; ++round) {
      const std::int64_t n = 1 + round % 9;
      const int threads = 1 + round % 5;
      std::vector<int> hits(static_cast<std::size_t>(n), 0);
      std::atomic<bool> bad_worker{false};
      const bool in_team = threads > 1 && n > 1;  // else the caller runs the loop as a plain one
      team.run(n, threads, [&](std::int64_t i, int worker) {
        if (worker < 0 || worker >= threads) bad_worker = true;
        hits[static_cast<std::size_t>(i)] += 1;
        // A shared loop from inside a team's body runs on its thread alone.
        parallel_for(3, 4, [&](std::int64_t, int inner) {
          if (in_team && inner != 0) bad_worker = true;
        });
      });
      EXPECT_FALSE(bad_worker) << "round " << round;
      for (int h : hits) ASSERT_EQ(h, 1) << "round " << round;
    }
  }
  EXPECT_EQ(shared_rounds.size(), 50u);
  EXPECT_THROW(team.run(10, 3, [](std::int64_t i, int) {
                 if (i == 4) throw std::runtime_error("boom");
               }),
               std::runtime_error);
}
