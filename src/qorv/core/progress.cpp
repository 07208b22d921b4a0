#include "qorv/core/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace qorv::core {

namespace {

std::atomic<bool> g_enabled{true};
std::atomic<ProgressStyle> g_style{ProgressStyle::automatic};

// Whether a bar's progress is written as plain lines: the bar's own style,
// else the process's, else what its stream is.
bool plain_lines(ProgressStyle own, std::FILE* out) {
  const ProgressStyle style = own != ProgressStyle::automatic ? own : g_style.load();
  if (style != ProgressStyle::automatic) return style == ProgressStyle::lines;
  return ::isatty(::fileno(out)) != 1;
}

}  // namespace

void ProgressBar::set_global_enabled(bool enabled) { g_enabled = enabled; }

void ProgressBar::set_global_style(ProgressStyle style) { g_style = style; }

ProgressBar::ProgressBar(ProgressOptions options) : options_(std::move(options)) {
  if (options_.out == nullptr) options_.out = stderr;
  options_.enabled = options_.enabled && g_enabled;
  lines_ = plain_lines(options_.style, options_.out);
  start_ = last_draw_ = now();
}

// A bar left by an error ends its line on a terminal; a log keeps the
// lines it has, and the error says the rest.
ProgressBar::~ProgressBar() {
  if (lines_) closed_ = true;
  close();
}

std::chrono::steady_clock::time_point ProgressBar::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void ProgressBar::update(std::int64_t n) {
  count_ += n;
  if (!options_.enabled) return;
  const auto t = now();
  if (lines_ ? line_due(t) : t - last_draw_ >= std::chrono::milliseconds(100)) {
    last_draw_ = t;
    draw(false);
  }
}

// A line after the loop has gone a step further, though no closer together
// than the least gap, and one after the longest gap whatever it did.
bool ProgressBar::line_due(std::chrono::steady_clock::time_point t) const {
  const auto since = t - last_draw_;
  if (since >= ProgressLog::max_gap) return true;
  return options_.total > 0 && since >= ProgressLog::min_gap &&
         percent() >= logged_percent_ + ProgressLog::step_percent;
}

std::int64_t ProgressBar::percent() const {
  if (options_.total <= 0) return 0;
  return std::clamp<std::int64_t>(count_ * 100 / options_.total, 0, 100);
}

void ProgressBar::set_postfix(std::string postfix) { postfix_ = std::move(postfix); }

void ProgressBar::close() {
  if (closed_) return;
  closed_ = true;
  draw(true);
}

void ProgressBar::close_early(std::string_view what) {
  if (closed_) return;
  early_ = what.empty() ? std::string("step") : std::string(what);
  close();
}

// "stopped early at step 1694 of 2310 (73%)", or "at step 1694" without a
// known total.
std::string ProgressBar::early_text() const {
  if (options_.total <= 0) return fmt::format("stopped early at {} {}", early_, count_);
  return fmt::format("stopped early at {} {} of {} ({}%)", early_, count_, options_.total, percent());
}

std::string ProgressBar::counter_text(double elapsed) const {
  const double rate = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0.0;
  std::string text = fmt::format("{:.2f} {}/s", rate, options_.unit);
  if (!postfix_.empty()) text += ", " + postfix_;
  return text;
}

void ProgressBar::draw(bool final) {
  if (!options_.enabled) return;
  if (lines_) {
    // A loop that ended before its first line was due stays silent (short
    // work leaves a log clean), and the last line is not written twice; an
    // early end is always said.
    if (!final || !early_.empty() || (logged_count_ >= 0 && count_ != logged_count_)) write_line();
    return;
  }
  const double elapsed = std::chrono::duration<double>(now() - start_).count();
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
  line += " [" + counter_text(elapsed) + "]";
  if (final && !early_.empty()) line += " " + early_text();
  std::fprintf(options_.out, "\r%s%s", line.c_str(), final ? "\n" : "");
  std::fflush(options_.out);
}

// One whole line a log keeps: no carriage return, nothing redrawn.
void ProgressBar::write_line() {
  const double elapsed = std::chrono::duration<double>(now() - start_).count();
  logged_percent_ = percent();
  logged_count_ = count_;
  std::string line = options_.label.empty() ? "" : options_.label + ": ";
  if (closed_ && !early_.empty()) {
    line += early_text();
  } else if (options_.total > 0) {
    line += fmt::format("{}% ({}/{})", logged_percent_, count_, options_.total);
  } else {
    line += fmt::format("{} {}", count_, options_.unit);
  }
  line += fmt::format(" after {:.0f} s, {}", elapsed, counter_text(elapsed));
  std::fprintf(options_.out, "%s\n", line.c_str());
  std::fflush(options_.out);
}

}  // namespace qorv::core
