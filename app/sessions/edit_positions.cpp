/*
 * Translates between the numberings of one conversation: indexes of engine messages, display
 * positions, and indexes of the loaded display list, where error messages take a place too. Each
 * walk is a single pass with a counter; where assistant runs count, a flag set at the first
 * message of a run keeps the rest from adding a position. A lookup that fails gives nullopt and
 * not a nearby position, which lets the edit cut try its next rule or refuse. Positions and list
 * indexes count from 0, but user ordinals count from 1.
 */
#include "app/sessions/edit_positions.h"

#include "app/session_display/display_log.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/prompt_rule.h"
#include "app/sessions/display_repairs.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using session_store::DisplayMessage;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

// Both marks are compared as whole UTF-8 sequences of three bytes, so trimming them cannot split a
// character.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";   // U+FEFF
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";  // U+200B

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool is_entry(const DisplayMessage& m) {
  return m.get_if<DisplayMessage::User>() || m.get_if<DisplayMessage::Assistant>();
}

// Repeats until a pass removes nothing, because the marks may alternate. For U+200B U+FEFF U+200B
// "a", the first pass drops one U+200B, the second drops both remaining marks, and the third ends
// the loop. The result is a view into the caller's text.
std::string_view trim_invisible(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view mark : {kByteOrderMark, kZeroWidthSpace}) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        again = true;
      }
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        again = true;
      }
    }
  }
  return text;
}

}  // namespace

// A message with images but no text gets no number here, although is_real_user_prompt may count
// it, so the two counts are not interchangeable.
bool is_numbered_prompt(const Message& message) {
  return message.role == Role::User && !message.synthetic &&
         !vintrel::utf8::trim(message.text).empty();
}

bool is_real_user_prompt(const Message& message) {
  return session_store::is_real_prompt(message) &&
         (!message.text.empty() || !message.images.empty());
}

// For user, assistant, tool, assistant, user and n 2, the first prompt takes position 0, both
// assistant messages share position 1 because the tool message leaves the run open, and the result
// is 2.
std::optional<std::size_t> display_index_of_user_prompt(std::span<const Message> messages,
                                                        std::size_t n) {
  std::size_t position = 0;
  std::size_t prompts = 0;
  bool in_run = false;
  for (const Message& m : messages) {
    if (m.role == Role::User) {
      // The run ends before the prompt check, so even a user message that takes no position itself
      // makes the next assistant message open a new one.
      in_run = false;
      if (!is_real_user_prompt(m)) continue;
      // Counting before comparing makes n start at 1; n 0 never matches and falls through to
      // nullopt.
      if (++prompts == n) return position;
      ++position;
    } else if (m.role == Role::Assistant && !in_run) {
      in_run = true;
      ++position;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> kernel_index_for_display_index(std::span<const Message> messages,
                                                          std::size_t position) {
  std::size_t at = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == Role::User) {
      // A user message that opens no turn leaves the run open. In prompt, assistant, such a
      // message (internal), assistant, prompt, the last prompt has position 2 here but 3 in
      // display_index_of_user_prompt.
      if (session_store::opens_turn(m)) in_run = false;
      if (!is_real_user_prompt(m)) continue;
      if (at == position) return i;
      ++at;
    } else if (m.role == Role::Assistant && !in_run) {
      in_run = true;
      // Compared at the first message of the run, so a cut at the returned index keeps no part of
      // that run.
      if (at == position) return i;
      ++at;
    }
  }
  return std::nullopt;
}

std::size_t count_kernel_user_prompts(std::span<const Message> messages) {
  std::size_t count = 0;
  for (const Message& m : messages) count += is_real_user_prompt(m) ? 1 : 0;
  return count;
}

std::optional<std::string> user_text_at_display_index(std::span<const Message> messages,
                                                      std::size_t position) {
  const std::optional<std::size_t> index = kernel_index_for_display_index(messages, position);
  if (!index) return std::nullopt;
  const Message& m = messages[*index];
  // The position may belong to an assistant run. It then yields no text, and truncate_for_edit
  // refuses instead of cutting at a reply.
  if (m.role != Role::User || m.synthetic) return std::nullopt;
  return m.text;
}

std::size_t count_kernel_turns(std::span<const Message> messages) {
  std::size_t turns = 0;
  bool in_turn = false;
  for (const Message& m : messages) {
    if (session_store::opens_turn(m)) {
      in_turn = false;
    } else if (m.role == Role::Assistant) {
      // Counted at the first assistant message after a turn opens, so a prompt without a reply
      // adds nothing: prompt, prompt, assistant, assistant is one turn.
      if (!in_turn) ++turns;
      in_turn = true;
    }
  }
  return turns;
}

std::optional<std::size_t> display_index_of_user_text(std::span<const Message> messages,
                                                      std::string_view source) {
  // Both sides are normalised the same way, so texts that differ only in white space or invisible
  // marks at their ends still match.
  const std::string wanted = normalize_edit_source_content(source);
  std::size_t position = 0;
  bool in_run = false;
  for (const Message& m : messages) {
    if (m.role == Role::User) {
      in_run = false;
      if (session_store::is_internal_user_message(m) || m.text.empty()) continue;
      if (normalize_edit_source_content(m.text) == wanted) return position;
      ++position;
    } else if (m.role == Role::Assistant && !in_run) {
      in_run = true;
      ++position;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> display_index_of_nth_user(std::span<const DisplayMessage> display,
                                                     std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (display[i].get_if<DisplayMessage::User>() && ++seen == n) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> display_index_of_nth_entry(std::span<const DisplayMessage> display,
                                                      std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (!is_entry(display[i])) continue;
    // Compared before counting, unlike in display_index_of_nth_user, because n is a display
    // position from 0. In user, error, assistant, user, position 2 is index 3.
    if (seen++ == n) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> map_loaded_display_index(std::span<const DisplayMessage> display,
                                                    std::size_t index) {
  const std::string target = std::to_string(index);
  log_session_edit("map_loaded_display_index start target_index=" + target + " display=[" +
                   describe_display_messages(display) + "]");
  // Counts the entries before `index`, the reverse of display_index_of_nth_entry: in user, error,
  // assistant, user, index 3 gives 2. An error message has no position, so asking for its index is
  // rejected.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (i == index) {
      if (!is_entry(display[i])) {
        log_session_edit("map_loaded_display_index reject target_index=" + target +
                         " hit_error_index=" + std::to_string(i));
        return std::nullopt;
      }
      log_session_edit("map_loaded_display_index mapped target_index=" + target +
                       " -> kernel_display_index=" + std::to_string(seen));
      return seen;
    }
    if (is_entry(display[i])) ++seen;
  }
  log_session_edit("map_loaded_display_index none target_index=" + target + " display_i=" +
                   std::to_string(seen) + " display_len=" + std::to_string(display.size()));
  return std::nullopt;
}

std::string normalize_edit_source_content(std::string_view text) {
  text = trim_invisible(vintrel::utf8::trim(text));
  // Starting one above the size makes the body run at least once, even for empty text. It repeats
  // until a pass shortens nothing, since removing a mark can bare white space and the reverse:
  // "a", U+200B, space loses the space, then the mark.
  for (std::size_t before = text.size() + 1; before != text.size();) {
    before = text.size();
    text = vintrel::utf8::trim_end(text);
    for (std::string_view mark : {kByteOrderMark, kZeroWidthSpace}) {
      while (text.ends_with(mark)) text.remove_suffix(mark.size());
    }
  }
  return std::string(text);
}

std::size_t archive_overlap(std::span<const DisplayMessage> archived,
                            std::span<const DisplayMessage> body_display) {
  if (archived.empty() || body_display.empty()) return 0;
  const auto* first_archived = archived.front().get_if<DisplayMessage::User>();
  const auto* first_body = body_display.front().get_if<DisplayMessage::User>();
  // Only the first messages are compared, so the result is at most 1. truncate_for_edit uses it to
  // step over the prompt that archive and body both hold.
  return first_archived && first_body && first_archived->content == first_body->content ? 1 : 0;
}

std::size_t count_display_users(std::span<const DisplayMessage> display) {
  std::size_t users = 0;
  for (const DisplayMessage& m : display) users += m.get_if<DisplayMessage::User>() ? 1 : 0;
  return users;
}

void log_session_edit(std::string_view line) {
  session_display::append_session_debug_log(session_display::kSessionEditLogName, line);
}

std::string describe_display_messages(std::span<const DisplayMessage> display) {
  return join(session_display::summarize_display_for_log(display), " | ");
}

std::string describe_kernel_messages(std::span<const Message> messages, bool with_index) {
  std::vector<std::string> entries = kernel_message_summary(messages, 0);
  if (!with_index) {
    // "3:user(len=5)" becomes "user(len=5)". The start line of an edit logs only the tail of the
    // body this way, where indexes counted from 0 would not be those of the whole body.
    for (std::string& entry : entries) entry.erase(0, entry.find(':') + 1);
  }
  return join(entries, " | ");
}

}  // namespace kelvane::sessions
