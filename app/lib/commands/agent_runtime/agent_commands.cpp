#include "app/lib/commands/agent_runtime/agent_commands.h"

#include <functional>
#include <utility>

#include "app/agent_runtime/goal_commands.h"
#include "app/agent_runtime/review_start.h"
#include "app/agent_runtime/session_commands.h"
#include "app/agent_runtime/turn_control.h"
#include "app/kernel_host/events/user_input_answer.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"

namespace kelvane::agent_commands {
namespace {

using agent_runtime::AgentRegistry;
using errors::AppError;
using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

using RegistryHandler = std::function<Outcome(Call&, AgentRegistry&)>;

ipc::Handler with_registry(RegistryHandler handler) {
  return [handler = std::move(handler)](Call& call) -> Outcome {
    // The host's state implements `AgentRuntimeState` beside `ipc::AppState`.
    auto* state = dynamic_cast<AgentRuntimeState*>(call.state);
    if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    return handler(call, state->agents());
  };
}

const std::string& session_of(const Call& call) {
  return call.args.get<std::string>("sessionId");
}

Outcome mcp_server_statuses(Call& call, AgentRegistry& agents) {
  if (const auto* dir = call.args.find<std::string>("workingDir");
      dir != nullptr && !dir->empty()) {
    agents.warm_mcp(*dir);
  }
  Json list = Json::array();
  for (const auto& view : agents.mcp_status_snapshot()) list.push_back(to_json(view));
  return list;
}

// Answers the decision for the call id; a session without a run, or a call id that is not
// pending, changes nothing.
ipc::Handler approval(std::string_view decision) {
  return with_registry([decision](Call& call, AgentRegistry& agents) -> Outcome {
    agents.send_approval_decision(session_of(call), call.args.get<std::string>("callId"), decision);
    return Json(nullptr);
  });
}

Outcome respond_user_input(Call& call, AgentRegistry& agents) {
  auto answers = call.args.decode<std::vector<event_map::UserInputAnswer>>("answers");
  if (!answers) return vintrel::Err(std::move(answers).error());
  return Json(agents.respond_user_input(session_of(call), call.args.get<std::uint64_t>("requestId"),
                                        *answers));
}

std::optional<std::string> optional_text(const Call& call, std::string_view key) {
  if (const auto* given = call.args.find<std::string>(key)) return *given;
  return std::nullopt;
}

// The state of a command that prepares requests (and may build agents); none when the host's
// state lacks what that needs.
AgentRuntimeState* starting_state(const Call& call) {
  auto* state = dynamic_cast<AgentRuntimeState*>(call.state);
  if (state == nullptr || state->start_services() == nullptr || state->run_prep() == nullptr) {
    return nullptr;
  }
  return state;
}

vintrel::Result<std::vector<vintrel::kernel::ImageContent>, std::string> images_of(Call& call) {
  if (!call.args.has("images")) return std::vector<vintrel::kernel::ImageContent>{};
  auto decoded = call.args.decode<std::vector<vintrel::kernel::ImageContent>>("images");
  if (!decoded) return vintrel::Err(std::move(decoded).error());
  return std::move(*decoded);
}

Outcome agent_start(Call& call) {
  AgentRuntimeState* state = starting_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  auto messages = call.args.decode<std::vector<chat_message::ChatMessage>>("messages");
  if (!messages) return vintrel::Err(std::move(messages).error());
  std::optional<std::vector<vintrel::kernel::ImageContent>> images;
  if (call.args.has("images")) {
    auto decoded = images_of(call);
    if (!decoded) return vintrel::Err(std::move(decoded).error());
    images = std::move(*decoded);
  }
  auto started = agent_runtime::agent_start(
      state->agents(), *state->start_services(), *state->run_prep(), session_of(call),
      call.args.get<std::string>("workingDir"), std::move(*messages), std::move(images),
      vintrel::CancellationToken::never());
  if (!started) return vintrel::Err(std::move(started).error().into_text());
  return Json(nullptr);
}

Outcome agent_steer(Call& call) {
  AgentRuntimeState* state = starting_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  auto images = images_of(call);
  if (!images) return vintrel::Err(std::move(images).error());
  auto sent = agent_runtime::agent_steer(state->agents(), *state->run_prep(), session_of(call),
                                         call.args.get<std::string>("text"), std::move(*images),
                                         vintrel::CancellationToken::never());
  if (!sent) return vintrel::Err(std::move(sent).error().into_text());
  return Json(*sent);
}

Outcome agent_compact(Call& call) {
  AgentRuntimeState* state = starting_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  auto compacted = agent_runtime::agent_compact(
      state->agents(), *state->start_services(), *state->run_prep(), session_of(call),
      optional_text(call, "focus"), vintrel::CancellationToken::never());
  if (!compacted) return vintrel::Err(std::move(compacted).error().into_text());
  return Json(*compacted);
}

Outcome update_settings(Call& call, AgentRegistry& agents) {
  agent_runtime::SettingsChange change{
      .working_dir = call.args.get<std::string>("workingDir"),
      .session_id = session_of(call),
      .model = optional_text(call, "model"),
      .provider = optional_text(call, "provider"),
      .reasoning_effort = optional_text(call, "reasoningEffort"),
  };
  if (call.args.has("permissionMode")) {
    auto mode = call.args.decode<session_settings::PermissionMode>("permissionMode");
    if (!mode) return vintrel::Err(std::move(mode).error());
    change.permission = *mode;
  }
  auto meta = agent_runtime::update_settings(agents, change);
  if (!meta) return vintrel::Err(std::move(meta).error().into_text());
  return session_store::to_json(*meta);
}

Outcome exit_plan_mode(Call& call, AgentRegistry& agents) {
  auto outcome = agent_runtime::exit_plan_mode(agents, call.args.get<std::string>("workingDir"),
                                               session_of(call));
  if (!outcome) return vintrel::Err(std::move(outcome).error().into_text());
  return session_store::to_json(*outcome);
}

Outcome delete_session(Call& call, AgentRegistry& agents) {
  auto deleted = agent_runtime::delete_session(agents, call.args.get<std::string>("workingDir"),
                                               session_of(call));
  if (!deleted) return vintrel::Err(std::move(deleted).error().into_text());
  gui::stop_preview_of_deleted(call, session_of(call));
  return Json(nullptr);
}

Outcome truncate_for_edit(Call& call, AgentRegistry& agents) {
  auto cut = agent_runtime::truncate_for_edit(
      agents, {.working_dir = call.args.get<std::string>("workingDir"),
               .session_id = session_of(call),
               .message_index = call.args.get<std::uint64_t>("messageIndex"),
               .source_content = call.args.get<std::string>("sourceContent"),
               .user_ordinal = call.args.get<std::uint64_t>("userOrdinal"),
               .client_message_id = optional_text(call, "clientMessageId")});
  if (!cut) return vintrel::Err(std::move(cut).error().into_text());
  return sessions::to_json(*cut);
}

Outcome review_start(Call& call) {
  AgentRuntimeState* state = starting_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  agent_runtime::ReviewRequest request;
  if (call.args.has("scope")) {
    auto scope = call.args.decode<workspace::DiffScope>("scope");
    if (!scope) return vintrel::Err(std::move(scope).error());
    request.scope = std::move(*scope);
  }
  if (call.args.has("sessionFiles")) {
    auto files = call.args.decode<std::vector<review::ProjectSessionFile>>("sessionFiles");
    if (!files) return vintrel::Err(std::move(files).error());
    request.session_files = std::move(*files);
  }
  request.confirm_token = optional_text(call, "confirmToken");
  auto started = agent_runtime::review_start(
      state->agents(), *state->start_services(), *state->run_prep(), session_of(call),
      call.args.get<std::string>("workingDir"), request, vintrel::CancellationToken::never());
  if (!started) return vintrel::Err(std::move(started).error().into_text());
  return agent_runtime::to_json(*started);
}

Outcome view_outcome(vintrel::Result<goal::GoalView, AppError> view) {
  if (!view) return vintrel::Err(std::move(view).error().into_text());
  return goal::to_json(*view);
}

Outcome goal_status(Call& call, AgentRegistry& agents) {
  auto view = agent_runtime::goal_status(agents, session_of(call));
  if (!view) return vintrel::Err(std::move(view).error().into_text());
  return *view ? goal::to_json(**view) : Json(nullptr);
}

Outcome goal_clear(Call& call, AgentRegistry& agents) {
  auto cleared = agent_runtime::goal_clear(agents, session_of(call));
  if (!cleared) return vintrel::Err(std::move(cleared).error().into_text());
  return Json(nullptr);
}

// Set and replace: a session's goal with a new objective, through its running agent.
using GoalStartFn = vintrel::Result<goal::GoalView, AppError> (*)(
    AgentRegistry&, const agent_runtime::StartServices&, kernel_host::run_prep::RunPrepServices&,
    std::string, std::string, std::string, const vintrel::CancellationToken&);

ipc::Handler goal_with_objective(GoalStartFn start) {
  return [start](Call& call) -> Outcome {
    AgentRuntimeState* state = starting_state(call);
    if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    return view_outcome(start(state->agents(), *state->start_services(), *state->run_prep(),
                              session_of(call), call.args.get<std::string>("workingDir"),
                              call.args.get<std::string>("objective"),
                              vintrel::CancellationToken::never()));
  };
}

Outcome goal_resume(Call& call) {
  AgentRuntimeState* state = starting_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  return view_outcome(agent_runtime::goal_resume(
      state->agents(), *state->start_services(), *state->run_prep(), session_of(call),
      call.args.get<std::string>("workingDir"), vintrel::CancellationToken::never()));
}

}  // namespace

void register_agent_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("agent_start", agent_start);
  (void)handlers.add("agent_steer", agent_steer);
  (void)handlers.add("agent_compact", agent_compact);
  (void)handlers.add("review_start", review_start);
  (void)handlers.add("mcp_server_statuses", with_registry(mcp_server_statuses));
  (void)handlers.add("session_update_settings", with_registry(update_settings));
  (void)handlers.add("session_exit_plan_mode", with_registry(exit_plan_mode));
  (void)handlers.add("session_delete", with_registry(delete_session));
  (void)handlers.add("session_truncate_for_edit", with_registry(truncate_for_edit));
  (void)handlers.add("agents_running_any",
                     with_registry([](Call&, AgentRegistry& agents) -> Outcome {
                       return Json(agents.any_agent_running());
                     }));
  (void)handlers.add("agent_is_turn_running",
                     with_registry([](Call& call, AgentRegistry& agents) -> Outcome {
                       return Json(agents.is_turn_running(session_of(call)));
                     }));
  (void)handlers.add("agent_cancel",
                     with_registry([](Call& call, AgentRegistry& agents) -> Outcome {
                       return Json(agents.cancel(session_of(call)));
                     }));
  (void)handlers.add("goal_status", with_registry(goal_status));
  (void)handlers.add("goal_pause", with_registry([](Call& call, AgentRegistry& agents) {
                       return view_outcome(agent_runtime::goal_pause(agents, session_of(call)));
                     }));
  (void)handlers.add("goal_clear", with_registry(goal_clear));
  (void)handlers.add("goal_set_auto_approve", with_registry([](Call& call, AgentRegistry& agents) {
                       return view_outcome(agent_runtime::goal_set_auto_approve(
                           agents, session_of(call), call.args.get<bool>("enabled")));
                     }));
  (void)handlers.add("goal_set", goal_with_objective(agent_runtime::goal_set));
  (void)handlers.add("goal_replace", goal_with_objective(agent_runtime::goal_replace));
  (void)handlers.add("goal_resume", goal_resume);
  (void)handlers.add("agent_approve_tool", approval("allow"));
  (void)handlers.add("agent_approve_tool_always", approval("allow_always"));
  (void)handlers.add("agent_deny_tool", approval("deny"));
  (void)handlers.add("agent_respond_user_input", with_registry(respond_user_input));
  (void)handlers.add(
      "agent_ack_request_shown", with_registry([](Call& call, AgentRegistry& agents) -> Outcome {
        agents.ack_request_shown(session_of(call), call.args.get<std::string>("kind"),
                                 call.args.get<std::string>("id"));
        return Json(nullptr);
      }));
}

}  // namespace kelvane::agent_commands
