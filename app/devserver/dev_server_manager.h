// DevServerManager: the application-wide `DevServer`. It keeps one record per session, starts
// the session's dev server as its own process group through the user's login shell, forwards
// the server's output line by line ("dev-log", naming the session), learns the server's address
// from that output or by probing its likely ports, notices when the process ends, kills the group
// when the preview is stopped or restarted, and lists the groups it started in the pidfile
// (process_group.h). A folder without a dev script but with HTML files gets the static preview
// server instead.
//
// Every change the front end must see goes out as "dev-status" with the session's
// `DevStatePayload`. Each run has a generation number: the output readers, the readiness poller
// and the exit watcher of a run change nothing once a later start or a stop has moved the
// generation on, so they are never aborted; they end on their own (their pipes close when the
// group is killed) and are joined when the manager goes. Starts of one session are serialised,
// so exactly one process ends up recorded, and a process whose start was overtaken by a stop is
// killed at once.
//
// Locks: the session table, then a session's record, never the reverse; a record's lock is held
// across a group kill, never across a wait for ports, a sleep or a spawn.
//
// clang-format off
//   auto dev = std::make_shared<DevServerManager>(events, Pidfile::standard());
//   dev->start("s1", "/home/ada/app", /*force=*/false);   // "dev-status" starting, then running
//   dev->status("s1").url;                                 // "http://localhost:5173/"
//   dev->stop("s1");
// clang-format on
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/devserver/dev_server.h"
#include "app/devserver/log_lines.h"
#include "app/devserver/process_group.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"

namespace kelvane::devserver {

inline constexpr vintrel::i18n::UiText kNoScriptNoHtml{vintrel::i18n::TextKey::DevNoScriptNoHtml};
inline constexpr std::string_view kStaticCmd = "static html preview";

// The readiness poller's whole time, the pause between its passes.
inline constexpr std::chrono::seconds kReadinessLimit{90};
inline constexpr std::chrono::milliseconds kReadinessPause{700};
// Waiting for the ports of an old server to be released.
inline constexpr std::chrono::seconds kPortsFreeLimit{5};
inline constexpr std::chrono::milliseconds kPortsFreePause{50};
inline constexpr std::chrono::milliseconds kPortsFreeConnectTimeout{80};
// The pauses that stand in for a port wait when no port is known.
inline constexpr std::chrono::milliseconds kSpawnPauseWithoutPorts{300};
inline constexpr std::chrono::milliseconds kStopPauseWithoutPort{200};
inline constexpr std::chrono::milliseconds kStaticPauseWithoutPort{100};

// Where the manager's events go: every window of the application.
class DevServerEvents {
 public:
  virtual ~DevServerEvents() = default;
  // Hands one event to the windows without waiting for them; any thread.
  virtual void emit(std::string_view name, const vintrel::json::Json& payload) = 0;
};

// Waits until nothing listens on any of `ports` (on 127.0.0.1, localhost or ::1), or
// `kPortsFreeLimit` has passed.
void wait_ports_free(const std::vector<std::uint16_t>& ports, const vintrel::Clock& clock);

class DevServerManager final : public DevServer {
 public:
  DevServerManager(std::shared_ptr<DevServerEvents> events, Pidfile pidfile,
                   const vintrel::Clock& clock = vintrel::Clock::real());
  // Stops every session's preview and joins every task.
  ~DevServerManager() override;
  DevServerManager(const DevServerManager&) = delete;
  DevServerManager& operator=(const DevServerManager&) = delete;

  vintrel::Result<void, std::string>
  start(std::string_view session_id, const std::filesystem::path& working_dir, bool force) override;
  void stop(std::string_view session_id) override;
  DevStatePayload status(std::string_view session_id) override;
  void stop_all() override;

  vintrel::Result<void, std::string>
  spawn_static_server(std::string_view session_id, const std::filesystem::path& working_dir,
                      const std::filesystem::path& entry) override;
  bool resend_dev_process_status(std::string_view session_id) override;

 private:
  struct Record;
  struct OwnedTask {
    vintrel::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<Record> inner_for(std::string_view session_id);
  void emit_status(const DevStatePayload& payload);
  // Runs `body` on a thread the manager owns until it has returned.
  void spawn_task(std::string_view name,
                  std::function<void(const vintrel::CancellationToken&)> body);
  // `shell_stderr`: the pipe is the shell's standard error, whose first lines may be the
  // shell's notice about itself (`is_shell_job_control_notice`), left out of the log.
  void spawn_reader(std::shared_ptr<Record> record, vintrel::UniqueFd pipe,
                    std::uint64_t generation, bool shell_stderr);

  std::shared_ptr<DevServerEvents> events_;
  Pidfile pidfile_;
  const vintrel::Clock& clock_;
  std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Record>, std::less<>> table_;
  std::mutex tasks_mutex_;
  std::list<OwnedTask> tasks_;
};

}  // namespace kelvane::devserver
