// DevServer: the per-session preview manager that the dev-server commands and the agent's
// dev_server tool drive. Each chat session has at most one preview of its project: the project's
// own dev server, started from a `package.json` script, or the static preview server for a plain
// HTML folder. Progress after a start is reported through the "dev-status" and "dev-log"
// events; `status` answers the session's current `DevStatePayload`.
//
// `DevServerManager` (dev_server_manager.h) is the implementation; this interface is what its
// callers need, so that they can be tested against a scripted one.
//
// clang-format off
//   to_json(dev.status("s1"));  // {"status":"stopped","url":null,...,"session_id":"s1"}
//   auto started = dev.start("s1", "/home/ada/app", false);
//   if (!started) return Err(started.error());
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::devserver {

enum class DevStatus { Stopped, Starting, Running, Error };

// "stopped", "starting", "running", "error".
[[nodiscard]] std::string_view dev_status_text(DevStatus status);

// The public view of one session's preview.
struct DevStatePayload {
  DevStatus status = DevStatus::Stopped;
  std::optional<std::string> url{};
  std::optional<std::string> message{};
  std::optional<std::string> cmd{};
  std::optional<std::string> working_dir{};
  std::string session_id{};

  friend bool operator==(const DevStatePayload&, const DevStatePayload&) = default;
};

// {"status", "url", "message", "cmd", "working_dir", "session_id"}, in this order; absent values
// are null.
[[nodiscard]] vintrel::json::Json to_json(const DevStatePayload& payload);

class DevServer {
 public:
  virtual ~DevServer() = default;

  // Starts or restarts the session's preview for `working_dir`; `force` restarts a running dev
  // server. Progress after the start is reported only through events.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  start(std::string_view session_id, const std::filesystem::path& working_dir, bool force) = 0;
  // Stops the session's preview and forgets the session; a session without one is no error.
  virtual void stop(std::string_view session_id) = 0;
  // The session's current state; a session the manager has not seen is a fresh stopped one.
  [[nodiscard]] virtual DevStatePayload status(std::string_view session_id) = 0;
  // Stops every session's preview and forgets them all, emitting nothing.
  virtual void stop_all() = 0;
  // Replaces the session's preview with the static server for `working_dir`, opening on
  // `entry`.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  spawn_static_server(std::string_view session_id, const std::filesystem::path& working_dir,
                      const std::filesystem::path& entry) = 0;
  // When a dev-server process of the session is starting or running (the static server is none),
  // emits the session's current "dev-status" again and answers true; else false. The session's
  // record is created when it has none.
  [[nodiscard]] virtual bool resend_dev_process_status(std::string_view session_id) = 0;
};

}  // namespace kelvane::devserver
