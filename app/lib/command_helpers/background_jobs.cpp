#include "app/lib/command_helpers/background_jobs.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kelvane::gui {

BackgroundJobs::~BackgroundJobs() {
  wait_idle();
}

void BackgroundJobs::spawn(std::string_view name, std::function<void()> job) {
  std::vector<Running> finished;
  std::lock_guard guard(mutex_);
  // The finished jobs' threads have returned: joining them here costs nothing.
  const auto ended = std::stable_partition(running_.begin(), running_.end(), [](const Running& r) {
    return !r.done->load(std::memory_order_acquire);
  });
  std::move(ended, running_.end(), std::back_inserter(finished));
  running_.erase(ended, running_.end());
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back(Running{
      done,
      vintrel::Task::spawn(name, [job = std::move(job), done](const vintrel::CancellationToken&) {
        job();
        done->store(true, std::memory_order_release);
      })});
}

void BackgroundJobs::wait_idle() {
  std::vector<Running> all;
  {
    std::lock_guard guard(mutex_);
    all.swap(running_);
  }
  for (Running& running : all) running.task.join();
}

}  // namespace kelvane::gui
