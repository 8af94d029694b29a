/*
 * Finds, inserts and refreshes system messages by the text they open with, so that a repeated call
 * replaces a message instead of stacking a second one. Lookup and insertion share one measure of
 * the leading system block, and replacement keeps the message's position.
 */
#include "app/kernel_host/hooks/system_block.h"

#include <algorithm>
#include <utility>

namespace kelvane::hooks {

using vintrel::kernel::Message;
using vintrel::kernel::Role;

std::size_t head_index(std::span<const Message> messages) {
  const auto first_other = std::find_if(messages.begin(), messages.end(),
                                        [](const Message& m) { return m.role != Role::System; });
  return static_cast<std::size_t>(first_other - messages.begin());
}

std::optional<std::size_t> find_system_message(std::span<const Message> messages,
                                               std::string_view prefix, SearchIn where) {
  const std::size_t end = where == SearchIn::LeadingBlock ? head_index(messages) : messages.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (messages[i].role == Role::System && messages[i].text.starts_with(prefix)) return i;
  }
  return std::nullopt;
}

void insert_at_head(std::vector<Message>& messages, std::string text) {
  // With the roles system, system, user this is 2, so the new message becomes the third; in an
  // empty conversation it is 0.
  const auto at = static_cast<std::ptrdiff_t>(head_index(messages));
  messages.insert(messages.begin() + at, Message::system(std::move(text)));
}

void upsert_system_message(std::vector<Message>& messages, std::string_view prefix,
                           std::string text) {
  if (const auto found = find_system_message(messages, prefix, SearchIn::Anywhere)) {
    // A fresh message, not an edited one: the stale one's metadata must not survive with it.
    if (messages[*found].text != text) messages[*found] = Message::system(std::move(text));
    return;
  }
  // `text` should itself begin with `prefix`: otherwise the next call does not find this message
  // and inserts another.
  insert_at_head(messages, std::move(text));
}

}  // namespace kelvane::hooks
