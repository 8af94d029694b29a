// The conversion of conversations stored by earlier versions of the application, whose messages
// were externally tagged objects: a `role` text ("User", "Assistant", "Tool") and a `content`
// object whose single meaningful key names the kind of message ("Text", "MultiPart",
// "AssistantWithToolCalls", "ToolResult", "ToolResultRef").
//
// Elements that do not fit the older form are dropped without a message, so the result keeps the
// relative order of what it converts; the caller learns how many elements were dropped.
//
//   LegacyMigration migrated = migrate_core_messages(body["messages"]);
//   bool write_back = migrated.element_count == 0 || !migrated.messages.empty();
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"

namespace kelvane::session_store {

struct LegacyMigration {
  std::vector<vintrel::kernel::Message> messages;
  std::size_t element_count = 0;  // elements of the older list, converted or not
};

// True when `element` has the outer shape of an older message: an object with a `content` key.
// Messages of the current form never have one.
[[nodiscard]] bool is_legacy_message_shape(const vintrel::json::Json& element);

// One element of the older list as an engine message, or none when it does not convert.
[[nodiscard]] std::optional<vintrel::kernel::Message>
migrate_core_message(const vintrel::json::Json& element);

// Every element of the older `messages` list, in order; a value that is not a list converts
// nothing.
[[nodiscard]] LegacyMigration migrate_core_messages(const vintrel::json::Json& list);

}  // namespace kelvane::session_store
