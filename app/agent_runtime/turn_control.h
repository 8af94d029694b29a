// What the user does to a session besides starting a turn: `agent_steer` hands a further message
// to the turn that is running, and `agent_compact` asks the session's agent to shorten its
// conversation now, bringing an agent up first when the session has none.
//
// Both prepare the request exactly as a start does (the session's provider, and a description of
// the images for a model without vision), so a steer with images costs what a start costs.
//
//   auto sent = agent_steer(registry, prep, "s1", "use the other branch", {}, cancel);
//   if (sent && !*sent) start_a_new_turn();  // no turn was running
//   auto compacted = agent_compact(registry, services, prep, "s1", "keep the API notes", cancel);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/session_start.h"
#include "app/kernel_host/driver/agent_request.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/kernel/message.h"

namespace kelvane::agent_runtime {

inline constexpr vintrel::i18n::UiText kCliSessionRetired{
    vintrel::i18n::TextKey::CliSessionRetired};
inline constexpr vintrel::i18n::UiText kCompactDuringReview{
    vintrel::i18n::TextKey::CompactDuringReview};

// The `agent_steer` command: true when the message reached the running turn, false when the
// session has no turn in progress (nothing is sent). Errors: the store's (a session that is not
// stored), the preparation's, "消息为空", `kSessionExited`.
[[nodiscard]] vintrel::Result<bool, AppError>
agent_steer(AgentRegistry& registry, kernel_host::run_prep::RunPrepServices& prep,
            std::string_view session_id, std::string text,
            std::vector<vintrel::kernel::ImageContent> images,
            const vintrel::CancellationToken& cancel);

// The `agent_compact` command, under the session's lock: true when the request reached the
// session's agent. A session without a live agent gets one built as a start would build it (a
// dead one is taken down first, "runtime_rebuild"), unless a code review of it runs. Records the
// "use_command" event, without an account, on success.
[[nodiscard]] vintrel::Result<bool, AppError>
agent_compact(AgentRegistry& registry, const StartServices& services,
              kernel_host::run_prep::RunPrepServices& prep, std::string_view session_id,
              std::optional<std::string> focus, const vintrel::CancellationToken& cancel);

}  // namespace kelvane::agent_runtime
