/*
 * Runs one job at a time on a std::thread and brings its reports back as queued calls on
 * receiver_, which lives on the thread that built the runner. start sets up the control block,
 * dialog and worker; finish, queued by the worker as its last act, joins it, clears the state and
 * calls the callback.
 */
#include "qorv/viewer/interactive/widgets/task_runner.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QWidget>

namespace qorv::viewer::interactive {

TaskRunner::TaskRunner(QWidget* parent) : parent_(parent), receiver_(new QObject) {}

TaskRunner::~TaskRunner() {
  // Cancelling first shortens the join only if the job checks the flag. The join must come before
  // receiver_ is deleted, because the worker posts to it.
  if (control_) control_->cancelled = true;
  if (worker_.joinable()) worker_.join();
  delete receiver_;  // drops results still queued for it
  delete progress_;
}

bool TaskRunner::start(const std::string& title, Work work, std::function<void(std::exception_ptr)> done,
                       bool show_progress) {
  if (busy_) return false;
  if (worker_.joinable()) worker_.join();
  busy_ = true;
  done_ = std::move(done);
  // A new control block for each job keeps an earlier cancel from stopping this one.
  control_ = std::make_shared<TaskControl>();
  if (show_progress) {
    delete progress_;
    // A range of 0 to 0 shows a busy indicator until a report brings a total.
    progress_ = new QProgressDialog(QString::fromStdString(title), "Cancel", 0, 0, parent_);
    progress_->setWindowTitle(QString::fromStdString(title));
    progress_->setMinimumDuration(300);
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    QObject::connect(progress_, &QProgressDialog::canceled, receiver_, [this] { cancel(); });
  }
  QObject* receiver = receiver_;
  QPointer<QProgressDialog> progress = progress_;
  control_->progress = [receiver, progress](int done_n, int total, const std::string& text) {
    QMetaObject::invokeMethod(receiver, [progress, done_n, total, text] {
      if (!progress) return;
      progress->setMaximum(total);
      progress->setValue(done_n);
      if (!text.empty()) progress->setLabelText(QString::fromStdString(text));
    }, Qt::QueuedConnection);
  };
  auto control = control_;
  worker_ = std::thread([this, receiver, control, work = std::move(work)] {
    std::exception_ptr error;
    // An exception leaving the thread function would end the program, so it is carried to finish
    // instead.
    try {
      work(*control);
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(receiver, [this, error] { finish(error); }, Qt::QueuedConnection);
  });
  return true;
}

void TaskRunner::cancel() {
  if (control_) control_->cancelled = true;
}

void TaskRunner::finish(std::exception_ptr error) {
  if (worker_.joinable()) worker_.join();
  // Deleted now, not later: a result box opens a nested event loop in which
  // a deferred delete would not run, and the dialog's own show timer would
  // bring it back over the box.
  delete progress_;
  progress_ = nullptr;
  // Cleared before the callback runs, so the callback may start the next job.
  busy_ = false;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(error);
}

void TaskRunner::wait() {
  // Only finish clears busy_, and it runs from this event processing, so wait belongs on the
  // receiver's thread.
  while (busy_) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

}  // namespace qorv::viewer::interactive
