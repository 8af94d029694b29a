/*
 * Lets the model control its session's dev server and ties each start to the script the user was
 * asked about. Arguments pass through `read_action` everywhere, so the risk check, the grant
 * scope, the approval text and the run agree on what a call means. `risk` leaves an unapproved
 * script in `asked_`, and `execute` takes it out and compares it with the script it finds before
 * starting anything. A start then polls the shared `DevServer` until there is a URL, an error, a
 * timeout or a cancellation, and the last state read is put into words.
 */
#include "app/kernel_host/assembly/dev_server_tool.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engine/capabilities/pathnorm.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::host_tools {
namespace {

using dev_tool::Action;
using devserver::DevStatePayload;
using devserver::DevStatus;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::ToolResult;

constexpr std::string_view kDevServerName = "dev_server";

constexpr std::string_view kDevServerDescription =
    "Control the project's dev server, which is OWNED by this desktop app's built-in preview "
    "panel (right side). Use this — NOT `bash npm run dev`/`vite` — to start, restart, stop, or "
    "check the dev server, so there is only ONE server and the URL/port always matches the "
    "panel. Actions: \"start\" (run the project's dev script), \"restart\" (restart it; if it is "
    "not running, this just starts it), \"stop\", \"status\". The working directory is the "
    "current project; you do not pass a path. On start/restart it returns the real URL once "
    "ready.";

// {} the command, its folder, then the script's text.
constexpr std::string_view kApprovalReason =
    "This starts the project's dev server: `{}` in {}, which runs the script `{}`.";

ToolResult error_result(std::string text) {
  return ToolResult{.output = std::move(text), .is_error = true};
}

// An empty optional equals neither value, so arguments that name no known action do not count as a
// start.
bool is_start(std::optional<Action> action) {
  return action == Action::Start || action == Action::Restart;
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

// Every failure, whether unreadable arguments or an unknown word, collapses to none. For example,
// `{"action":" Restart "}` is trimmed and lowered to "restart" and gives `Action::Restart`, while
// "reload" gives none.
std::optional<Action> read_action(std::string_view arguments) {
  const auto parsed = parse_action(arguments);
  if (!parsed) return std::nullopt;
  std::string action(vintrel::utf8::trim(*parsed));
  // Taking each byte as `unsigned char` keeps `std::tolower` within its defined range. Bytes from
  // 0x80 up are passed through, so multi-byte UTF-8 characters stay intact.
  std::transform(action.begin(), action.end(), action.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  if (action == "start") return Action::Start;
  if (action == "restart") return Action::Restart;
  if (action == "stop") return Action::Stop;
  if (action == "status") return Action::Status;
  return std::nullopt;
}

DevStatePayload wait_until_ready(devserver::DevServer& dev, std::string_view session_id,
                                 vintrel::TimePoint deadline, const vintrel::Clock& clock,
                                 const vintrel::CancellationToken& cancel) {
  while (true) {
    DevStatePayload status = dev.status(session_id);
    if (status.status == DevStatus::Running && status.url) return status;
    if (status.status == DevStatus::Error) return status;
    const vintrel::TimePoint now = clock.now();
    // Tested after the read, so even a deadline already past yields one fresh state.
    if (now >= deadline) return status;
    // The last sleep is cut to the deadline: with 100 ms left it lasts 100 ms, not the full 250.
    if (!clock.sleep_until(std::min<vintrel::TimePoint>(now + kReadyPollInterval, deadline),
                           cancel)) {
      return dev.status(session_id);
    }
  }
}

}  // namespace dev_tool

std::string describe_dev_status(const DevStatePayload& status) {
  switch (status.status) {
  case DevStatus::Stopped: return "Dev server is stopped.";
  case DevStatus::Starting:
    return "Dev server is starting (no URL yet). It will appear in the preview panel shortly.";
  case DevStatus::Running:
    if (!status.url) {
      return "Dev server is running (URL not detected yet); check the preview panel.";
    }
    return "Dev server is running at " + *status.url + " (via \"" +
           status.cmd.value_or("dev server") + "\"). The built-in preview panel is showing it.";
  case DevStatus::Error:
    return "Dev server failed: " + status.message.value_or("unknown error") + ".";
  }
  // Reached only by a value outside the enumerators; it keeps every path returning a text.
  return "Dev server is stopped.";
}

// `clock` is kept as a plain pointer and not owned, so it must outlive the tool.
DevServerTool::DevServerTool(std::shared_ptr<devserver::DevServer> dev, std::string session_id,
                             std::filesystem::path working_dir, ProjectTest within_opened_project,
                             std::shared_ptr<devserver::ScriptApprovals> approvals,
                             const vintrel::Clock* clock)
    : dev_(std::move(dev)), session_id_(std::move(session_id)),
      working_dir_(std::move(working_dir)),
      within_opened_project_(std::move(within_opened_project)), approvals_(std::move(approvals)),
      clock_(clock) {}

std::string DevServerTool::name() const {
  return std::string(kDevServerName);
}

std::string DevServerTool::description() const {
  return std::string(kDevServerDescription);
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
  const std::optional<Action> action = dev_tool::read_action(arguments);
  if (action == Action::Stop || action == Action::Status) return false;
  if (!action) return true;
  // No context is passed here, so the session's own folder is examined, whereas `execute` looks in
  // `context.working_dir`. If the two yield different scripts, an unapproved one is refused there.
  const std::optional<devserver::DevScript> script = devserver::dev_script(working_dir_);
  if (!script) return false;
  if (approvals_ && approvals_->is_approved(*script)) return false;
  std::lock_guard guard(asked_mutex_);
  // A single slot holds the question, so a later unapproved start replaces an earlier one. The
  // lock is needed because this const method writes state that `execute` also changes.
  asked_ = script;
  return true;
}

std::string DevServerTool::always_grant_scope(std::string_view arguments) const {
  const std::optional<Action> action = dev_tool::read_action(arguments);
  // Other calls are scoped by their exact argument text, so a different spelling of the same
  // action is a different scope.
  if (!is_start(action)) return std::string(arguments);
  const std::optional<devserver::DevScript> script = devserver::dev_script(working_dir_);
  const std::string_view name = action == Action::Start ? "start" : "restart";
  // The key changes with the script, and the action prefix keeps a grant for "start" from covering
  // "restart". Without a script the scope is just "start:" or "restart:".
  return std::string(name) + ":" + (script ? devserver::script_key(*script) : std::string());
}

std::optional<std::string> DevServerTool::approval_reason(std::string_view arguments) const {
  if (!is_start(dev_tool::read_action(arguments))) return std::nullopt;
  const std::optional<devserver::DevScript> script = devserver::dev_script(working_dir_);
  if (!script) return std::nullopt;
  return vintrel::text::fill_text(
      kApprovalReason,
      {script->command, vintrel::capabilities::pathnorm::to_display(script->dir), script->text});
}

ToolResult DevServerTool::execute(std::string_view arguments,
                                  const vintrel::kernel::ToolContext& context) {
  const std::optional<Action> action = dev_tool::read_action(arguments);
  if (!action) return error_result(std::string(kDevServerInvalidArguments));
  if (*action == Action::Stop) {
    dev_->stop(session_id_);
    return ToolResult{.output = describe_dev_status(dev_->status(session_id_))};
  }
  if (*action == Action::Status) {
    return ToolResult{.output = describe_dev_status(dev_->status(session_id_))};
  }

  const std::filesystem::path& dir = context.working_dir;
  // An empty test function counts as not in a project; calling it would throw
  // `std::bad_function_call`.
  if (!within_opened_project_ || !within_opened_project_(dir)) {
    return error_result(std::string(kDevServerNotInProject));
  }
  // Only the script the user was asked about, or one approved before, runs.
  if (const auto script = devserver::dev_script(dir)) {
    if (!approvals_ || !approvals_->is_approved(*script)) {
      std::optional<devserver::DevScript> asked;
      {
        std::lock_guard guard(asked_mutex_);
        // Emptying the slot makes an answer good for one run. The inner scope releases the mutex
        // before the comparison and the slower start and wait.
        asked = std::exchange(asked_, std::nullopt);
      }
      // An empty `asked` differs from any script too, so an unapproved script that no risk check
      // recorded is also refused.
      if (asked != script) return error_result(std::string(kDevServerScriptChanged));
      if (approvals_) approvals_->approve(*script);
    }
  }
  // Both start and restart come through here, so a server already running for the session is
  // stopped in either case.
  dev_->stop(session_id_);
  auto started = dev_->start(session_id_, dir, /*force=*/true);
  if (!started) return error_result("dev_server: failed to start: " + started.error());
  // Counted from the return of `start`, so the 20 seconds cover only the wait for readiness.
  // Running out of time is not an error: the answer then describes the state reached, such as
  // still starting.
  const vintrel::TimePoint deadline = clock_->now() + kReadyWaitLimit;
  return ToolResult{.output = describe_dev_status(dev_tool::wait_until_ready(
                        *dev_, session_id_, deadline, *clock_, context.cancel))};
}

}  // namespace kelvane::host_tools
