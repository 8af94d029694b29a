/*
 * Matches a display list to the records kept beside it by walking both in order, and cuts those
 * records to fit a shortened list. The links are found by counting: user messages meet their
 * records by order and content, and recorded events meet replies by the number of replies a turn
 * shows. The two attach functions change the list they are given, while the others only read their
 * input. A lookup by client id sees only ids already on the list, so ids have to be attached
 * first.
 */
#include "app/sessions/display_repairs.h"

#include "app/frontend_events/event_names.h"
#include "app/session_display/display_sidecar.h"

namespace kelvane::sessions {

namespace {

using session_store::DisplayEventRecord;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

}  // namespace

// An "inputs" value that is absent, not an array or empty makes the answer false, so
// sidecar_cut_for_edit counts no extra reply for that event.
bool steers_with_input(const DisplayEventRecord& event) {
  if (event.event_type != frontend_events::kAgentSteered || !event.data.is_object()) return false;
  const auto inputs = event.data.find("inputs");
  return inputs != event.data.end() && inputs->is_array() && !inputs->empty();
}

bool attach_running_text(std::vector<DisplayMessage>& display, std::string_view text) {
  if (text.empty() || display.empty()) return false;
  DisplayMessage& last = display.back();
  if (last.get_if<DisplayMessage::User>()) {
    DisplayMessage::Assistant running;
    running.content = std::string(text);
    running.status = std::string(kRunningDisplayStatus);
    // Growing the list may move its elements and leave `last` dangling, so nothing reads it after
    // this line.
    display.emplace_back(std::move(running));
    return true;
  }
  // Only an assistant message without text is filled, so stored text is not overwritten and a
  // second call on the same list changes nothing.
  if (auto* assistant = last.get_if<DisplayMessage::Assistant>();
      assistant && assistant->content.empty()) {
    assistant->content = std::string(text);
    assistant->status = std::string(kRunningDisplayStatus);
    return true;
  }
  return false;
}

void attach_client_message_ids(std::vector<DisplayMessage>& display,
                               std::span<const UserMessageIdRecord> records) {
  // The first record not yet used up. It only moves forward, so prompts with equal text take
  // successive records: two messages "go" without ids and the records a:"go", b:"go" give the
  // first message a and the second b.
  std::size_t cursor = 0;
  for (DisplayMessage& message : display) {
    auto* user = message.get_if<DisplayMessage::User>();
    if (!user) continue;
    if (!user->client_message_id) {
      std::size_t found = cursor;
      while (found < records.size() && records[found].content != user->content) ++found;
      // A prompt the page never registered (a goal's objective) keeps no id; the prompts after it
      // still take theirs.
      if (found == records.size()) continue;
      user->client_message_id = records[found].id;
      // Records passed over on the way to the match are used up with it; a later message cannot
      // take them.
      cursor = found + 1;
      continue;
    }
    // Without this step a following message with the same text and no id would be given the id
    // this message already has. When neither id nor content matches, the cursor stays where it is.
    if (cursor < records.size() && (records[cursor].id == *user->client_message_id ||
                                    records[cursor].content == user->content)) {
      ++cursor;
    }
  }
}

std::optional<std::size_t> find_user_display_by_client_id(std::span<const DisplayMessage> display,
                                                          std::string_view id) {
  for (std::size_t i = 0; i < display.size(); ++i) {
    const auto* user = display[i].get_if<DisplayMessage::User>();
    if (user && user->client_message_id && *user->client_message_id == id) return i;
  }
  return std::nullopt;
}

DisplaySessionSidecar sidecar_cut_for_edit(const DisplaySessionSidecar& sidecar,
                                           std::span<const DisplayMessage> kept) {
  std::size_t archived_users = 0;
  for (const auto& m : sidecar.archived) archived_users += m.get_if<DisplayMessage::User>() ? 1 : 0;
  std::size_t kept_users = 0;
  std::size_t kept_replies = 0;
  for (const auto& m : kept) {
    kept_users += m.get_if<DisplayMessage::User>() ? 1 : 0;
    kept_replies += m.get_if<DisplayMessage::Assistant>() ? 1 : 0;
  }
  DisplaySessionSidecar out;
  out.version = sidecar.version;
  out.archived = sidecar.archived;
  // The records are taken as one row, archived users first, then the kept ones. With 2 archived
  // and 3 kept users, the first 5 of 7 records stay; if there are only 4, the minimum keeps the
  // copy within the list.
  const std::size_t records = std::min(sidecar.user_messages.size(), archived_users + kept_users);
  out.user_messages.assign(sidecar.user_messages.begin(),
                           sidecar.user_messages.begin() + static_cast<std::ptrdiff_t>(records));
  // A turn runs from "agent-started" to the next turn-complete or turn-cancelled event and shows
  // one reply, and one more after each message that steered it. Past the kept turns, the turns
  // that failed without a reply for a kept user message stay: they hold only their start, which
  // names that message, and their errors.
  std::size_t closed_replies = 0;
  // Replies of the turn being walked. They join closed_replies only when the turn ends, so its end
  // event is still copied. With kept_replies 2, a start (1), one steering event (2) and the
  // completion bring closed_replies to 2, and the next event is past the kept turns.
  std::size_t open_replies = 0;
  bool open = false;
  bool failed_kept = false;
  for (const DisplayEventRecord& event : sidecar.events) {
    // With no kept reply this holds from the first event on, so what can stay then is leading end
    // events and failed turns of kept user messages.
    if (closed_replies >= kept_replies) {
      if (event.event_type == frontend_events::kAgentStarted) {
        // The value is compared as a user index from 0: with 2 kept users, 0 and 1 stay while 2
        // ends the copy. A start without the value ends it too.
        const auto place = event.data.find(session_display::kReplyLessUserKey);
        failed_kept = place != event.data.end() && place->is_number_integer() &&
                      place->get<std::int64_t>() >= 0 &&
                      static_cast<std::size_t>(place->get<std::int64_t>()) < kept_users;
        if (!failed_kept) break;
      } else if (!failed_kept && !session_display::is_turn_end_event(event)) {
        // The end events right after the last kept turn (its idle phase) are still its own; a
        // failed turn of a kept user message may follow them.
        break;
      }
      out.events.push_back(event);
      continue;
    }
    out.events.push_back(event);
    if (event.event_type == frontend_events::kAgentStarted) {
      open = true;
      // A start while another turn is open sets the count back to 1, so a turn without an end
      // event adds nothing to closed_replies.
      open_replies = 1;
    } else if (open && steers_with_input(event)) {
      ++open_replies;
    } else if (open && (event.event_type == frontend_events::kAgentTurnComplete ||
                        event.event_type == frontend_events::kAgentTurnCancelled ||
                        // A goal's turn ends with the goal loop's iteration instead.
                        event.event_type == frontend_events::kAgentGoalIteration)) {
      open = false;
      closed_replies += open_replies;
    }
  }
  return out;
}

std::vector<UserMessageIdRecord>
user_message_records_before(std::span<const UserMessageIdRecord> records, std::string_view id) {
  std::vector<UserMessageIdRecord> out;
  for (const auto& record : records) {
    if (record.id == id) break;
    out.push_back(record);
  }
  return out;
}

std::vector<std::string> kernel_message_summary(std::span<const Message> messages,
                                                std::size_t first_index) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const Message& m = messages[k];
    // The index comes first and ends at the first colon; describe_kernel_messages relies on that
    // to strip it.
    const std::string i = std::to_string(first_index + k);
    const std::string len = std::to_string(m.text.size());
    switch (m.role) {
    case Role::System: out.push_back(i + ":system(len=" + len + ")"); break;
    case Role::User: out.push_back(i + ":user(len=" + len + ")"); break;
    case Role::Tool: out.push_back(i + ":tool(len=" + len + ")"); break;
    case Role::Assistant:
      out.push_back(i + ":assistant(len=" + len + ",tools=" + std::to_string(m.tool_calls.size()) +
                    ")");
      break;
    }
  }
  return out;
}

// A message with 2 tool calls and 5 bytes, then one with none and 12 bytes, give "2:5,0:12". Even
// an empty assistant message writes "0:0", so an empty `out` reliably means that no entry came
// before.
std::string assistant_text_summary(std::span<const Message> messages) {
  std::string out;
  for (const Message& m : messages) {
    if (m.role != Role::Assistant) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(m.tool_calls.size()) + ":" + std::to_string(m.text.size());
  }
  return out;
}

}  // namespace kelvane::sessions
