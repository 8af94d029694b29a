#include "app/session_display/sidecar_replay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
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
using session_store::DisplayImage;
using session_store::DisplayToolCall;

constexpr std::size_t kStrayPreviewChars = 24;
constexpr std::string_view kRunning = "running";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kCancelled = "cancelled";
// A turn a goal's pause stopped; the goal can be resumed.
constexpr std::string_view kPaused = "paused";
// A reply a failure broke off: its text is what streamed before the error.
constexpr std::string_view kInterrupted = "interrupted";

// Events that leave an entry in the active assistant's activity feed after their handler ran
// ("agent-phase-change" too, except for the idle phase).
constexpr std::array<std::string_view, 10> kActivityEvents = {
    frontend_events::kAgentToolCallStreaming,
    frontend_events::kAgentToolCallStarted,
    frontend_events::kAgentWarning,
    frontend_events::kAgentToolBatchStarted,
    frontend_events::kAgentStreamRecovery,
    frontend_events::kAgentSubAgentDispatchStart,
    frontend_events::kAgentBackgroundComplete,
    frontend_events::kAgentWorkingDirChanged,
    frontend_events::kAgentRestorePendingImages,
    frontend_events::kAgentVisionPreprocessSuccess,
};

// Events kept as notices in the active assistant.
constexpr std::array<std::string_view, 11> kNoticeEvents = {
    frontend_events::kAgentStreamRecovery,       frontend_events::kAgentSubAgentDispatchStart,
    frontend_events::kAgentBackgroundComplete,   frontend_events::kAgentWorkingDirChanged,
    frontend_events::kAgentRestorePendingImages, frontend_events::kAgentVisionPreprocessSuccess,
    frontend_events::kAgentMessagesSync,         frontend_events::kAgentSubAgentDispatchEnd,
    frontend_events::kAgentSubAgentTaskStarted,  frontend_events::kAgentSubAgentTaskDone,
    frontend_events::kAgentSubAgentTaskFailed,
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// The payload's text under `key`; empty for a missing key, a value of another type or a payload
// that is not an object.
std::string json_str_field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool is_blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// Recorded times are signed; display times cannot be negative (a clock before the epoch is 0).
std::uint64_t display_ms(std::int64_t created_at) {
  return created_at < 0 ? 0 : static_cast<std::uint64_t>(created_at);
}

bool is_pending(const DisplayToolCall& call) {
  return !call.output && !call.success;
}

bool is_placeholder(const DisplayToolCall& call) {
  return call.id.empty();
}

void push_paragraph(std::string& target, std::string_view text) {
  if (!target.empty()) target.append("\n\n");
  target.append(text);
}

std::string hex_digits(unsigned value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// The text as Rust's `{:?}` writes it, so that the trace reads the same whatever wrote it: quoted,
// with quotes, backslashes and control characters escaped, other characters as they are.
std::string quoted_preview(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const vintrel::utf8::Decoded decoded = vintrel::utf8::decode_at(text, pos);
    const char32_t c = decoded.valid ? decoded.code_point : U'\uFFFD';
    switch (c) {
    case U'"': out += "\\\""; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\u{";
        out += hex_digits(static_cast<unsigned>(c));
        out += "}";
      } else {
        vintrel::utf8::append(out, c);
      }
    }
    pos += decoded.length;
  }
  out += "\"";
  return out;
}

Json activity_entry(const DisplayEventRecord& event) {
  Json entry = Json::object();
  entry["id"] = event.event_type + "-" + std::to_string(event.created_at);
  entry["eventType"] = event.event_type;
  entry["createdAt"] = event.created_at;
  entry["data"] = event.data;
  return entry;
}

Json notice_entry(const DisplayEventRecord& event) {
  Json entry = Json::object();
  entry["type"] = event.event_type;
  entry["data"] = event.data;
  entry["createdAt"] = event.created_at;
  return entry;
}

Json tool_batch_entry(const DisplayEventRecord& event) {
  Json entry = event.data;
  if (entry.is_object()) {
    entry["type"] = event.event_type;
    entry["createdAt"] = event.created_at;
  }
  return entry;
}

// A non-negative JSON integer, as the payloads write counts.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

const Json* member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

// The replay state of one call; indexes into `display`, which are not adjusted when messages are
// inserted or removed, except where a handler sets them anew. The two lookups that each event of
// a long session would otherwise pay with a walk over the whole list, the calls by id and the
// user messages without a visible reply, are indexes that follow every change of the list.
class Replay {
 public:
  explicit Replay(std::vector<DisplayMessage>& display) : display_(display) {
    for (std::size_t i = 0; i < display_.size(); ++i) {
      if (display_[i].is<Assistant>()) {
        anchor_ = i;
        break;
      }
    }
    for (std::size_t i = 0; i < display_.size(); ++i) {
      if (const Assistant* turn = display_[i].get_if<Assistant>()) {
        for (const DisplayToolCall& call : turn->tool_calls) note_call(call.id, i);
      }
      if (is_user(i) && !turn_has_visible_reply(i)) unanswered_users_.push_back(i);
    }
  }

  void handle(const DisplayEventRecord& event) {
    const std::string& name = event.event_type;
    const Json& data = event.data;
    if (name == frontend_events::kAgentStarted) {
      turn_start(event);
    } else if (name == frontend_events::kAgentSteered) {
      steer(event);
    } else if (name == frontend_events::kAgentTextDelta) {
      text_delta(json_str_field(data, "text"));
    } else if (name == frontend_events::kAgentReasoningDelta) {
      reasoning_delta(json_str_field(data, "text"));
    } else if (name == frontend_events::kAgentToolCallStreaming) {
      tool_call_streaming(data);
    } else if (name == frontend_events::kAgentToolCallStarted) {
      move_anchor_to_call(json_str_field(data, "call_id"));
      tool_call_started(data);
    } else if (name == frontend_events::kAgentToolCallResult) {
      if (DisplayToolCall* call = move_anchor_to_call(json_str_field(data, "call_id"))) {
        tool_call_result(*call, data);
      }
    } else if (name == frontend_events::kAgentToolOutputChunk) {
      if (DisplayToolCall* call = move_anchor_to_call(json_str_field(data, "call_id"))) {
        if (!call->output) call->output.emplace();
        call->output->append(json_str_field(data, "chunk"));
      }
    } else if (name == frontend_events::kAgentApprovalNeeded) {
      if (DisplayToolCall* call = move_anchor_to_call(json_str_field(data, "call_id"))) {
        call->pending_approval = true;
      }
    } else if (name == frontend_events::kAgentTurnComplete ||
               name == frontend_events::kAgentTurnCancelled) {
      turn_end(event, name == frontend_events::kAgentTurnCancelled ? kCancelled : kCompleted);
    } else if (name == frontend_events::kAgentGoalIteration) {
      goal_turn_end(event);
    } else if (name == frontend_events::kAgentGoalUpdated) {
      goal_settled(event);
    } else if (name == frontend_events::kAgentError) {
      error(event);
    } else if (name == frontend_events::kAgentTokenUsage) {
      if (Assistant* active = active_assistant()) active->token_usage = data;
    } else if (name == frontend_events::kAgentContextStats) {
      if (Assistant* active = active_assistant()) active->context_stats = data;
    } else if (name == frontend_events::kAgentPhaseChange) {
      if (json_str_field(data, "phase") == "idle") return;  // no activity either
      if (Assistant* active = active_assistant()) {
        const Json* phase = member(data, "phase");
        active->phase = phase ? std::optional<Json>(*phase) : std::nullopt;
      }
      push_activity(event);
      return;
    } else if (name == frontend_events::kAgentWarning) {
      if (Assistant* active = active_assistant()) {
        active->warnings.push_back(json_str_field(data, "message"));
      }
    } else if (name == frontend_events::kAgentCompacted ||
               name == frontend_events::kAgentCompactionFailed) {
      compaction(event);
    } else if (name == frontend_events::kAgentToolBatchStarted ||
               name == frontend_events::kAgentToolBatchCompleted) {
      if (Assistant* active = active_assistant()) {
        active->tool_batches.push_back(tool_batch_entry(event));
      }
    } else if (one_of(kNoticeEvents, name)) {
      if (Assistant* active = active_assistant()) active->notices.push_back(notice_entry(event));
    } else if (name == frontend_events::kAgentReviewFindings) {
      const std::size_t index = ensure_active_assistant();
      if (Assistant* active = assistant_at(index)) active->notices.push_back(notice_entry(event));
      anchor_ = next_assistant_after(index);
      turn_active_ = false;
      body_authoritative_ = false;
    }
    if (one_of(kActivityEvents, name)) push_activity(event);
  }

 private:
  Assistant* assistant_at(std::size_t index) {
    if (index >= display_.size()) return nullptr;
    return display_[index].get_if<Assistant>();
  }

  // The anchored index, or a new assistant appended at the end and anchored.
  std::size_t ensure_active_assistant() {
    if (anchor_) return *anchor_;
    display_.push_back(new_assistant_message());
    anchor_ = display_.size() - 1;
    if (*anchor_ > 0) recheck_user(*anchor_ - 1);
    return *anchor_;
  }

  Assistant* active_assistant() { return assistant_at(ensure_active_assistant()); }

  void push_activity(const DisplayEventRecord& event) {
    if (Assistant* active = active_assistant()) active->activities.push_back(activity_entry(event));
  }

  std::optional<std::size_t> next_assistant_after(std::size_t index) const {
    for (std::size_t i = index + 1; i < display_.size(); ++i) {
      if (display_[i].is<Assistant>()) return i;
    }
    return std::nullopt;
  }

  bool is_user(std::size_t index) const {
    return index < display_.size() && display_[index].is<User>();
  }

  bool turn_has_visible_reply(std::size_t user_index) const {
    const std::size_t next = user_index + 1;
    if (next >= display_.size() || display_[next].is<User>()) return false;
    if (display_[next].is<ErrorMessage>()) return true;
    return !is_blank(display_[next].get_if<Assistant>()->content);
  }

  bool assistant_has_visible_text(std::size_t index) const {
    if (index >= display_.size()) return false;
    const Assistant* turn = display_[index].get_if<Assistant>();
    return turn != nullptr && (!is_blank(turn->content) || !is_blank(turn->reasoning));
  }

  // The call with this id, searching the assistants from the last to the first and each one's
  // calls from the first; the anchor moves to the message holding it.
  DisplayToolCall* move_anchor_to_call(const std::string& call_id) {
    // Placeholders have no id and lose their place as calls become known, so the index leaves
    // them out; an event without a call id searches the list.
    if (call_id.empty()) return move_anchor_by_search(call_id);
    const auto holder = last_holder_.find(call_id);
    if (holder == last_holder_.end()) return nullptr;
    for (DisplayToolCall& call : display_[holder->second].get_if<Assistant>()->tool_calls) {
      if (call.id == call_id) {
        anchor_ = holder->second;
        return &call;
      }
    }
    return nullptr;
  }

  DisplayToolCall* move_anchor_by_search(const std::string& call_id) {
    for (std::size_t i = display_.size(); i-- > 0;) {
      Assistant* turn = display_[i].get_if<Assistant>();
      if (turn == nullptr) continue;
      for (DisplayToolCall& call : turn->tool_calls) {
        if (call.id == call_id) {
          anchor_ = i;
          return &call;
        }
      }
    }
    return nullptr;
  }

  // The user message at `place` among the list's user messages (from 0).
  std::optional<std::size_t> nth_user(std::uint64_t place) const {
    for (std::size_t i = 0; i < display_.size(); ++i) {
      if (display_[i].is<User>() && place-- == 0) return i;
    }
    return std::nullopt;
  }

  // Records that the assistant at `index` holds a call with this id. A call never loses its id
  // once it has one and an assistant that holds calls is never removed, so the last holder of an
  // id only ever moves to a later assistant, or along with the messages around it.
  void note_call(const std::string& call_id, std::size_t index) {
    if (call_id.empty()) return;
    const auto [at, added] = last_holder_.try_emplace(call_id, index);
    if (!added && at->second < index) at->second = index;
  }

  // Lists or unlists the message at `index` among the user messages without a visible reply,
  // after a change of it or of the message after it.
  void recheck_user(std::size_t index) {
    const auto listed = std::lower_bound(unanswered_users_.begin(), unanswered_users_.end(), index);
    const bool was = listed != unanswered_users_.end() && *listed == index;
    const bool is = is_user(index) && !turn_has_visible_reply(index);
    if (is && !was) unanswered_users_.insert(listed, index);
    if (was && !is) unanswered_users_.erase(listed);
  }

  // Inserting or removing a message in the middle moves every later one already; the indexes
  // move along at the same cost.
  void insert_message(std::size_t at, DisplayMessage message) {
    display_.insert(display_.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
    for (auto& [id, holder] : last_holder_) {
      if (holder >= at) ++holder;
    }
    for (std::size_t& user : unanswered_users_) {
      if (user >= at) ++user;
    }
    if (at > 0) recheck_user(at - 1);
    recheck_user(at);
  }

  // Removes a message that holds no call.
  void erase_message(std::size_t at) {
    display_.erase(display_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [id, holder] : last_holder_) {
      if (holder > at) --holder;
    }
    std::erase(unanswered_users_, at);
    for (std::size_t& user : unanswered_users_) {
      if (user > at) --user;
    }
    if (at > 0) recheck_user(at - 1);
  }

  void turn_start(const DisplayEventRecord& event) {
    turn_ended_ = false;
    // A turn that failed before the body kept a reply: only its user message is known.
    if (const Json* place = member(event.data, kReplyLessUserKey)) {
      const std::optional<std::uint64_t> n = non_negative_integer(*place);
      if (const std::optional<std::size_t> user = n ? nth_user(*n) : std::nullopt) {
        turn_user_ = user;
        body_authoritative_ = false;
        turn_active_ = true;
        reply_less_ = true;
        return;
      }
    }
    reply_less_ = false;
    const std::size_t index = ensure_active_assistant();
    body_authoritative_ = assistant_has_visible_text(index);
    delta_target_ = index;
    // The last user message before the turn that has no visible reply.
    turn_user_.reset();
    const auto after = std::lower_bound(unanswered_users_.begin(), unanswered_users_.end(), index);
    if (after != unanswered_users_.begin()) turn_user_ = *std::prev(after);
    if (Assistant* active = assistant_at(index)) {
      active->started_at = display_ms(event.created_at);
      active->status = kRunning;
    }
    turn_active_ = true;
  }

  void steer(const DisplayEventRecord& event) {
    const Json* inputs = member(event.data, "inputs");
    if (inputs == nullptr || !inputs->is_array() || inputs->empty()) return;
    turn_ended_ = false;
    std::size_t at = display_.size();
    if (anchor_) {
      if (Assistant* anchored = assistant_at(*anchor_); anchored && anchored->status == kRunning) {
        anchored->status = kCompleted;
      }
      at = *anchor_ + 1;
    }
    // An anchor left past the end by earlier removals must not insert beyond it.
    if (at > display_.size()) at = display_.size();
    for (const Json& input : *inputs) {
      std::string text = json_str_field(input, "text");
      std::vector<DisplayImage> images;
      if (const Json* listed = member(input, "images")) {
        auto read = vintrel::json::decode<std::vector<DisplayImage>>(*listed, "$.images");
        if (read) images = std::move(read).value();
      }
      const User* present = at < display_.size() ? display_[at].get_if<User>() : nullptr;
      if (present == nullptr || present->content != text) {
        insert_message(at, DisplayMessage(User{std::move(text), std::move(images), std::nullopt}));
      }
      ++at;
    }
    turn_user_ = at - 1;
    if (!(at < display_.size() && display_[at].is<Assistant>())) {
      DisplayMessage placed = new_assistant_message();
      Assistant* turn = placed.get_if<Assistant>();
      turn->status = kRunning;
      turn->started_at = display_ms(event.created_at);
      insert_message(at, std::move(placed));
    }
    anchor_ = at;
    delta_target_ = at;
    body_authoritative_ = assistant_has_visible_text(at);
    turn_active_ = true;
  }

  void text_delta(const std::string& text) {
    if (text.empty()) return;
    if (body_authoritative_) {
      log_display_debug("skip text-delta len=" + std::to_string(text.size()) +
                        " (body already authoritative for turn)");
      return;
    }
    if (!turn_active_) {
      log_display_debug("skip stray text-delta len=" + std::to_string(text.size()) + " preview=" +
                        quoted_preview(vintrel::utf8::take_chars(text, kStrayPreviewChars)) +
                        " (no active turn)");
      return;
    }
    Assistant* target = assistant_at(delta_target_);
    if (target == nullptr) return;
    if (target->status != kRunning) {
      log_display_debug("skip text-delta len=" + std::to_string(text.size()) +
                        " anchor=" + std::to_string(delta_target_) + " status=" + target->status);
      return;
    }
    if (target->content.empty()) {
      target->content = text;
    } else {
      if (target->text_segments.empty()) return;
      target->text_segments.back().text.append(text);
      target->content.append(text);
    }
    // The text may be the first visible reply of the user message before it.
    if (delta_target_ > 0) recheck_user(delta_target_ - 1);
  }

  void reasoning_delta(const std::string& text) {
    if (text.empty()) return;
    if (body_authoritative_) {
      log_display_debug("skip reasoning-delta len=" + std::to_string(text.size()) +
                        " (body already authoritative for turn)");
      return;
    }
    if (!turn_active_) {
      log_display_debug("skip stray reasoning-delta len=" + std::to_string(text.size()) +
                        " (no active turn)");
      return;
    }
    Assistant* target = assistant_at(delta_target_);
    if (target != nullptr && target->status == kRunning && target->reasoning.empty()) {
      push_paragraph(target->reasoning, text);
    }
  }

  void tool_call_streaming(const Json& data) {
    const std::size_t index = ensure_active_assistant();
    Assistant* active = assistant_at(index);
    if (active == nullptr) return;
    const std::string call_id = json_str_field(data, "call_id");
    const std::string name = json_str_field(data, "name");
    const std::string hint = json_str_field(data, "hint");
    std::vector<DisplayToolCall>& calls = active->tool_calls;

    DisplayToolCall* target = nullptr;
    if (!call_id.empty()) {
      for (DisplayToolCall& call : calls) {
        if (call.id == call_id) {
          target = &call;
          break;
        }
      }
    } else {
      for (std::size_t i = calls.size(); i-- > 0;) {
        DisplayToolCall& call = calls[i];
        if (!is_pending(call)) continue;
        if (name.empty() || call.name == name || is_placeholder(call)) {
          target = &call;
          break;
        }
      }
      if (target == nullptr && name.empty()) return;
    }
    if (target == nullptr) {
      DisplayToolCall created;
      created.id = call_id;
      created.name = name.empty() ? std::string("tool") : name;
      created.arguments = hint;
      note_call(created.id, index);
      calls.push_back(std::move(created));
      return;
    }
    if (!name.empty() && (target->name.empty() || target->name == "tool")) target->name = name;
    if (is_pending(*target)) target->arguments.append(hint);
  }

  void tool_call_started(const Json& data) {
    const std::size_t index = ensure_active_assistant();
    Assistant* active = assistant_at(index);
    if (active == nullptr) return;
    const std::string call_id = json_str_field(data, "call_id");
    const std::string name = json_str_field(data, "name");
    std::string arguments = json_str_field(data, "arguments");
    std::vector<DisplayToolCall>& calls = active->tool_calls;

    const auto has_id = [&] {
      for (const DisplayToolCall& call : calls) {
        if (call.id == call_id) return true;
      }
      return false;
    };
    // The real call is known: the streamed placeholders of its name stood in for it.
    if (has_id()) {
      std::erase_if(calls, [&](const DisplayToolCall& call) {
        return is_placeholder(call) && call.name == name;
      });
    }
    const auto origin = [&](DisplayToolCall& call) {
      const Json* server = member(data, "mcp_server");
      const Json* tool = member(data, "mcp_tool");
      if (server && server->is_string() && tool && tool->is_string()) {
        call.mcp_server = server->get<std::string>();
        call.mcp_tool = tool->get<std::string>();
      }
    };
    for (DisplayToolCall& call : calls) {
      if (call.id == call_id || (is_placeholder(call) && call.name == name)) {
        call.id = call_id;
        call.name = name;
        call.arguments = std::move(arguments);
        origin(call);
        note_call(call_id, index);
        return;
      }
    }
    DisplayToolCall created;
    created.id = call_id;
    created.name = name;
    created.arguments = std::move(arguments);
    origin(created);
    note_call(call_id, index);
    calls.push_back(std::move(created));
  }

  static void tool_call_result(DisplayToolCall& call, const Json& data) {
    call.name = json_str_field(data, "name");
    call.output = json_str_field(data, "output");
    const Json* success = member(data, "success");
    call.success =
        success && success->is_boolean() ? std::optional<bool>(success->get<bool>()) : std::nullopt;
    const Json* duration = member(data, "duration_ms");
    call.duration_ms = duration ? non_negative_integer(*duration) : std::nullopt;
    call.pending_approval = false;
    call.output_is_summary = false;
  }

  // The goal's own turns end without a turn-end event: the goal coming to rest ends the turn that
  // runs, as paused when the goal was paused, as the page did. A paused turn the body kept no
  // reply of shows its mark after its user message.
  void goal_settled(const DisplayEventRecord& event) {
    const std::optional<std::string> rest = goal_rest_status(event);
    if (rest) goal_rest(event, *rest == kPaused ? kPaused : kCompleted);
  }

  void goal_rest(const DisplayEventRecord& event, std::string_view status) {
    if (!turn_active_) return;
    if (!reply_less_) {
      turn_end(event, status, /*completion=*/false);
      return;
    }
    turn_active_ = false;
    turn_ended_ = true;
    reply_less_ = false;
    if (!turn_user_ || *turn_user_ >= display_.size()) return;
    DisplayMessage mark = new_assistant_message();
    Assistant& stopped = *mark.get_if<Assistant>();
    stopped.status = std::string(status);
    stopped.completed_at = display_ms(event.created_at);
    const std::size_t at = *turn_user_ + 1;
    insert_message(at, std::move(mark));
    anchor_ = next_assistant_after(at);
  }

  // `status` is kCompleted, kCancelled or kPaused; a completed turn's end event carries its
  // completion record unless `completion` is false.
  void turn_end(const DisplayEventRecord& event, std::string_view status, bool completion = true) {
    // A stopped turn ends twice ("agent-turn-cancelled", then "agent-turn-complete" with the
    // reason "cancelled"); the second end would close the next turn's reply in its place.
    if (turn_ended_) return;
    turn_ended_ = true;
    const bool cancelled = status != kCompleted;
    const std::size_t index = ensure_active_assistant();
    if (Assistant* active = assistant_at(index)) {
      active->completed_at = display_ms(event.created_at);
      if (cancelled || active->status != kInterrupted) active->status = std::string(status);
      if (!cancelled && completion) {
        Json completion = event.data;
        if (completion.is_object() && active->started_at) {
          const std::uint64_t started = *active->started_at;
          const std::uint64_t completed = *active->completed_at;
          completion["duration_ms"] = completed > started ? completed - started : 0;
        }
        active->completion = std::move(completion);
        active->turn_error.reset();
      }
      std::erase_if(active->tool_calls, [](const DisplayToolCall& call) {
        return is_placeholder(call) && is_pending(call);
      });
      for (DisplayToolCall& call : active->tool_calls) {
        call.pending_approval = false;
        if (is_pending(call)) call.success = !cancelled;
      }
    }
    anchor_ = next_assistant_after(index);
    turn_active_ = false;
    body_authoritative_ = false;
  }

  // A goal's turn ends without the ordinary end event when its loop goes on or is paused: the
  // iteration that follows the turn closes the reply so far, as the page closes it, so that a
  // reload does not show that reply as still running (cut off) once the goal has moved on.
  void goal_turn_end(const DisplayEventRecord& event) {
    // The iteration a pause ends with closes the turn as the goal's rest does: paused.
    if (json_str_field(event.data, "outcome") == "paused") return goal_rest(event, kPaused);
    if (turn_ended_ || !anchor_) return;
    turn_ended_ = true;
    if (Assistant* active = assistant_at(*anchor_); active && active->status == kRunning) {
      active->status = kCompleted;
      active->completed_at = display_ms(event.created_at);
    }
    anchor_ = next_assistant_after(*anchor_);
    turn_active_ = false;
    body_authoritative_ = false;
  }

  static ErrorMessage error_record(const DisplayEventRecord& event, std::string message) {
    std::string category = json_str_field(event.data, "category");
    ErrorMessage record{std::move(message), display_ms(event.created_at), std::nullopt};
    if (!category.empty() && category != "unknown") record.category = std::move(category);
    return record;
  }

  bool error_at(std::size_t index, std::string_view message) const {
    const ErrorMessage* shown =
        index < display_.size() ? display_[index].get_if<ErrorMessage>() : nullptr;
    return shown != nullptr && shown->message == message;
  }

  // The running turn's reply already shows text (the body kept what streamed before the failure):
  // it is marked cut off and the error follows it. Without a running turn whose reply shows text,
  // the error is not shown.
  void interrupt_reply(const DisplayEventRecord& event, const std::string& message) {
    if (!turn_active_ || !anchor_) return;
    Assistant* reply = assistant_at(*anchor_);
    if (reply == nullptr || is_blank(reply->content)) return;
    if (reply->status != kCancelled) reply->status = kInterrupted;
    const std::size_t at = *anchor_ + 1;
    if (!error_at(at, message)) insert_message(at, DisplayMessage(error_record(event, message)));
  }

  void error(const DisplayEventRecord& event) {
    const std::string message = json_str_field(event.data, "message");
    if (message.empty()) return;
    std::optional<std::size_t> user = turn_user_;
    if (!user) {
      for (std::size_t i = display_.size(); i-- > 0;) {
        if (display_[i].is<User>()) {
          user = i;
          break;
        }
      }
    }
    if (!user || *user >= display_.size()) return;
    const std::size_t at = *user + 1;
    if (turn_has_visible_reply(*user)) {
      // An error shown already answers the user; a reply with text was cut off.
      if (display_[at].is<Assistant>()) interrupt_reply(event, message);
      return;
    }
    if (const Assistant* empty = at < display_.size() ? display_[at].get_if<Assistant>() : nullptr;
        empty && is_blank(empty->content) && empty->tool_calls.empty() &&
        empty->activities.empty()) {
      erase_message(at);
    }
    if (error_at(at, message)) return;
    insert_message(at, DisplayMessage(error_record(event, message)));
    anchor_ = next_assistant_after(at);
  }

  void compaction(const DisplayEventRecord& event) {
    Assistant* active = active_assistant();
    if (active == nullptr) return;
    const Json& data = event.data;
    if (event.event_type == frontend_events::kAgentCompacted && data.is_object()) {
      const Json* committed = member(data, "committed");
      const Json* window = member(data, "ctx_window_after");
      const Json* used = member(data, "used_tokens_after");
      const Json* utilization = member(data, "utilization_after");
      const bool refused = committed && committed->is_boolean() && !committed->get<bool>();
      const auto window_tokens = window ? non_negative_integer(*window) : std::nullopt;
      const auto used_tokens = used ? non_negative_integer(*used) : std::nullopt;
      if (!refused && window_tokens && used_tokens && utilization && utilization->is_number()) {
        const double share = utilization->get<double>();
        Json usage = Json::object();
        usage["ctx_window"] = *window_tokens;
        usage["used_tokens"] = *used_tokens;
        usage["utilization"] = std::isfinite(share) ? Json(share) : Json(nullptr);
        active->token_usage = std::move(usage);
        active->context_stats.reset();
      }
    }
    active->notices.push_back(notice_entry(event));
  }

  std::vector<DisplayMessage>& display_;
  // For every call id, the index of the last assistant holding a call with it.
  std::unordered_map<std::string, std::size_t> last_holder_;
  // The indexes of the user messages without a visible reply, in order.
  std::vector<std::size_t> unanswered_users_;
  std::optional<std::size_t> anchor_;
  bool turn_active_ = false;
  bool turn_ended_ = false;  // the running turn has had its end event
  bool reply_less_ = false;  // the running turn left no reply in the body
  bool body_authoritative_ = false;
  std::optional<std::size_t> turn_user_;
  std::size_t delta_target_ = 0;
};

}  // namespace

DisplayMessage new_assistant_message() {
  return DisplayMessage(Assistant{});
}

void apply_display_sidecar(std::vector<DisplayMessage>& display,
                           const DisplaySessionSidecar& sidecar) {
  if (sidecar.events.empty()) return;
  log_display_debug("apply sidecar events=" + std::to_string(sidecar.events.size()) +
                    " messages_before=" + std::to_string(display.size()));
  Replay replay(display);
  for (const DisplayEventRecord& event : sidecar.events) replay.handle(event);
  log_display_debug("apply sidecar done messages_after=" + std::to_string(display.size()));
}

}  // namespace kelvane::session_display
