// What the conversation loads of SessionService return beside the plain lists: the tail of the
// display list with the current todo list, for the paged load of the front end, and the refusal
// of a resume from a history that did not read whole.
//
//   VINTREL_TRY(KernelDisplayTail tail, service.load_kernel_display_tail(id, 50));
//   json::Json sent = sessions::to_json(tail);  // {"total", "messages", "todos"}
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/session_store/display_records.h"
#include "app/session_store/session_meta.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/json.h"

namespace kelvane::sessions {

using session_store::TodoSnapshotItem;

inline constexpr vintrel::i18n::UiText kResumeHistoryUnreadable{
    vintrel::i18n::TextKey::ResumeHistoryUnreadable};

struct KernelDisplayTail {
  std::uint64_t total = 0;  // the length of the whole display list
  std::vector<session_store::DisplayMessage> messages;
  std::vector<TodoSnapshotItem> todos;
};

struct DisplayAndMessages {
  std::vector<session_store::DisplayMessage> display;
  std::vector<vintrel::kernel::Message> messages;
};

// The todo list the todowrite calls of the whole history leave, in list order.
[[nodiscard]] std::vector<TodoSnapshotItem>
todo_snapshot_from_messages(std::span<const vintrel::kernel::Message> messages);

[[nodiscard]] vintrel::json::Json to_json(const KernelDisplayTail& tail);

}  // namespace kelvane::sessions
