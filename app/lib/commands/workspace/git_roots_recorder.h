// GitRootsRecorder: records the git identity of the registry's folders on a background thread
// that it owns, so that an open or a save answers without waiting for libgit2.
//
// Requests coalesce: a request while a pass runs asks for exactly one more pass after it (the
// folders added meanwhile are then seen), so a burst of saves never queues a thread each. Dropping
// the recorder drops a pass not yet begun and waits for the running one.
//
//   GitRootsRecorder recorder(service);
//   recorder.request();       // returns at once
//   recorder.wait_idle();     // tests: every requested pass has finished
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/workspace/workspace_service.h"
#include "engine/toolkit/task.h"

namespace kelvane::workspace_commands {

class GitRootsRecorder {
 public:
  explicit GitRootsRecorder(std::shared_ptr<workspace::WorkspaceService> service);
  GitRootsRecorder(const GitRootsRecorder&) = delete;
  GitRootsRecorder& operator=(const GitRootsRecorder&) = delete;
  ~GitRootsRecorder();

  // Starts a pass, or asks the running one for another pass after it.
  void request();
  // Waits until no pass runs or is asked for.
  void wait_idle();

 private:
  void run_passes();

  const std::shared_ptr<workspace::WorkspaceService> service_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;  // a pass runs or is about to
  bool again_ = false;    // one more pass after the running one
  bool stopping_ = false;
  vintrel::Task worker_;
};

}  // namespace kelvane::workspace_commands
