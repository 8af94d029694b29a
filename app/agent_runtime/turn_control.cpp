/*
 * Hands a further message to a running turn, and shortens a session's conversation on demand. Both
 * commands load the stored session and pass it through `prepare`, so a session that cannot be
 * loaded fails before its agent is touched. Steering takes no session lock here. Compaction
 * prepares first, then holds the session's edit lock while it asks the live agent, builds one if
 * there is none, and asks again.
 */
#include "app/agent_runtime/turn_control.h"

#include <mutex>
#include <utility>

#include "app/agent_runtime/provider_choice.h"
#include "app/chat_message/chat_message.h"
#include "app/sessions/session_service.h"

namespace kelvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using kernel_host::run_prep::AgentRequest;

// The request a run of the stored session is prepared with.
vintrel::Result<AgentRequest, AppError> prepare(kernel_host::run_prep::RunPrepServices& prep,
                                                const session_store::SessionMeta& meta,
                                                std::vector<chat_message::ChatMessage> messages,
                                                std::vector<vintrel::kernel::ImageContent> images,
                                                const vintrel::CancellationToken& cancel) {
  auto prepared = kernel_host::run_prep::resolve_agent_request(
      prep, meta.id, meta.working_dir, std::move(messages), std::move(images), cancel);
  if (!prepared) return vintrel::Err(AppError::msg(prepared.error()));
  return std::move(*prepared);
}

// Steps after the dead run is gone: refuse during a review or without a hosted key, then build.
vintrel::Result<void, AppError> bring_up(AgentRegistry& registry, const StartServices& services,
                                         const AgentRequest& request) {
  // The caller has already taken the dead run down, so an error from here on leaves the session
  // without an agent.
  if (registry.has_running_review(request.session_id)) {
    return vintrel::Err(AppError::msg(kCompactDuringReview));
  }
  if (lacks_hosted_key(request)) return vintrel::Err(AppError::msg(kEmptySorbelKey));
  VINTREL_TRY(fs::path working_dir, AgentRegistry::resolve_working_dir(request.working_dir));
  // `ensure_session` needs the session's lock held; `agent_compact` holds it across this call.
  return ensure_session(registry, services, request, working_dir, provider_build_key(request));
}

}  // namespace

vintrel::Result<bool, AppError> agent_steer(AgentRegistry& registry,
                                            kernel_host::run_prep::RunPrepServices& prep,
                                            std::string_view session_id, std::string text,
                                            std::vector<vintrel::kernel::ImageContent> images,
                                            const vintrel::CancellationToken& cancel) {
  VINTREL_TRY(session_store::SessionMeta meta, registry.sessions()->load("", session_id));
  VINTREL_TRY(AgentRequest request,
              prepare(prep, meta, {chat_message::ChatMessage{"user", std::move(text)}},
                      std::move(images), cancel));
  // `text` was moved into the request, so what is sent is read back from the prepared messages. An
  // error here returns before the registry is asked to steer.
  VINTREL_TRY(std::string send,
              chat_message::resolve_user_send_text(request.messages, request.images.size()));
  VINTREL_TRY(const bool sent, registry.steer(session_id, std::move(send), request.images));
  // No turn in progress is a normal answer, not an error. Returning here also keeps the front end
  // from hearing about images of a message that was not sent.
  if (!sent) return false;
  report_image_description(registry, request);
  return true;
}

vintrel::Result<bool, AppError>
agent_compact(AgentRegistry& registry, const StartServices& services,
              kernel_host::run_prep::RunPrepServices& prep, std::string_view session_id,
              std::optional<std::string> focus, const vintrel::CancellationToken& cancel) {
  VINTREL_TRY(session_store::SessionMeta meta, registry.sessions()->load("", session_id));
  // A stored provider such as "cli/x" is refused before anything is prepared; a session with no
  // stored provider goes on.
  if (meta.provider && meta.provider->starts_with("cli/")) {
    return vintrel::Err(AppError::msg(kCliSessionRetired));
  }
  VINTREL_TRY(AgentRequest request, prepare(prep, meta, {}, {}, cancel));

  // Declared before the guard so that the lock object outlives it: locals are destroyed in reverse
  // order.
  const std::shared_ptr<SessionLock> lock = registry.session_edit_lock(session_id);
  std::lock_guard held(*lock);
  // `focus` is not moved here because the second attempt below may still need it.
  bool compacted = registry.compact(session_id, focus);
  if (!compacted) {
    // No live agent: a dead one goes first, whatever happens next.
    registry.take_down_for_rebuild(session_id);
    VINTREL_TRY_VOID(bring_up(registry, services, request));
    compacted = registry.compact(session_id, std::move(focus));
  }
  if (services.record_use_command) services.record_use_command(std::nullopt);
  return compacted;
}

}  // namespace kelvane::agent_runtime
