/*
 * Composes the persona text that fits a session row and puts such a text into a list of messages.
 * The first function only gathers the row's kind, expert and anchored capability for the persona
 * module; the second edits the messages in place, and storing them is left to the caller.
 */
#include "app/sessions/persona_message.h"

#include <optional>

#include "app/persona/persona.h"
#include "app/session_settings/session_settings.h"

namespace kelvane::sessions {

std::string session_persona(const session_store::SessionRow& row, std::string_view model,
                            const plugins::CapabilityAnchors& capabilities,
                            const plugins::ExpertCatalog& experts) {
  std::optional<persona::AnchoredCapability> capability;
  // An anchor that no longer resolves is no error: the persona is then composed without a
  // capability.
  if (row.anchor_capability_id) {
    if (auto anchor = capabilities.resolve_for_runtime(*row.anchor_capability_id)) {
      capability = persona::AnchoredCapability{anchor->display_zh, anchor->skill, anchor->persona};
    }
  }
  const bool project =
      session_settings::session_kind_from_text(row.kind) == session_settings::SessionKind::Project;
  std::optional<std::string_view> expert;
  if (row.expert) expert = *row.expert;
  return persona::session_persona_with_capability(model, project, expert, capability, experts);
}

bool replace_persona_message(std::span<vintrel::kernel::Message> messages,
                             std::string_view persona) {
  if (persona.empty()) return false;
  for (vintrel::kernel::Message& message : messages) {
    // The opening is 15 bytes long, so a message holding nothing else already passes the size
    // test.
    if (message.role == vintrel::kernel::Role::System && message.text.size() > kPersonaMinBytes &&
        message.text.starts_with(kPersonaOpening)) {
      message.text = std::string(persona);
      return true;
    }
  }
  return false;
}

}  // namespace kelvane::sessions
