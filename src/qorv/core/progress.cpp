#include "qorv/core/progress.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace qorv::core {

namespace {
std::atomic<bool> g_enabled{true};
}

void ProgressBar::set_global_enabled(bool enabled) { g_enabled = enabled; }

ProgressBar::ProgressBar(ProgressOptions options) : options_(std::move(options)) {
  start_ = last_draw_ = std::chrono::steady_clock::now();
  options_.enabled = options_.enabled && g_enabled;
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::update(std::int64_t n) {
  count_ += n;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ >= std::chrono::milliseconds(100)) {
    last_draw_ = now;
    draw(false);
  }
}

void ProgressBar::set_postfix(std::string postfix) { postfix_ = std::move(postfix); }

void ProgressBar::close() {
  if (closed_) return;
  closed_ = true;
  draw(true);
}

void ProgressBar::draw(bool final) {
  if (!options_.enabled) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0.0;
  std::string line = options_.label.empty() ? "" : options_.label + ": ";
  if (options_.total > 0) {
    const double frac = std::min(1.0, static_cast<double>(count_) / static_cast<double>(options_.total));
    const int width = 20;
    const int filled = static_cast<int>(frac * width);
    line += fmt::format("{:3.0f}%|{}{}| {}/{}", frac * 100, std::string(filled, '#'), std::string(width - filled, ' '),
                        count_, options_.total);
  } else {
    line += fmt::format("{}", count_);
  }
  line += fmt::format(" [{:.2f} {}/s", rate, options_.unit);
  if (!postfix_.empty()) line += ", " + postfix_;
  line += "]";
  std::fprintf(stderr, "\r%s%s", line.c_str(), final ? "\n" : "");
  std::fflush(stderr);
}

}  // namespace qorv::core
