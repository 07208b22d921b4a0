/*
 * Swaps the descriptor beneath stdout, so writes that bypass stdio are silenced too.
 */
#include "qorv/core/writes/quiet_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace qorv::core {

void send_stdout_to_null() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

QuietStdout::QuietStdout() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0) send_stdout_to_null();
}

QuietStdout::~QuietStdout() {
  // Text still buffered was printed while quiet; flushed after the restore, it would reach the
  // real output.
  std::fflush(stdout);
  if (saved_ < 0) return;
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace qorv::core
