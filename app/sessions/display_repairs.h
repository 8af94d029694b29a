// Small rules over a display list and its sidecar shared by the display load, the edit cut and
// turn deletion: the in-flight text on top of a loaded list, the client message ids of user
// messages, the sidecar an edit cut keeps, and the log summary of engine messages.
//
//   std::vector<DisplayMessage> display = ...;
//   sessions::attach_client_message_ids(display, sidecar.user_messages);
//   bool attached = sessions::attach_running_text(display, running->text);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "engine/kernel/message.h"

namespace kelvane::sessions {

using session_display::DisplaySessionSidecar;
using session_display::UserMessageIdRecord;
using session_store::DisplayMessage;

inline constexpr std::string_view kRunningDisplayStatus = "running";

// Puts the in-flight assistant text on the list: a new running assistant message after a trailing
// user message, or the text of a trailing assistant message without text; nothing for an empty
// text, an empty list, a trailing error or an assistant message that has text. True when attached.
bool attach_running_text(std::vector<DisplayMessage>& display, std::string_view text);

// Gives user messages without a client message id the id of the next registered record with the
// same content, walking both in order; a message without a match keeps none and the walk goes on
// from the same record. A message that has an id moves the walk past the record at the cursor
// when it matches by id or content.
void attach_client_message_ids(std::vector<DisplayMessage>& display,
                               std::span<const UserMessageIdRecord> records);

// The index of the first user message whose client message id equals `id`.
[[nodiscard]] std::optional<std::size_t>
find_user_display_by_client_id(std::span<const DisplayMessage> display, std::string_view id);

// A steering event ("agent-steered") that brought at least one message: the replay shows the
// messages and a new reply after them.
[[nodiscard]] bool steers_with_input(const session_store::DisplayEventRecord& event);

// The sidecar an edit cut stores: the records of the archived and the kept user messages, the
// events up to the end of the last kept turn (none when no turn is kept; a steered turn shows a
// reply per steering message besides its own); `archived` and `version` unchanged.
[[nodiscard]] DisplaySessionSidecar sidecar_cut_for_edit(const DisplaySessionSidecar& sidecar,
                                                         std::span<const DisplayMessage> kept);

// The records before the first one with this id; all of them when none has it.
[[nodiscard]] std::vector<UserMessageIdRecord>
user_message_records_before(std::span<const UserMessageIdRecord> records, std::string_view id);

// "{i}:system(len=..)", "{i}:user(len=..)", "{i}:assistant(len=..,tools=..)", "{i}:tool(len=..)",
// lengths in bytes, i counted from `first_index`.
[[nodiscard]] std::vector<std::string>
kernel_message_summary(std::span<const vintrel::kernel::Message> messages, std::size_t first_index);

// The session debug logs' view of the assistant messages: "{tool calls}:{text bytes}" each,
// joined by ",".
[[nodiscard]] std::string
assistant_text_summary(std::span<const vintrel::kernel::Message> messages);

}  // namespace kelvane::sessions
