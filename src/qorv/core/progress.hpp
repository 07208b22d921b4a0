// Progress of a long loop on stderr, in one of two styles. On a terminal a
// bar redrawn in place: "label: 42%|####      | 42/100 [rate it/s, postfix]",
// at most every 100 ms. Elsewhere (a log file, a pipe) plain lines at a
// steady interval: "label: 42% (42/100) after 84 s, 0.50 it/s, postfix",
// one whenever the loop has gone ProgressLog::step_percent further and
// ProgressLog::min_gap has passed, or ProgressLog::max_gap has passed, and a
// last one when a loop that wrote any ends (close). Work that ends before
// its first line is due writes nothing to a log. A loop that ends before
// its total on purpose says so in its last line, in either style
// (close_early). Every bar can be silenced as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace qorv::core {

enum class ProgressStyle {
  automatic,  // the process's style (ProgressBar::set_global_style)
  bar,
  lines,
};

// When the plain-line style writes a line.
struct ProgressLog {
  static constexpr std::int64_t step_percent = 5;
  static constexpr std::chrono::seconds min_gap{2};
  static constexpr std::chrono::seconds max_gap{30};
};

struct ProgressOptions {
  std::string label;
  std::int64_t total = 0;  // 0: unknown
  std::string unit = "it";
  bool enabled = true;
  ProgressStyle style = ProgressStyle::automatic;
  // The time the intervals are measured in; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  std::FILE* out = nullptr;  // nullptr: stderr
};

class ProgressBar {
 public:
  explicit ProgressBar(ProgressOptions options);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::int64_t n = 1);
  void set_postfix(std::string postfix);
  // Final redraw (or last line) and newline; idempotent. The destructor of
  // a bar that was not closed (an error) writes no last line to a log.
  void close();
  // Closes a loop that ends before its total by its own decision (an early
  // stop): the last line says so and at which count, "label: stopped early
  // at step 1694 of 2310 (73%) after ...", written to a log even when no
  // line was due yet; a bar ends with the same words after it. `what` names
  // the counted thing ("step"). Idempotent with close().
  void close_early(std::string_view what = "step");
  std::int64_t count() const { return count_; }

  // Silences every bar of the process (tests, quiet runs).
  static void set_global_enabled(bool enabled);
  // The style of bars made with ProgressStyle::automatic. Automatic here
  // (the default) means a bar when the bar's stream is a terminal and plain
  // lines otherwise.
  static void set_global_style(ProgressStyle style);

 private:
  std::chrono::steady_clock::time_point now() const;
  bool line_due(std::chrono::steady_clock::time_point now) const;
  std::int64_t percent() const;
  std::string counter_text(double elapsed) const;
  void draw(bool final);
  void write_line();
  std::string early_text() const;

  ProgressOptions options_;
  bool lines_ = false;
  std::int64_t count_ = 0;
  std::int64_t logged_percent_ = 0;
  std::int64_t logged_count_ = -1;  // the count the last plain line showed
  std::string postfix_;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool closed_ = false;
  std::string early_;  // what counted thing an early end stopped at
};

}  // namespace qorv::core
