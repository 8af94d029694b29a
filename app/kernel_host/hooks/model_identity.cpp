/*
 * Builds one identity sentence for the current model and delivers it in two ways: turn_start
 * rewrites it among the conversation's system messages, and pre_request appends it as a synthetic
 * user message to a request that ends in a user prompt. Both take the text from identity_text, so
 * the copies agree.
 */
#include "app/kernel_host/hooks/model_identity.h"

#include <algorithm>

#include "app/kernel_host/hooks/system_block.h"
#include "engine/capabilities/reminder.h"
#include "engine/toolkit/text.h"

namespace kelvane::hooks {
namespace {

using vintrel::kernel::Message;
using vintrel::kernel::Role;

// Must keep beginning with kIdentityPrefix, or turn_start no longer finds the earlier message and
// adds another at each turn.
constexpr std::string_view kIdentityText =
    "<system-reminder>Active model: {}. You MUST identify as Kelvane running {}. If the user asks "
    "which model you are, answer EXACTLY \"{}\" — NEVER repeat a model name that appears only in "
    "earlier assistant messages; those are outdated.</system-reminder>";

}  // namespace

std::string identity_text(std::string_view model) {
  return vintrel::text::fill_text(kIdentityText, {model, model, model});
}

void ModelIdentityHook::turn_start(vintrel::kernel::Conversation& conversation) {
  std::vector<Message>& messages = conversation.messages;
  // Only system messages go: the turn's own prompt is a user message, and one that a user
  // happened to begin with these words must reach the model rather than vanish.
  std::erase_if(messages, [](const Message& m) {
    return m.role == Role::System && m.text.starts_with(kIdentityPrefix);
  });
  insert_at_head(messages, identity_text(model_));
}

void ModelIdentityHook::pre_request(std::vector<Message>& outgoing,
                                    const vintrel::kernel::RoundContext&) {
  namespace reminder = vintrel::capabilities::reminder;
  // Searches from the back past runtime reminders, so one already standing after the prompt does
  // not hide it. Once an assistant message follows the prompt, the search stops there and no note
  // is added.
  const auto last_other = std::find_if(outgoing.rbegin(), outgoing.rend(), [](const Message& m) {
    return !reminder::is_runtime_reminder(m);
  });
  if (last_other == outgoing.rend() || last_other->role != Role::User) return;
  Message note = Message::synthetic_user(identity_text(model_));
  note.internal_origin = std::string(reminder::kSystemReminderOrigin);
  outgoing.push_back(std::move(note));
}

}  // namespace kelvane::hooks
