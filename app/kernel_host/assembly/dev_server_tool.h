// DevServerTool: the agent's handle on its session's dev server, the one the built-in preview
// panel shows, so that the model does not launch a second server of its own with the shell.
//
// The arguments name an action ("start", "restart", "stop", "status"; white space around it and
// letter case do not matter); the answer is the server's state in words. The tool drives the
// session's record in the application's `devserver::DevServer` exactly as the preview panel
// does, so both always see one server per session and the same "dev-status" events.
//
// Starting runs the project's own `package.json` script, which the agent may just have written.
// "start" and "restart" therefore ask for the user's approval and show that script
// (`approval_reason`), unless the same script text of the same project was approved before
// (`devserver::ScriptApprovals`); an always-allow answer covers that script text only, and a run
// records the script it was allowed to run. A script that changed between the question and the
// run is not run: the call fails and the next one asks again. "stop" and "status" do not ask, and
// a folder without a dev script has nothing of the project to run (its preview is the static
// server), so it does not ask either.
//
// clang-format off
//   auto tool = std::make_shared<DevServerTool>(dev, "s1", project, [&](const auto& dir) {
//     return workspace.is_within_opened(dir.string());
//   }, approvals);
//   tool->execute(R"({"action":"status"})", context).output;  // "Dev server is stopped."
// clang-format on
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/devserver/dev_server.h"
#include "app/devserver/script_approvals.h"
#include "app/kernel_host/assembly/single_field_args.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/kernel/tool.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::host_tools {

inline constexpr std::string_view kDevServerInvalidArguments =
    R"(dev_server: invalid arguments. Expected {"action":"start|restart|stop|status"}.)";
inline constexpr std::string_view kDevServerNotInProject =
    "dev_server: the working directory is not inside an opened project, so there is no dev "
    "server here to control. The user needs to open the project first.";
inline constexpr std::string_view kDevServerScriptChanged =
    "dev_server: the project's dev script changed after the user was asked about it, so it was "
    "not run. Call dev_server again to ask about the script as it is now.";

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::seconds kReadyWaitLimit{20};

namespace dev_tool {

enum class Action { Start, Restart, Stop, Status };

// The "action" of the arguments (an object member, or the only element of an array); the error
// is the reading failure ("missing field `action`", ...). The action is not checked here.
[[nodiscard]] vintrel::Result<std::string, ArgumentError> parse_action(std::string_view arguments);

// The action the arguments name, trimmed and case-folded; none when they name no known one.
[[nodiscard]] std::optional<Action> read_action(std::string_view arguments);

// Reads the session's state every `kReadyPollInterval` until it is running with a URL, or an
// error, or `deadline` has come, or `cancel` fires (then it reads once more); answers the last
// state read.
[[nodiscard]] devserver::DevStatePayload wait_until_ready(devserver::DevServer& dev,
                                                          std::string_view session_id,
                                                          vintrel::TimePoint deadline,
                                                          const vintrel::Clock& clock,
                                                          const vintrel::CancellationToken& cancel);

}  // namespace dev_tool

// The model's text for a state.
[[nodiscard]] std::string describe_dev_status(const devserver::DevStatePayload& status);

class DevServerTool final : public vintrel::kernel::Tool, public vintrel::tools::ExplainsApproval {
 public:
  // True when the folder lies in a project that is open in the application.
  using ProjectTest = std::function<bool(const std::filesystem::path&)>;

  // `working_dir` is the session's folder, whose dev script a start would run.
  DevServerTool(std::shared_ptr<devserver::DevServer> dev, std::string session_id,
                std::filesystem::path working_dir, ProjectTest within_opened_project,
                std::shared_ptr<devserver::ScriptApprovals> approvals,
                const vintrel::Clock* clock = &vintrel::Clock::real());

  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  // "stop" and "status" never ask; a start asks unless its script was approved before in this
  // project (or there is no script); what cannot be read asks.
  bool risk(std::string_view arguments) const override;
  // For a start: the action and the digest of its script, so that an always-allow covers only
  // that script text.
  std::string always_grant_scope(std::string_view arguments) const override;
  // For a start: the command and the script text it runs.
  std::optional<std::string> approval_reason(std::string_view arguments) const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  std::shared_ptr<devserver::DevServer> dev_;
  std::string session_id_;
  std::filesystem::path working_dir_;
  ProjectTest within_opened_project_;
  std::shared_ptr<devserver::ScriptApprovals> approvals_;
  const vintrel::Clock* clock_;
  // The script the last risk check of a start saw unapproved: the one the user is asked about.
  mutable std::mutex asked_mutex_;
  mutable std::optional<devserver::DevScript> asked_;
};

}  // namespace kelvane::host_tools
