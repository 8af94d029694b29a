#include "app/kernel_host/assembly/dev_server_tool.h"

#include <algorithm>
#include <utility>

#include "app/kernel_host/assembly/single_field_args.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"

namespace kelvane::host_tools {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::ToolResult;

constexpr std::string_view kName = "dev_server";

constexpr std::string_view kDescription =
    "Control the project's dev server, which is OWNED by this desktop app's built-in preview "
    "panel (right side). Use this — NOT `bash npm run dev`/`vite` — to start, restart, stop, or "
    "check the dev server, so there is only ONE server and the URL/port always matches the "
    "panel. Actions: \"start\" (run the project's dev script), \"restart\" (restart it; if it is "
    "not running, this just starts it), \"stop\", \"status\". The working directory is the "
    "current project; you do not pass a path. On start/restart it returns the real URL once "
    "ready.";

bool is_ready(const DevStatus& status) {
  if (status.state == DevState::Starting) return false;
  return status.state != DevState::Running || status.url.has_value();
}

ToolResult error_result(std::string text) {
  return ToolResult{.output = std::move(text), .is_error = true};
}

}  // namespace

namespace dev_tool {

Result<std::string, ArgumentError> parse_action(std::string_view arguments) {
  auto field = read_single_field(arguments, "action");
  if (!field) return Err(std::move(field).error());
  if (!field->is_string()) {
    return Err(ArgumentError{"invalid type: " + std::string(field->type_name()) +
                             ", expected a string for `action`"});
  }
  return field->get<std::string>();
}

Result<DevStatus, std::string> wait_until_ready(DevServerService& service,
                                                const std::filesystem::path& project_dir,
                                                const vintrel::Clock& clock,
                                                const vintrel::CancellationToken& cancel) {
  const vintrel::TimePoint deadline = clock.now() + kReadyWaitLimit;
  while (true) {
    auto status = service.status(project_dir);
    if (!status || is_ready(*status)) return status;
    const vintrel::TimePoint now = clock.now();
    if (now >= deadline) return status;
    if (!clock.sleep_until(std::min<vintrel::TimePoint>(now + kReadyPollInterval, deadline),
                           cancel)) {
      return status;
    }
  }
}

}  // namespace dev_tool

std::string describe_dev_status(const DevStatus& status) {
  switch (status.state) {
  case DevState::Stopped: return "Dev server is stopped.";
  case DevState::Starting:
    return "Dev server is starting (no URL yet). It will appear in the preview panel shortly.";
  case DevState::Running:
    if (!status.url) {
      return "Dev server is running (URL not detected yet); check the preview panel.";
    }
    return "Dev server is running at " + *status.url + " (via \"" +
           status.command_label.value_or("dev server") +
           "\"). The built-in preview panel is showing it.";
  case DevState::Failed:
    return "Dev server failed: " + status.error.value_or("unknown error") + ".";
  }
  return "Dev server is stopped.";
}

DevServerTool::DevServerTool(std::shared_ptr<DevServerService> service,
                             ProjectTest within_opened_project, const vintrel::Clock* clock)
    : service_(std::move(service)), within_opened_project_(std::move(within_opened_project)),
      clock_(clock) {}

std::string DevServerTool::name() const {
  return std::string(kName);
}

std::string DevServerTool::description() const {
  return std::string(kDescription);
}

Json DevServerTool::parameters_schema() const {
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] = Json::array({"start", "restart", "stop", "status"});
  action["description"] = "What to do with the dev server.";
  Json properties = Json::object();
  properties["action"] = std::move(action);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"action"});
  return schema;
}

bool DevServerTool::risk(std::string_view arguments) const {
  const auto action = dev_tool::parse_action(arguments);
  return !action || (*action != "stop" && *action != "status");
}

ToolResult DevServerTool::execute(std::string_view arguments,
                                  const vintrel::kernel::ToolContext& context) {
  const auto action = dev_tool::parse_action(arguments);
  if (!action ||
      (*action != "start" && *action != "restart" && *action != "stop" && *action != "status")) {
    return error_result(std::string(kDevServerInvalidArguments));
  }
  const std::filesystem::path& dir = context.working_dir;
  if (!within_opened_project_ || !within_opened_project_(dir)) {
    return error_result(std::string(kDevServerNotInProject));
  }

  if (*action == "stop" || *action == "status") {
    auto status = *action == "stop" ? service_->stop(dir) : service_->status(dir);
    if (!status) {
      const std::string_view what = *action == "stop" ? "stop" : "read the status";
      return error_result("dev_server: failed to " + std::string(what) + ": " + status.error());
    }
    return ToolResult{.output = describe_dev_status(*status)};
  }

  auto started = *action == "start" ? service_->start(dir) : service_->restart(dir);
  if (!started) return error_result("dev_server: failed to start: " + started.error());
  auto ready = dev_tool::wait_until_ready(*service_, dir, *clock_, context.cancel);
  if (!ready) return error_result("dev_server: failed to read the status: " + ready.error());
  return ToolResult{.output = describe_dev_status(*ready)};
}

}  // namespace kelvane::host_tools
