// The leading system block of a conversation, where the host keeps its standing context for the
// model (date, model identity, memory, project snapshot, project folders).
//
// Each context message opens with a fixed text by which it is found again, so a repeated session
// start or turn start refreshes it in place instead of adding a second copy. New messages go to
// the head: just after the leading system messages, ahead of the first user or assistant message.
//
//   std::vector<Message>& messages = conversation.messages;
//   upsert_system_message(messages, "=== PROJECT SNAPSHOT", snapshot_text);
//   if (auto found = find_system_message(messages, "## Project folders", SearchIn::LeadingBlock))
//     messages[*found] = Message::system(block);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/message.h"

namespace kelvane::hooks {

// Where a context message is looked for.
enum class SearchIn : std::uint8_t {
  Anywhere,      // every system message of the conversation
  LeadingBlock,  // only the run of system messages at its start
};

// The index of the first message whose role is not system; the size when all are system messages.
[[nodiscard]] std::size_t head_index(std::span<const vintrel::kernel::Message> messages);

// The first system message whose text begins with `prefix`.
[[nodiscard]] std::optional<std::size_t>
find_system_message(std::span<const vintrel::kernel::Message> messages, std::string_view prefix,
                    SearchIn where);

// Inserts a system message carrying only `text` at the head.
void insert_at_head(std::vector<vintrel::kernel::Message>& messages, std::string text);

// The first system message anywhere that begins with `prefix` is left alone when its text already
// is `text` and replaced by a plain system message with `text` otherwise (same position); without
// one, `text` is inserted at the head.
void upsert_system_message(std::vector<vintrel::kernel::Message>& messages, std::string_view prefix,
                           std::string text);

}  // namespace kelvane::hooks
