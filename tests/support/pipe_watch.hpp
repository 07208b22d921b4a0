// A named pipe watched from the writing side, for the tests that prove a
// program never opens one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace qorv::test {

// Watches a named pipe from the writing side: a writer's open without
// waiting succeeds only while someone holds the pipe open to read, so the
// watcher sees any opener at once, and its open and close then end that
// reader's wait (it reads the end of the stream). Stopped and joined when it
// goes.
class PipeWatch {
 public:
  explicit PipeWatch(std::filesystem::path pipe) : pipe_(std::move(pipe)), thread_([this] { watch(); }) {}
  ~PipeWatch() {
    stop_ = true;
    thread_.join();
  }
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;
  bool opened() const { return opened_; }

 private:
  void watch() {
    while (!stop_) {
      const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened_ = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::filesystem::path pipe_;
  std::atomic<bool> stop_{false}, opened_{false};
  std::thread thread_;
};

}  // namespace qorv::test
