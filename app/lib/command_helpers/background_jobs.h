// BackgroundJobs: short jobs that a command starts and does not wait for (naming a session),
// each on a thread of its own that this owner joins.
//
// A command answers at once and leaves the job running; the owner lives as long as the
// application's state, and dropping it waits for every job still running, so no job outlives the
// services it uses and none is detached. Jobs must end by themselves within a bounded time (a
// model call under its own deadline). Finished jobs are joined when the next one starts.
//
//   jobs.spawn("auto-name", [service, provider] { sessions::run_auto_name(service, ...); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/toolkit/task.h"

namespace kelvane::gui {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;
  // Waits for every job still running.
  ~BackgroundJobs();

  // Starts `job` on a thread named `name`.
  void spawn(std::string_view name, std::function<void()> job);
  // Waits for every job started so far (tests).
  void wait_idle();

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    vintrel::Task task;
  };

  std::mutex mutex_;
  std::vector<Running> running_;
};

}  // namespace kelvane::gui
