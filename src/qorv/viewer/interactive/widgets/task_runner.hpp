// Runs one long job (opening, a pixel series, an export) on a worker thread
// while the window stays responsive: progress and the result come back on
// the GUI thread, the job can be cancelled, and the worker is always joined.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QObject;
class QProgressDialog;
class QWidget;

namespace qorv::viewer::interactive {

struct TaskControl {
  std::atomic<bool> cancelled{false};
  // Reports progress to the GUI (any thread).
  std::function<void(int done, int total, const std::string& text)> progress;
};

class TaskRunner {
 public:
  explicit TaskRunner(QWidget* parent);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  using Work = std::function<void(TaskControl&)>;
  // `done` runs on the GUI thread with the job's exception, if any. False
  // (nothing started) while another job runs.
  bool start(const std::string& title, Work work, std::function<void(std::exception_ptr)> done,
             bool show_progress = true);
  bool busy() const { return busy_; }
  void cancel();
  // Processes events until the running job has finished and reported.
  void wait();

 private:
  void finish(std::exception_ptr error);

  QWidget* parent_;
  QObject* receiver_;
  QProgressDialog* progress_ = nullptr;
  std::thread worker_;
  std::shared_ptr<TaskControl> control_;
  std::function<void(std::exception_ptr)> done_;
  bool busy_ = false;
};

}  // namespace qorv::viewer::interactive
