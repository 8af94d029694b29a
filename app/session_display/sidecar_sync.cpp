#include "app/session_display/sidecar_sync.h"

#include <algorithm>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/session_display/display_log.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_display {
namespace {

using vintrel::json::Json;
using Assistant = DisplayMessage::Assistant;
using User = DisplayMessage::User;
using ErrorMessage = DisplayMessage::Error;

bool closes_turn(const DisplayEventRecord& event) {
  return event.event_type == frontend_events::kAgentTurnComplete ||
         event.event_type == frontend_events::kAgentTurnCancelled;
}

// Events the display can do without once the body holds the turn's text.
bool is_streaming_event(const DisplayEventRecord& event) {
  return event.event_type == frontend_events::kAgentToolCallStreaming ||
         event.event_type == frontend_events::kAgentReasoningDelta ||
         event.event_type == frontend_events::kAgentTextDelta;
}

std::size_t body_assistant_turns(std::span<const DisplayMessage> display) {
  return static_cast<std::size_t>(std::count_if(
      display.begin(), display.end(), [](const DisplayMessage& m) { return m.is<Assistant>(); }));
}

// User messages at the head of the body beyond the first: turns that started but left no
// assistant message, whose recorded events would otherwise be replayed over later turns.
std::size_t leading_orphan_users(std::span<const DisplayMessage> display) {
  std::size_t run = 0;
  while (run < display.size() && display[run].is<User>()) ++run;
  return run == 0 ? 0 : run - 1;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string turns_and_events(std::size_t turns_before, std::size_t turns_after,
                             std::size_t events_before, std::size_t events_after) {
  return "turns " + std::to_string(turns_before) + "->" + std::to_string(turns_after) + " events " +
         std::to_string(events_before) + "->" + std::to_string(events_after);
}

// The turns that failed, or that a goal's pause stopped, before the body kept a reply, taken out
// of the recorded events. Each kept turn is reduced to its start, its errors and the pause:
// without an end event it no longer counts as a completed turn to match with an assistant
// message. Its start names the user message it belongs to (`kReplyLessUserKey`: the place among
// the body's user messages, from 0), so that the replay puts the error record or the paused mark
// after that message and pairs the turn with none of the body's assistant messages.
struct ReplyLessErrorTurns {
  std::vector<DisplayEventRecord> rest;  // every other event, in order
  std::vector<std::size_t> rest_origin;  // the index of each of them in the recorded events
  std::vector<std::pair<std::size_t, DisplayEventRecord>> kept;  // by index in the recorded events
  std::size_t turns = 0;
  std::size_t leading = 0;  // of them, the turns of leading user messages without a reply
};

bool is_withdrawn_cancel(const DisplayEventRecord& event) {
  if (event.event_type != frontend_events::kAgentTurnCancelled || !event.data.is_object()) {
    return false;
  }
  const auto withdrawn = event.data.find("withdrawn");
  return withdrawn != event.data.end() && withdrawn->is_boolean() && withdrawn->get<bool>();
}

// Removes each recorded turn whose cancellation withdrew its prompt, with the turn-end events
// right after it, and says how many there were. The body holds neither its prompt nor a reply,
// so the turn has nothing to pair with; left in, it would be counted as one of the body's turns
// and the oldest completed turn would be dropped in its place.
std::size_t drop_withdrawn_turns(std::vector<DisplayEventRecord>& events) {
  std::vector<DisplayEventRecord> kept;
  kept.reserve(events.size());
  std::size_t dropped = 0;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open = kNone;  // the place in `kept` of the running turn's start
  for (std::size_t i = 0; i < events.size(); ++i) {
    const DisplayEventRecord& event = events[i];
    if (event.event_type == frontend_events::kAgentStarted) open = kept.size();
    if (is_withdrawn_cancel(event) && open != kNone) {
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(open), kept.end());
      open = kNone;
      ++dropped;
      while (i + 1 < events.size() && is_turn_end_event(events[i + 1]) &&
             !closes_turn(events[i + 1])) {
        ++i;
      }
      continue;
    }
    if (closes_turn(event)) open = kNone;
    kept.push_back(event);
  }
  events = std::move(kept);
  return dropped;
}

bool is_goal_pause(const DisplayEventRecord& event) {
  return goal_rest_status(event) == "paused";
}

std::size_t steered_inputs(const DisplayEventRecord& event) {
  if (event.event_type != frontend_events::kAgentSteered || !event.data.is_object()) return 0;
  const auto inputs = event.data.find("inputs");
  return inputs != event.data.end() && inputs->is_array() ? inputs->size() : 0;
}

// A recorded turn runs from its "agent-started" to the next one. The turns are paired in order
// with the user messages of the body (a steered turn takes its steering inputs too; the body's
// last user messages may have no turn recorded yet): a turn that recorded an error and whose user
// message has no reply after it left nothing in the body.
ReplyLessErrorTurns take_reply_less_error_turns(std::span<const DisplayEventRecord> events,
                                                std::span<const DisplayMessage> body_display,
                                                std::size_t leading_orphans) {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool failed = false;
    bool paused = false;  // a goal's pause stopped it
    std::size_t steered = 0;
    std::optional<std::size_t> reply_less_user;  // its place among the body's user messages
  };
  std::vector<Span> turns;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].event_type == frontend_events::kAgentStarted) {
      turns.push_back({.begin = i,
                       .end = i + 1,
                       .failed = false,
                       .paused = false,
                       .steered = 0,
                       .reply_less_user = std::nullopt});
    } else if (!turns.empty()) {
      Span& open = turns.back();
      open.end = i + 1;
      open.failed = open.failed || events[i].event_type == frontend_events::kAgentError;
      open.paused = open.paused || is_goal_pause(events[i]);
      open.steered += steered_inputs(events[i]);
    }
  }
  std::vector<std::size_t> users;
  for (std::size_t i = 0; i < body_display.size(); ++i) {
    if (body_display[i].is<User>()) users.push_back(i);
  }
  // Turns beyond what the body's user messages can hold are the oldest ones, which a cut or a
  // compaction left without a body: pairing starts after them.
  std::size_t first = turns.size();
  for (std::size_t needed = 0;
       first > 0 && needed + 1 + turns[first - 1].steered <= users.size();) {
    needed += 1 + turns[--first].steered;
  }
  ReplyLessErrorTurns out;
  std::size_t place = 0;  // of the next turn's user message among the body's
  for (std::size_t t = first; t < turns.size(); ++t) {
    Span& turn = turns[t];
    const std::size_t user = users[place];
    if ((turn.failed || turn.paused) &&
        (user + 1 >= body_display.size() || body_display[user + 1].is<User>())) {
      turn.reply_less_user = place;
      ++out.turns;
      if (user < leading_orphans) ++out.leading;
    }
    place += 1 + turn.steered;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    while (next < turns.size() && turns[next].end <= i) ++next;
    const Span* kept = next < turns.size() && turns[next].begin <= i ? &turns[next] : nullptr;
    if (kept == nullptr || !kept->reply_less_user) {
      out.rest.push_back(events[i]);
      out.rest_origin.push_back(i);
    } else if (i == kept->begin) {
      DisplayEventRecord start = events[i];
      if (!start.data.is_object()) start.data = Json::object();
      start.data[kReplyLessUserKey] = *kept->reply_less_user;
      out.kept.emplace_back(i, std::move(start));
    } else if (events[i].event_type == frontend_events::kAgentError || is_goal_pause(events[i])) {
      out.kept.emplace_back(i, events[i]);
    }
  }
  return out;
}

// The kept turns put back among the events that are left of `taken.rest` (a tail of it), each in
// its recorded place.
std::vector<DisplayEventRecord> with_kept_turns(const ReplyLessErrorTurns& taken,
                                                std::vector<DisplayEventRecord> survivors) {
  if (taken.kept.empty()) return survivors;
  const std::size_t first = taken.rest.size() - survivors.size();
  std::vector<DisplayEventRecord> out;
  out.reserve(survivors.size() + taken.kept.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    const std::size_t origin = taken.rest_origin[first + i];
    while (kept < taken.kept.size() && taken.kept[kept].first < origin) {
      out.push_back(taken.kept[kept++].second);
    }
    out.push_back(std::move(survivors[i]));
  }
  while (kept < taken.kept.size()) out.push_back(taken.kept[kept++].second);
  return out;
}

bool has_string_member(const Json& entry, std::string_view key, std::string_view text) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

}  // namespace

std::size_t count_completed_turns(const DisplaySessionSidecar& sidecar) {
  std::size_t completed = 0;
  bool open = false;
  for (const DisplayEventRecord& event : sidecar.events) {
    if (event.event_type == frontend_events::kAgentStarted) {
      open = true;
    } else if (closes_turn(event) && open) {
      ++completed;
      open = false;
    }
  }
  return completed;
}

DisplaySessionSidecar drop_completed_turns(const DisplaySessionSidecar& sidecar, std::size_t n) {
  DisplaySessionSidecar out = sidecar;
  if (n == 0) return out;
  out.events.clear();
  std::size_t completed = 0;
  bool open = false;
  std::size_t cut = sidecar.events.size();
  for (std::size_t i = 0; i < sidecar.events.size(); ++i) {
    const DisplayEventRecord& event = sidecar.events[i];
    if (event.event_type == frontend_events::kAgentStarted) {
      open = true;
    } else if (closes_turn(event) && open) {
      open = false;
      if (++completed == n) {
        cut = i + 1;
        break;
      }
    }
  }
  if (completed < n) return out;
  while (cut < sidecar.events.size() && is_turn_end_event(sidecar.events[cut])) ++cut;
  out.events.assign(sidecar.events.begin() + static_cast<std::ptrdiff_t>(cut),
                    sidecar.events.end());
  return out;
}

std::pair<DisplaySessionSidecar, std::size_t>
strip_streaming_tool_call_events(const DisplaySessionSidecar& sidecar) {
  DisplaySessionSidecar out = sidecar;
  const std::size_t removed = std::erase_if(out.events, [](const DisplayEventRecord& event) {
    return event.event_type == frontend_events::kAgentToolCallStreaming;
  });
  return {std::move(out), removed};
}

DisplaySessionSidecar
sync_sidecar_to_body_display_with_log(DisplaySessionSidecar sidecar,
                                      std::span<const DisplayMessage> body_display,
                                      const std::optional<SidecarLogContext>& context) {
  const std::size_t body_turns = body_assistant_turns(body_display);
  const std::size_t completed_before = count_completed_turns(sidecar);
  const std::size_t leading_users = leading_orphan_users(body_display);
  const std::size_t events_before = sidecar.events.size();
  std::vector<std::string> actions;

  if (const std::size_t withdrawn = drop_withdrawn_turns(sidecar.events); withdrawn > 0) {
    actions.push_back("drop_withdrawn_turns=" + std::to_string(withdrawn));
  }

  // The turns that failed without a reply keep their error record; the matching below works on
  // the other turns only.
  const ReplyLessErrorTurns failed =
      take_reply_less_error_turns(sidecar.events, body_display, leading_users);
  sidecar.events = failed.rest;
  if (failed.turns > 0) {
    actions.push_back("keep_reply_less_error_turns=" + std::to_string(failed.turns));
  }
  const std::size_t orphans = leading_users - failed.leading;

  if (orphans > 0) {
    const std::size_t turns = count_completed_turns(sidecar);
    const std::size_t events = sidecar.events.size();
    sidecar = drop_completed_turns(sidecar, orphans);
    actions.push_back(
        "drop_leading_orphan_users=" + std::to_string(orphans) + " " +
        turns_and_events(turns, count_completed_turns(sidecar), events, sidecar.events.size()));
  }

  if (const std::size_t turns = count_completed_turns(sidecar); turns > body_turns) {
    const std::size_t events = sidecar.events.size();
    if (body_turns > 0) {
      sidecar = drop_completed_turns(sidecar, turns - body_turns);
    } else {
      sidecar.events.clear();
    }
    actions.push_back(
        "tail_truncate keep=" + std::to_string(body_turns) + " " +
        turns_and_events(turns, count_completed_turns(sidecar), events, sidecar.events.size()));
  }

  sidecar.events = with_kept_turns(failed, std::move(sidecar.events));

  // While an assistant of the body has no text yet, the recorded text deltas are all it has.
  const bool keep_text = std::any_of(body_display.begin(), body_display.end(), [](const auto& m) {
    const Assistant* turn = m.template get_if<Assistant>();
    return turn != nullptr && turn->content.empty();
  });
  const auto streaming = static_cast<std::size_t>(
      std::count_if(sidecar.events.begin(), sidecar.events.end(), is_streaming_event));
  std::erase_if(sidecar.events, [keep_text](const DisplayEventRecord& event) {
    if (keep_text && event.event_type == frontend_events::kAgentTextDelta) return false;
    return !is_recordable_event(event.event_type);
  });
  if (streaming > 0) actions.push_back("strip_streaming_deltas=" + std::to_string(streaming));

  const bool changed = sidecar.events.size() != events_before;
  if (!context && !changed) return sidecar;

  const std::string prefix = context
                                 ? "session=" + context->session_id + " source=" + context->source
                                 : std::string("session=? source=?");
  append_display_sync_log(prefix + " sidecar_completed " + std::to_string(completed_before) + "->" +
                          std::to_string(count_completed_turns(sidecar)) +
                          ", body_assistant_turns=" + std::to_string(body_turns) +
                          ", leading_orphan_users=" + std::to_string(leading_users) + ", events " +
                          std::to_string(events_before) + "->" +
                          std::to_string(sidecar.events.size()) +
                          ", changed=" + (changed ? "true" : "false") + ", display=[" +
                          join(summarize_display_for_log(body_display), ", ") + "]");
  if (!actions.empty()) append_display_sync_log("  actions: " + join(actions, "; "));
  return sidecar;
}

std::pair<std::vector<DisplayMessage>, bool>
append_display_tail(std::span<const DisplayMessage> archived,
                    std::span<const DisplayMessage> tail) {
  if (archived.empty()) return {std::vector<DisplayMessage>(tail.begin(), tail.end()), false};
  bool dropped = false;
  if (!tail.empty()) {
    const User* first_archived = archived.front().get_if<User>();
    const User* first_tail = tail.front().get_if<User>();
    if (first_archived && first_tail && first_archived->content == first_tail->content) {
      tail = tail.subspan(1);
      dropped = true;
    }
  }
  std::vector<DisplayMessage> combined(archived.begin(), archived.end());
  combined.insert(combined.end(), tail.begin(), tail.end());
  return {std::move(combined), dropped};
}

std::vector<std::string> display_user_texts(std::span<const DisplayMessage> display) {
  std::vector<std::string> texts;
  for (const DisplayMessage& message : display) {
    if (const User* user = message.get_if<User>()) texts.push_back(user->content);
  }
  return texts;
}

std::optional<std::vector<DisplayMessage>>
trim_archived_overlap(std::span<const DisplayMessage> archived,
                      std::span<const DisplayMessage> body_display) {
  if (body_display.empty() || !body_display[0].is<User>()) return std::nullopt;
  if (body_display.size() >= 2 && !body_display[1].is<User>()) return std::nullopt;
  const std::vector<std::string> a = display_user_texts(archived);
  const std::vector<std::string> d = display_user_texts(body_display);
  if (a.size() < 2 || d.empty() || a.front() != d.front()) return std::nullopt;

  // The longest run of the body's prompts after its first that ends the archived prompts.
  std::size_t overlap = 0;
  for (std::size_t k = std::min(a.size() - 1, d.size() - 1); k >= 1; --k) {
    if (std::equal(d.begin() + 1, d.begin() + 1 + static_cast<std::ptrdiff_t>(k),
                   a.end() - static_cast<std::ptrdiff_t>(k))) {
      overlap = k;
      break;
    }
  }
  if (overlap == 0) return std::nullopt;

  std::size_t seen = 0;
  for (std::size_t i = archived.size(); i-- > 0;) {
    if (!archived[i].is<User>() || ++seen < overlap) continue;
    if (i == 0) return std::nullopt;
    return std::vector<DisplayMessage>(archived.begin(),
                                       archived.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return std::nullopt;
}

bool is_non_reasoning_entry(const Json& entry) {
  if (!entry.is_object()) return true;
  if (has_string_member(entry, "type", "reasoning")) return false;
  if (has_string_member(entry, "eventType", frontend_events::kAgentReasoningDelta)) return false;
  const auto data = entry.find("data");
  return !(data != entry.end() && data->is_object() &&
           has_string_member(*data, "type", "reasoning"));
}

void sanitize_user_display_reasoning(std::vector<DisplayMessage>& display) {
  for (DisplayMessage& message : display) {
    Assistant* turn = message.get_if<Assistant>();
    if (turn == nullptr) continue;
    turn->reasoning.clear();
    std::erase_if(turn->timeline, [](const Json& entry) {
      return entry.is_object() && has_string_member(entry, "kind", "reasoning");
    });
    std::erase_if(turn->activities,
                  [](const Json& entry) { return !is_non_reasoning_entry(entry); });
  }
}

std::vector<std::string> summarize_display_for_log(std::span<const DisplayMessage> display) {
  std::vector<std::string> lines;
  lines.reserve(display.size());
  for (std::size_t i = 0; i < display.size(); ++i) {
    const std::string at = std::to_string(i);
    if (const User* user = display[i].get_if<User>()) {
      lines.push_back(at + ":user(len=" + std::to_string(vintrel::utf8::char_count(user->content)) +
                      ")");
    } else if (const Assistant* turn = display[i].get_if<Assistant>()) {
      lines.push_back(at + ":assistant(status=" + turn->status +
                      ",len=" + std::to_string(vintrel::utf8::char_count(turn->content)) + ")");
    } else {
      const auto& error = std::get<ErrorMessage>(display[i].form);
      lines.push_back(
          at + ":error(len=" + std::to_string(vintrel::utf8::char_count(error.message)) + ")");
    }
  }
  return lines;
}

}  // namespace kelvane::session_display
