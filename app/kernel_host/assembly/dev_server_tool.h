// DevServerTool: the agent's handle on the project's one dev server, the one the built-in preview
// panel shows, so that the model does not launch a second server of its own with the shell.
//
// The arguments name an action ("start", "restart", "stop", "status"); the answer is the
// server's state in words. Starting runs the project's own scripts, which the agent may just have
// written, so "start" and "restart" ask for the user's approval like a shell command that changes
// things (the session's permission mode may approve them, as it approves such commands); "stop"
// and "status" do not ask.
//
//   auto tool = std::make_shared<DevServerTool>(service, [&](const auto& dir) {
//     return workspace.is_within_opened(dir.string());
//   });
//   tool->execute(R"({"action":"status"})", context).output;  // "Dev server is stopped."
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/kernel_host/assembly/dev_server_service.h"
#include "app/kernel_host/assembly/single_field_args.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"

namespace kelvane::host_tools {

inline constexpr std::string_view kDevServerInvalidArguments =
    R"(dev_server: invalid arguments. Expected {"action":"start|restart|stop|status"}.)";
inline constexpr std::string_view kDevServerNotInProject =
    "dev_server: the working directory is not inside an opened project, so there is no dev "
    "server here to control. The user needs to open the project first.";

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::seconds kReadyWaitLimit{20};

namespace dev_tool {

// The "action" of the arguments (an object member, or the only element of an array); the error
// is the reading failure ("missing field `action`", ...). The action is not checked here.
[[nodiscard]] vintrel::Result<std::string, ArgumentError> parse_action(std::string_view arguments);

// Reads the state every `kReadyPollInterval` until the server is ready (anything but starting,
// or running without a URL yet), `kReadyWaitLimit` has passed since the call, or `cancel` fires;
// answers the last state read, or the failure of reading it.
[[nodiscard]] vintrel::Result<DevStatus, std::string>
wait_until_ready(DevServerService& service, const std::filesystem::path& project_dir,
                 const vintrel::Clock& clock, const vintrel::CancellationToken& cancel);

}  // namespace dev_tool

// The model's text for a state.
[[nodiscard]] std::string describe_dev_status(const DevStatus& status);

class DevServerTool final : public vintrel::kernel::Tool {
 public:
  // True when the folder lies in a project that is open in the application.
  using ProjectTest = std::function<bool(const std::filesystem::path&)>;

  DevServerTool(std::shared_ptr<DevServerService> service, ProjectTest within_opened_project,
                const vintrel::Clock* clock = &vintrel::Clock::real());

  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  // True unless the arguments read as "stop" or "status": what cannot be read asks.
  bool risk(std::string_view arguments) const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  std::shared_ptr<DevServerService> service_;
  ProjectTest within_opened_project_;
  const vintrel::Clock* clock_;
};

}  // namespace kelvane::host_tools
