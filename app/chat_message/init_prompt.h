// The /init command: a user message whose first line is "/init" asks the agent to write or improve
// the project's instruction file. Before the turn starts, the host expands such a message into a
// fixed instruction prompt; the front end keeps showing the command line, and the display
// conversion recognises the expanded message by its first line.
//
// The turn start calls the three operations in this order:
//
//   if (init_prompt::is_pending_init(messages)) {
//     VINTREL_TRY_VOID(init_prompt::authorize_init(session_is_general));  // refusal: no turn
//     init_prompt::expand_init_command(messages);
//   }
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/chat_message/chat_message.h"
#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::init_prompt {

using chat_message::ChatMessage;
using errors::AppError;

// The instruction prompt, five paragraphs joined with "\n\n". A message that holds all of it
// counts as expanded.
inline constexpr std::string_view kInitPrompt =
    "Analyze this repository and create (or improve) the project instruction file that this agent "
    "actually loads, so an AI coding agent can work effectively in this codebase.\n\n"
    "Explore first: identify the build system, the exact build / test / lint / format commands, "
    "the top-level directory layout and architecture, key conventions, and any NON-OBVIOUS "
    "gotchas a newcomer would trip on.\n\n"
    "IMPORTANT — pick the RIGHT file: check for an existing project instruction file in this "
    "exact precedence order — `.vintrel.md`, `VINTREL.md`, `AGENTS.md`, `CLAUDE.md`, `claude.md`. "
    "If ONE already EXISTS, read it and improve THAT SAME file in place: it is the file the agent "
    "actually loads, and writing a different filename would be shadowed and never take effect. "
    "Preserve the useful content, fill gaps, and fix anything stale; do NOT wipe and rewrite it "
    "from scratch. Only if NONE of those files exists, create a new `AGENTS.md` at the project "
    "root.\n\n"
    "Write the result with `write_file`, keeping it concise (~200-400 words), actionable, and "
    "focused on non-obvious, project-specific information — do NOT include generic advice like "
    "\"follow existing patterns\" or \"write tests\".\n\n"
    "Language: match the dominant language of the repository's existing README, docs and "
    "comments; if that is unclear, write in Simplified Chinese. Keep commands, paths and "
    "identifiers in their original form.";

// Why a general (non-project) session cannot run /init.
inline constexpr vintrel::i18n::UiText kGeneralSessionRefusal{
    vintrel::i18n::TextKey::InitInGeneralSession};

// The /init line test of a message text. The first line (up to the first line feed) trimmed of
// white space is an /init line when it is "/init" or begins with "/init" and a white-space
// character. Gives the extra request after "/init", trimmed (empty for "/init" alone), or none
// when the first line is not an /init line ("/initialize", "please /init").
[[nodiscard]] std::optional<std::string_view> init_line_request(std::string_view text);

// Whether the last message of role "user" begins with an /init line and does not yet hold the
// init prompt. False when there is no user message.
[[nodiscard]] bool is_pending_init(std::span<const ChatMessage> messages);

// Refuses /init with `kGeneralSessionRefusal` in a general session; allows it otherwise.
[[nodiscard]] vintrel::Result<void, AppError> authorize_init(bool session_is_general);

// Expands the last user message when it is a pending /init: its content becomes the first line as
// it stood, a blank line and the init prompt, then "\n\nAdditional user request: " and the extra
// request when there is one; further lines are dropped. A message that already holds the prompt
// is left alone, so expanding twice changes nothing. Returns whether a message was expanded.
bool expand_init_command(std::span<ChatMessage> messages);

}  // namespace kelvane::init_prompt
