// DevServer: the per-session preview manager the dev-server commands drive: it starts a session's
// dev server (or static preview) for a working folder, stops it, and reports its state as a
// `DevStatePayload`.
//
// The dev-server service itself is not part of this build. Until it is, `NoDevServer` stands in:
// no session ever has a preview, so every status is a fresh stopped one and stopping has nothing
// to do, while every start fails with `kNoDevServer` instead of reporting a server that does not
// exist. The real manager replaces it behind this interface.
//
//   devserver::NoDevServer dev;
//   to_json(dev.status("s1"));  // {"status":"stopped","url":null,...,"session_id":"s1"}
//   auto started = dev.start("s1", "/home/ada/app", false);
//   if (!started) return Err(started.error());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::devserver {

inline constexpr vintrel::i18n::UiText kNoDevServer{vintrel::i18n::TextKey::NoDevServer};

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
  std::string session_id;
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
};

// No dev-server service exists in this build.
class NoDevServer final : public DevServer {
 public:
  vintrel::Result<void, std::string> start(std::string_view, const std::filesystem::path&,
                                           bool) override;
  void stop(std::string_view) override {}
  DevStatePayload status(std::string_view session_id) override;
};

}  // namespace kelvane::devserver
