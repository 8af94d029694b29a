// Where a message the front end names lies in the stored conversation: the rules the edit cut,
// the fork and turn deletion share to walk the display positions of an engine conversation and to
// map an index of the loaded display list back onto it.
//
// A display position is a real user prompt or one run of consecutive assistant messages; system
// and tool messages never count and never end a run. The walks differ on purpose in what ends an
// assistant run: `display_index_of_user_prompt` ends one at every user message, while
// `kernel_index_for_display_index` ends one only where the display conversion starts a new turn
// (a prompt the user typed, or a goal continuation), so the position it finds is the record the
// user sees. None of these touches the database; `map_loaded_display_index` writes its trail to
// `session-edit.log`.
//
//   std::optional<std::size_t> k = map_loaded_display_index(live_display, selected - archived);
//   std::optional<std::size_t> cut = k ? kernel_index_for_display_index(messages, *k + overlap)
//                                      : std::nullopt;
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_store/display_records.h"
#include "engine/kernel/message.h"

namespace kelvane::sessions {

// A user message that is not internal and carries text or images: what the display shows as a
// user record.
[[nodiscard]] bool is_real_user_prompt(const vintrel::kernel::Message& message);

// A user message the rewind points are numbered by: not synthetic, with a character other than
// white space in its text. The n-th such message of a conversation has the prompt number n.
[[nodiscard]] bool is_numbered_prompt(const vintrel::kernel::Message& message);

// The display position (from 0) of the n-th real user prompt (n from 1); none when there are
// fewer, or for n 0.
[[nodiscard]] std::optional<std::size_t>
display_index_of_user_prompt(std::span<const vintrel::kernel::Message> messages, std::size_t n);
// The kernel index of the message that opens display position `position`.
[[nodiscard]] std::optional<std::size_t>
kernel_index_for_display_index(std::span<const vintrel::kernel::Message> messages,
                               std::size_t position);
[[nodiscard]] std::size_t
count_kernel_user_prompts(std::span<const vintrel::kernel::Message> messages);
// The text of the message at `position` when it is a user message without the synthetic flag.
[[nodiscard]] std::optional<std::string>
user_text_at_display_index(std::span<const vintrel::kernel::Message> messages,
                           std::size_t position);
// The assistant turns of a conversation, counted by the prompt rule of the save
// (`session_store::opens_turn`), so the k-th turn is the one the k-th stored turn time belongs to.
[[nodiscard]] std::size_t count_kernel_turns(std::span<const vintrel::kernel::Message> messages);
// The display position of the first user message that is not internal and whose normalised text
// equals the normalised `source`, counting user messages with non-empty text and assistant runs.
[[nodiscard]] std::optional<std::size_t>
display_index_of_user_text(std::span<const vintrel::kernel::Message> messages,
                           std::string_view source);

// The index of the n-th (from 1) user message of a display list; none for n 0.
[[nodiscard]] std::optional<std::size_t>
display_index_of_nth_user(std::span<const session_store::DisplayMessage> display, std::size_t n);
// The index of the n-th (from 0) user or assistant message of a display list.
[[nodiscard]] std::optional<std::size_t>
display_index_of_nth_entry(std::span<const session_store::DisplayMessage> display, std::size_t n);
// The number of user and assistant messages before `index`; none when `index` is beyond the list
// or names an error message.
[[nodiscard]] std::optional<std::size_t>
map_loaded_display_index(std::span<const session_store::DisplayMessage> display, std::size_t index);

// Trimmed of white space, then of U+FEFF and U+200B, at both ends; then trailing U+FEFF, U+200B
// and white space again until none is left.
[[nodiscard]] std::string normalize_edit_source_content(std::string_view text);

// 1 when both lists begin with user messages of equal content: the display loader then shows the
// body's first prompt once, as the archive's, and the body's display positions are one further on
// than the loaded list's.
[[nodiscard]] std::size_t
archive_overlap(std::span<const session_store::DisplayMessage> archived,
                std::span<const session_store::DisplayMessage> body_display);
[[nodiscard]] std::size_t
count_display_users(std::span<const session_store::DisplayMessage> display);

// Appends the line to `session-edit.log`, the decision trail of the edit cut, forks and turn
// deletion.
void log_session_edit(std::string_view line);

// The log views: "{i}:user(len=..) | {i}:assistant(status=..,len=..) | ..." of a display list, and
// the kernel entries of `kernel_message_summary` joined the same way.
[[nodiscard]] std::string
describe_display_messages(std::span<const session_store::DisplayMessage> display);
[[nodiscard]] std::string
describe_kernel_messages(std::span<const vintrel::kernel::Message> messages, bool with_index);

}  // namespace kelvane::sessions
