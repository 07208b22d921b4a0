// The collection's outputs (its file and a query's mapped ".npy") under an
// interrupt at seeded points: a child process writes them over and over
// until the signal comes; what it leaves is whole or absent, with no lock
// or temporary file and no folder of its making half-filled.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "collection/query_fixtures.hpp"
#include "qorv/core/writes/interrupts.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void write_until_interrupted(const fs::path& a, const fs::path& b, const fs::path& out) {
  const rlimit no_core{0, 0};  // SIGQUIT's default action writes none
  ::setrlimit(RLIMIT_CORE, &no_core);
  const core::InterruptCleanup interrupts;
  QORVCollection c({.mode = "native_cpu", .workers = 1});
  c.add(std::vector<fs::path>{a, b});
  for (;;) {
    c.save(out / "c.json");
    c.query({.bbox = std::vector<double>{100, 380, 300, 500}, .out_shape = std::vector<double>{6, 10},
             .out = out / "q" / "box.npy"});
  }
}

TEST(CollectionOutputs, AnInterruptLeavesThemWholeOrAbsent) {
  test::TempDir dir;
  const fs::path a = test::write_query_tile(dir / "tiles" / "a.qorv", 0);
  const fs::path b = test::write_query_tile(dir / "tiles" / "b.qorv", 1);
  const fs::path out = dir / "out";
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> point_us(0, 40'000);
  int written = 0;
  // Every signal that ends a run, each twice.
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGPIPE};
  for (int i = 0; i < 8; ++i) {
    const int sig = kSignals[i % 4];
    const int delay = point_us(rng);
    SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delay) + " us");
    fs::remove_all(out);
    const pid_t pid = ::fork();
    if (pid == 0) write_until_interrupted(a, b, out);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, sig);
    const std::optional<int> ended = test::wait_for_child(pid, std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "the writer did not end";
    const int raw = *ended;
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), sig);
    if (!fs::exists(out)) continue;
    ++written;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string rel = e.path().lexically_relative(out).string();
      EXPECT_TRUE(rel == "c.json" || rel == "q" || rel == "q/box.npy") << rel;
    }
    if (fs::exists(out / "c.json")) {
      EXPECT_EQ(QORVCollection(out / "c.json", {.mode = "native_cpu"}).members().size(), 2u);
    }
    if (fs::exists(out / "q")) {
      ASSERT_TRUE(fs::exists(out / "q" / "box.npy")) << "a folder the query made is left empty";
      EXPECT_NO_THROW(core::load_npy(out / "q" / "box.npy"));
    }
  }
  EXPECT_GT(written, 0) << "no signal came after the first output";
}

}  // namespace
}  // namespace qorv::dataset
