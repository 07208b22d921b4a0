// Progress in a log: plain lines at the interval the rule sets, measured on
// a fake clock; a bar only where it is asked for.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/progress.hpp"

using namespace qorv::core;
using namespace std::chrono_literals;

namespace {

// A stream that is no terminal, read back whole.
struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::rewind(file);
    std::string s;
    for (int c; (c = std::fgetc(file)) != EOF;) s += static_cast<char>(c);
    return s;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string s = text(), line;
    for (char c : s) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// Runs `steps` updates of one each, `gap` apart, on a bar of `total`; with
// `early`, the loop ends there as an early stop does.
std::vector<std::string> run(std::int64_t total, std::int64_t steps, std::chrono::milliseconds gap,
                             ProgressStyle style = ProgressStyle::automatic, bool early = false) {
  Captured out;
  FakeClock clock;
  {
    ProgressBar bar({.label = "Training", .total = total, .style = style, .clock = clock.fn(), .out = out.file});
    for (std::int64_t i = 0; i < steps; ++i) {
      clock.t += gap;
      bar.update();
    }
    if (early) bar.close_early();
    bar.close();
  }
  return out.lines();
}

}  // namespace

// Outside a terminal every line is whole (no carriage return) and they come
// every step of percent, or every longest gap on a slow loop, and once at
// the end; a loop done before its first line was due writes none.
TEST(ProgressLines, ComeAtTheInterval) {
  const std::vector<std::string> even = run(100, 100, 1s);
  ASSERT_EQ(even.size(), 20u);
  EXPECT_EQ(even[0], "Training: 5% (5/100) after 5 s, 1.00 it/s");
  EXPECT_EQ(even[1], "Training: 10% (10/100) after 10 s, 1.00 it/s");
  EXPECT_EQ(even.back(), "Training: 100% (100/100) after 100 s, 1.00 it/s");
  for (const auto& line : even) EXPECT_EQ(line.find('\r'), std::string::npos) << line;

  struct Case {
    const char* label;
    std::int64_t total, steps;
    std::chrono::milliseconds gap;
    std::size_t lines;
  };
  const Case cases[] = {
      // Steps of 5% come faster than the least gap of 2 s: one line per 2 s.
      {"quick steps", 100, 100, 200ms, 10},
      {"a second in all", 1000, 1000, 1ms, 0},
      // 1% per 10 s: the 30 s gap sets the pace (30, 60, ... 300 s).
      {"slow steps", 100, 30, 10s, 10},
      {"unknown total", 0, 30, 10s, 10},
      {"stopped before the end", 100, 7, 1s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(c.total, c.steps, c.gap).size(), c.lines);
  }
  EXPECT_EQ(run(0, 4, 10s).back(), "Training: 4 it after 40 s, 0.10 it/s");
  EXPECT_EQ(run(100, 7, 1s).back(), "Training: 7% (7/100) after 7 s, 1.00 it/s");

  // A loop an error leaves keeps the lines it wrote and adds none.
  Captured out;
  FakeClock clock;
  try {
    ProgressBar bar({.label = "Training", .total = 100, .clock = clock.fn(), .out = out.file});
    clock.t += 5s;
    bar.update(5);
    clock.t += 5s;
    bar.update(2);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(out.text(), "Training: 5% (5/100) after 5 s, 1.00 it/s\n");
}

TEST(ProgressLines, CarryThePostfixAndGoSilentOnRequest) {
  Captured out;
  FakeClock clock;
  {
    ProgressBar bar({.label = "Loading", .total = 4, .clock = clock.fn(), .out = out.file});
    bar.set_postfix("loss=1.50e-03");
    clock.t += 3s;
    bar.update(4);
    bar.close();
    bar.close();
  }
  EXPECT_EQ(out.text(), "Loading: 100% (4/4) after 3 s, 1.33 it/s, loss=1.50e-03\n");

  ProgressBar::set_global_enabled(false);
  EXPECT_TRUE(run(10, 10, 1s).empty());
  ProgressBar::set_global_enabled(true);
}

// A bar redraws in place where it is asked for (a terminal), and the
// process's style applies to bars that take the automatic one.
TEST(ProgressLines, BarsWhereAsked) {
  const std::vector<std::string> bar = run(10, 10, 200ms, ProgressStyle::bar);
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_NE(bar[0].find("\rTraining: 100%|####################| 10/10 ["), std::string::npos) << bar[0];

  ProgressBar::set_global_style(ProgressStyle::bar);
  EXPECT_EQ(run(10, 10, 200ms).size(), 1u);
  const std::vector<std::string> lines = run(10, 10, 300ms, ProgressStyle::lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"Training: 70% (7/10) after 2 s, 3.33 it/s",
                                             "Training: 100% (10/10) after 3 s, 3.33 it/s"}));
  ProgressBar::set_global_style(ProgressStyle::automatic);
}

// A loop that stops before its total on its own (an early stop) says so in
// its last line, and at which step, in either style: in a log even when no
// line was due yet, on a terminal after the bar.
TEST(ProgressLines, AnEarlyEndSaysWhereItStopped) {
  const auto stopped = [](std::int64_t total, std::int64_t steps, std::chrono::milliseconds gap, ProgressStyle style) {
    return run(total, steps, gap, style, true);
  };
  EXPECT_EQ(stopped(2310, 1694, 100ms, ProgressStyle::lines).back(),
            "Training: stopped early at step 1694 of 2310 (73%) after 169 s, 10.00 it/s");
  // Before any line was due, and with no total.
  EXPECT_EQ(stopped(100, 3, 100ms, ProgressStyle::lines),
            std::vector<std::string>{"Training: stopped early at step 3 of 100 (3%) after 0 s, 10.00 it/s"});
  EXPECT_EQ(stopped(0, 3, 1s, ProgressStyle::lines),
            std::vector<std::string>{"Training: stopped early at step 3 after 3 s, 1.00 it/s"});
  const std::vector<std::string> bar = stopped(10, 7, 200ms, ProgressStyle::bar);
  ASSERT_FALSE(bar.empty());
  EXPECT_NE(bar.back().find("| 7/10 [5.00 it/s] stopped early at step 7 of 10 (70%)"), std::string::npos)
      << bar.back();
}
