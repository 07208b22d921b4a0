// Standard output sent to the null device: the library reports its steps
// there, which a server's log, a report or a benchmark's own lines leave out.
#pragma once

namespace qorv::core {

// Points standard output at the null device for good (a server, a child
// process); left as it is when the device cannot be opened.
void send_stdout_to_null();

// Standard output sent to the null device for the lifetime of the value,
// then restored.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace qorv::core
