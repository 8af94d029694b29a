// The persona held in a stored conversation: the first system message that opens with
// "You are Kelvane", which the session's model, kind, expert and capability anchor determine.
// Changing any of them rewrites that one message, so that a resumed session introduces itself as
// what it now is.
//
//   const std::string persona = session_persona(row, *row.model, capabilities, experts);
//   replace_persona_message(read.session.messages, persona);
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/kernel_host/plugins/experts.h"
#include "app/session_store/rows.h"
#include "engine/kernel/message.h"

namespace kelvane::sessions {

inline constexpr std::string_view kPersonaOpening = "You are Kelvane";
// A persona message is longer than this many bytes.
inline constexpr std::size_t kPersonaMinBytes = 14;

// The persona for `model`: the preview section for project sessions, the row's expert, and the
// row's anchored capability when it still resolves at run time.
[[nodiscard]] std::string session_persona(const session_store::SessionRow& row,
                                          std::string_view model,
                                          const plugins::CapabilityAnchors& capabilities,
                                          const plugins::ExpertCatalog& experts);

// Gives the first system message longer than `kPersonaMinBytes` that begins with
// `kPersonaOpening` the persona as its whole text; later messages are not looked at. An empty
// persona changes nothing. True when a message was replaced.
bool replace_persona_message(std::span<vintrel::kernel::Message> messages,
                             std::string_view persona);

}  // namespace kelvane::sessions
