// A progress bar on stderr: "label: 42%|####      | 42/100 [rate it/s, postfix]".
// It redraws at most every 100 ms and can be silenced as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qorv::core {

struct ProgressOptions {
  std::string label;
  std::int64_t total = 0;  // 0: unknown
  std::string unit = "it";
  bool enabled = true;
};

class ProgressBar {
 public:
  explicit ProgressBar(ProgressOptions options);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::int64_t n = 1);
  void set_postfix(std::string postfix);
  // Final redraw and newline; idempotent.
  void close();
  std::int64_t count() const { return count_; }

  // Silences every bar of the process (tests, quiet runs).
  static void set_global_enabled(bool enabled);

 private:
  void draw(bool final);

  ProgressOptions options_;
  std::int64_t count_ = 0;
  std::string postfix_;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool closed_ = false;
};

}  // namespace qorv::core
