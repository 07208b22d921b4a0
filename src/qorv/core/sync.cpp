#include "qorv/core/sync.hpp"

#include <pthread.h>

namespace qorv::core {

namespace {
thread_local std::string t_name = "MainThread";
}

const std::string& current_thread_name() { return t_name; }

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // The kernel keeps 15 characters; tools like top show that prefix.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([n = name_, body = std::move(body)] {
    set_current_thread_name(n);
    body();
  });
}

}  // namespace qorv::core
