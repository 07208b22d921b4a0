// The worker threads of collection block streams: jobs admitted against a
// byte budget, results and errors in completion order, and a shutdown that
// waits for every submitted job.
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/dataset/collection/query_worker_pool.hpp"

namespace qorv::dataset {
namespace {

core::NdArray<float> filled(float v) { return core::NdArray<float>({1}, v); }

TEST(QueryWorkerPool, AdmitsJobsWithinTheBudgetUntilTheirResultsAreTaken) {
  QueryWorkerPool pool(2, 100);
  EXPECT_TRUE(pool.admits(500));  // nothing held: even an oversized job may run alone
  pool.submit(0, 60, [] { return filled(0); });
  EXPECT_FALSE(pool.admits(50));
  EXPECT_TRUE(pool.admits(40));
  pool.submit(1, 40, [] { return filled(1); });
  EXPECT_FALSE(pool.admits(1));
  std::set<std::size_t> ids;
  for (int k = 0; k < 2; ++k) {
    auto done = pool.wait_next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result[0], static_cast<float>(done->id));
    ids.insert(done->id);
    // A finished result still counts until the consumer releases it.
    EXPECT_FALSE(pool.admits(100));
    pool.release(done->bytes);
  }
  EXPECT_EQ(ids, (std::set<std::size_t>{0, 1}));
  EXPECT_TRUE(pool.admits(100));
  EXPECT_FALSE(pool.wait_next());
  EXPECT_EQ(pool.peak_bytes(), 100);
}

TEST(QueryWorkerPool, ErrorsComeBackWithTheirJobAndShutdownWaitsForTheRest) {
  std::atomic<int> finished{0};
  core::Event go;
  {
    QueryWorkerPool pool(3, 1 << 20);
    pool.submit(0, 1, []() -> core::NdArray<float> { throw core::ValueError("member failed"); });
    for (std::size_t id = 1; id <= 5; ++id) {
      pool.submit(id, 1, [&] {
        go.wait();
        ++finished;
        return filled(1);
      });
    }
    auto done = pool.wait_next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, 0u);
    ASSERT_TRUE(done->error);
    EXPECT_THROW(std::rethrow_exception(done->error), core::ValueError);
    std::thread release([&] { go.set(); });
    pool.shutdown();  // returns only after all five waiting jobs ran
    EXPECT_EQ(finished.load(), 5);
    EXPECT_FALSE(pool.admits(1));
    release.join();
  }
  EXPECT_EQ(finished.load(), 5);
}

}  // namespace
}  // namespace qorv::dataset
