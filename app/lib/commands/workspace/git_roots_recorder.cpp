#include "app/lib/commands/workspace/git_roots_recorder.h"

#include <string>
#include <utility>

#include "engine/toolkit/log.h"

namespace kelvane::workspace_commands {

GitRootsRecorder::GitRootsRecorder(std::shared_ptr<workspace::WorkspaceService> service)
    : service_(std::move(service)) {}

GitRootsRecorder::~GitRootsRecorder() {
  vintrel::Task worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    again_ = false;
    worker = std::move(worker_);
  }
  worker.stop();
}

void GitRootsRecorder::request() {
  vintrel::Task finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
    // The previous worker cleared `running_` as its last act under the lock: it has returned or
    // is about to, so joining it outside the lock is short and cannot wait on us.
    finished = std::move(worker_);
  }
  finished.join();
  std::lock_guard lock(mutex_);
  worker_ = vintrel::Task::spawn("git-roots",
                                 [this](const vintrel::CancellationToken&) { run_passes(); });
}

void GitRootsRecorder::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
}

void GitRootsRecorder::run_passes() {
  while (true) {
    auto recorded = service_->record_git_roots();
    if (!recorded) vintrel::log::line("git-roots", recorded.error().display());
    std::lock_guard lock(mutex_);
    if (again_ && !stopping_) {
      again_ = false;
      continue;
    }
    running_ = false;
    idle_.notify_all();
    return;
  }
}

}  // namespace kelvane::workspace_commands
