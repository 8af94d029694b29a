// The session view, turn bookkeeping, rewind and turn deletion commands.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/kernel_host/telemetry/inflight.h"
#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/session_display/display_log.h"
#include "app/session_store/display_records.h"
#include "app/session_store/session_meta.h"
#include "app/sessions/conversation_load.h"
#include "app/sessions/rewind.h"
#include "app/sessions/rewind_listing.h"
#include "engine/i18n/texts.h"

namespace kelvane::session_commands {
namespace {

using agent_runtime::AgentRegistry;
using ipc::Call;
using ipc::Outcome;
using sessions::SessionService;
using vintrel::json::Json;

inline constexpr std::string_view kSessionStreamLogName = "session-stream.log";
// How a rewind's or a turn deletion's job that did not complete normally is worded; the cause
// follows.
inline constexpr vintrel::i18n::UiText kRewindJobFailed{vintrel::i18n::TextKey::RewindJobFailed};
inline constexpr vintrel::i18n::UiText kDeleteJobFailed{vintrel::i18n::TextKey::DeleteJobFailed};

Outcome register_user_message(Call& call, const SessionService& service) {
  auto registered =
      service.register_user_message(text_arg(call, "workingDir"), text_arg(call, "sessionId"),
                                    text_arg(call, "clientMessageId"), text_arg(call, "content"));
  if (!registered) return vintrel::Err(registered.error().display());
  return Json(nullptr);
}

// A debug log's line; never fails.
ipc::Handler debug_log(std::string_view name) {
  return [name](Call& call) -> Outcome {
    session_display::append_session_debug_log(name, text_arg(call, "line"));
    return Json(nullptr);
  };
}

// The display loads read and convert the whole conversation, so they run as one job of the
// blocking pool; a failed job answers its description alone.
Outcome load_messages(Call& call, const SessionService& service) {
  return run_blocking_job(
      [service, id = text_arg(call, "sessionId")]() -> Outcome {
        return answer_list(service.load_kernel_display(id));
      },
      "");
}

Outcome load_messages_tail(Call& call, const SessionService& service) {
  return run_blocking_job(
      [service, id = text_arg(call, "sessionId"), limit = call.args.get<std::uint64_t>("limit")]()
          -> Outcome { return answer(service.load_kernel_display_tail(id, limit)); },
      "");
}

Outcome
rewind_outcome(const vintrel::Result<sessions::RewindOutcome, sessions::RewindError>& done) {
  if (!done) return vintrel::Err(done.error().into_command_error());
  return sessions::to_json(*done);
}

using EditJob = std::function<Outcome(const SessionService&, const AgentRegistry&)>;

// How a conversation edit treats the session's running agent, and how its failed job is worded.
struct EditFrame {
  std::optional<turn_journal::TeardownActor> teardown;  // none: the agent stays
  vintrel::i18n::UiText job_failed;
};

// The frame the rewinds and the turn deletion share: the session's edit lock for the whole call,
// the registry's admission, the running agent taken down when the frame says so, and the edit
// itself as one job of the blocking pool, which is handed the registry to ask whether a turn
// runs. A refusal before the teardown leaves the session and its agent untouched.
Outcome run_conversation_edit(Call& call, const EditFrame& frame, EditJob job) {
  auto* state = dynamic_cast<agent_commands::AgentRuntimeState*>(call.state);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  AgentRegistry& agents = state->agents();
  const std::string& session_id = text_arg(call, "sessionId");
  const std::shared_ptr<agent_runtime::SessionLock> lock = agents.session_edit_lock(session_id);
  std::lock_guard held(*lock);
  auto admitted = agents.check_rewind_admission(session_id);
  if (!admitted) return vintrel::Err(admitted.error().display());
  if (frame.teardown) agents.teardown_session(session_id, *frame.teardown);
  // The job is waited for, so the registry outlives it.
  return run_blocking_job(
      [&agents, job = std::move(job)]() -> Outcome { return job(*agents.sessions(), agents); },
      frame.job_failed);
}

Outcome run_rewind(Call& call, bool keeps_agent,
                   std::function<Outcome(const SessionService&)> job) {
  const EditFrame frame{.teardown = keeps_agent
                                        ? std::nullopt
                                        : std::optional(turn_journal::TeardownActor::SessionRewind),
                        .job_failed = kRewindJobFailed};
  return run_conversation_edit(
      call, frame,
      [job = std::move(job)](const SessionService& service, const AgentRegistry&) -> Outcome {
        return job(service);
      });
}

Outcome rewind(Call& call) {
  auto scope = sessions::RewindScope::parse(text_arg(call, "scope"));
  if (!scope) return vintrel::Err(std::move(scope).error());
  const std::filesystem::path workspace = text_arg(call, "workingDir");
  sessions::RewindEditRequest edit{.session_id = text_arg(call, "sessionId"),
                                   .working_dir = text_arg(call, "workingDir"),
                                   .client_message_id = std::nullopt,
                                   .display_index = call.args.get<std::uint64_t>("displayIndex")};
  if (const auto* id = call.args.find<std::string>("clientMessageId")) edit.client_message_id = *id;
  const std::uint64_t ordinal = call.args.get<std::uint64_t>("userOrdinal");
  const bool confirmed = call.args.get<bool>("conflictConfirmed");
  const sessions::RewindScope chosen = *scope;
  return run_rewind(
      call, !chosen.cuts_conversation(), [=](const SessionService& service) -> Outcome {
        return rewind_outcome(
            service.execute_rewind(workspace, edit.session_id, ordinal, chosen, confirmed, edit));
      });
}

Outcome rewind_files(Call& call) {
  const std::filesystem::path workspace = text_arg(call, "workingDir");
  const std::string session_id = text_arg(call, "sessionId");
  const std::uint64_t prompt = call.args.get<std::uint64_t>("promptNumber");
  const std::vector<std::string> paths = call.args.get<std::vector<std::string>>("paths");
  const bool confirmed = call.args.get<bool>("conflictConfirmed");
  return run_rewind(call, true, [=](const SessionService& service) -> Outcome {
    return rewind_outcome(
        service.execute_rewind_files(workspace, session_id, prompt, paths, confirmed));
  });
}

// The deletion asks the registry itself whether a turn runs: the admission does not count a
// start that is still being prepared, which would save the deleted turn back.
Outcome delete_turn(Call& call) {
  const std::string session_id = text_arg(call, "sessionId");
  const std::string working_dir = text_arg(call, "workingDir");
  const std::uint64_t message_index = call.args.get<std::uint64_t>("messageIndex");
  const std::uint64_t ordinal = call.args.get<std::uint64_t>("userOrdinal");
  std::optional<std::string> client_id;
  if (const auto* id = call.args.find<std::string>("clientMessageId")) client_id = *id;
  const EditFrame frame{.teardown = turn_journal::TeardownActor::TurnDelete,
                        .job_failed = kDeleteJobFailed};
  return run_conversation_edit(
      call, frame, [=](const SessionService& service, const AgentRegistry& agents) -> Outcome {
        return answer(service.delete_turn(agents, session_id, working_dir, message_index, ordinal,
                                          client_id));
      });
}

// Read directly on the command's task: the record is one row, and the page asks for it when it
// shows a session. Without a record the registry is not asked.
Outcome get_interrupted(Call& call) {
  const std::string& session_id = text_arg(call, "sessionId");
  std::optional<session_store::InterruptedTurn> turn = SessionService::get_interrupted(session_id);
  if (!turn) return Json(nullptr);
  auto* state = dynamic_cast<agent_commands::AgentRuntimeState*>(call.state);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  turn->running = state->agents().is_turn_running(session_id);
  return session_store::to_json(*turn);
}

}  // namespace

void register_view_commands(ipc::HandlerRegistry& handlers) {
  // On a long session the registration rewrites a large row and may wait for a running turn's
  // save, far longer than the dispatcher's thread may be held.
  (void)handlers.add_ordered("session_register_user_message", with_store(register_user_message));
  (void)handlers.add("session_clear_inflight", [](Call& call) -> Outcome {
    telemetry::clear_inflight(text_arg(call, "sessionId"));
    return Json(nullptr);
  });
  (void)handlers.add("session_clear_inflight_if_untouched", [](Call& call) -> Outcome {
    telemetry::clear_inflight_if(text_arg(call, "sessionId"),
                                 call.args.get<std::int64_t>("expectedStartedAt"));
    return Json(nullptr);
  });
  (void)handlers.add("session_edit_debug_log", debug_log(session_display::kSessionEditLogName));
  (void)handlers.add("session_stream_debug_log", debug_log(kSessionStreamLogName));
  (void)handlers.add("session_rewind_points",
                     with_store([](Call& call, const SessionService& service) {
                       return answer(service.list_rewind_points(text_arg(call, "sessionId")));
                     }));
  (void)handlers.add("session_load_messages", with_store(load_messages));
  (void)handlers.add("session_load_messages_tail", with_store(load_messages_tail));
  (void)handlers.add("session_rewind", rewind);
  (void)handlers.add("session_rewind_files", rewind_files);
  (void)handlers.add("session_delete_turn", delete_turn);
  (void)handlers.add("session_get_interrupted", get_interrupted);
}

}  // namespace kelvane::session_commands
