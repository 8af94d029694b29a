/*
 * Rebuilds the display list in two passes over the same engine messages. The first sums the model
 * time of each turn; the second walks the messages in order, opening an assistant record at the
 * first reply of a turn and folding later rounds and tool results into it. Turns are matched to
 * their sums and stored times by position alone, so both passes must group messages in the same
 * way. Text after an interrupted stream is joined to the piece it continues.
 */
#include "app/session_display/display_messages.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "app/chat_message/init_prompt.h"
#include "app/session_display/guard_notice.h"
#include "app/session_store/prompt_rule.h"
#include "engine/kernel/cancelled_call.h"

namespace kelvane::display_messages {

namespace {

using session_store::DisplayImage;
using session_store::DisplayMessage;
using session_store::DisplayTextPurpose;
using session_store::DisplayTextSegment;
using session_store::DisplayToolCall;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::MessageMeta;
using vintrel::kernel::Role;

// A continuation notice shorter than this cannot be the engine's full notice.
constexpr std::size_t kMinContinuationNoticeBytes = 30;

// The test runs before the addition, so a sum that would wrap stays at the largest value instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::string_view trim_leading(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// Pass 1: the model time of each turn, the sum of its rounds' elapsed times.
std::vector<std::uint64_t> model_time_per_turn(std::span<const Message> messages) {
  // An entry is added at the first assistant message of a group, not at the prompt, so a prompt
  // without a reply takes no place. Two rounds of 300 and 500 ms in one turn give one entry of
  // 800. `open_group` counts turns likewise; if the two disagreed, every later turn would show
  // another turn's time.
  std::vector<std::uint64_t> totals;
  bool in_group = false;
  for (const Message& m : messages) {
    if (m.role == Role::User) {
      if (session_store::opens_turn(m)) in_group = false;
    } else if (m.role == Role::Assistant) {
      if (!in_group) totals.push_back(0);
      in_group = true;
      if (m.meta) totals.back() = saturating_add(totals.back(), m.meta->elapsed_ms);
    }
  }
  return totals;
}

Json duration(std::uint64_t ms) {
  Json completion = Json::object();
  completion["duration_ms"] = ms;
  return completion;
}

// Picks the best times available. Two stored times in order win: started 7000 and completed 10000
// give a duration of 3000, whatever the model time says. When they are equal or reversed, the
// start is worked back from the model time: completed 10000 with a total of 2500 gives 7500. A
// total of 0 means unknown, so no duration is written for it.
void set_turn_times(DisplayMessage::Assistant& record, std::uint64_t total,
                    std::optional<std::uint64_t> completed, std::optional<std::uint64_t> started) {
  // The strict comparison also keeps the unsigned subtraction below from wrapping.
  if (completed && started && *started < *completed) {
    record.started_at = *started;
    record.completed_at = *completed;
    record.completion = duration(*completed - *started);
  } else if (completed && started) {
    record.completed_at = *completed;
    if (total != 0) {
      record.started_at = saturating_sub(*completed, total);
      record.completion = duration(total);
    } else {
      record.started_at = *started;
    }
  } else if (completed) {
    record.completed_at = *completed;
    record.started_at = total != 0 ? saturating_sub(*completed, total) : *completed;
    if (total != 0) record.completion = duration(total);
  } else {
    // Without a completion time `completed_at` stays unset, yet a known model time still gives a
    // duration.
    if (started) record.started_at = *started;
    if (total != 0) record.completion = duration(total);
  }
}

Json optional_number(const std::optional<std::uint32_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Runs once for each round that has figures. `token_usage` is replaced, so the record ends with
// the figures of its last such round, while `llm_requests` grows by one entry a round and keeps
// them all.
void add_round_figures(DisplayMessage::Assistant& record, const MessageMeta& meta) {
  Json usage = Json::object();
  usage["prompt_tokens"] = meta.tokens.prompt;
  usage["completion_tokens"] = meta.tokens.completion;
  usage["cached_tokens"] = meta.tokens.cached;
  // Both counts are widened before the addition, so the sum is formed in 64 bits.
  usage["total_tokens"] = static_cast<std::uint64_t>(meta.tokens.prompt) +
                          static_cast<std::uint64_t>(meta.tokens.completion);
  usage["ctx_window"] = meta.ctx_window;
  usage["used_tokens"] = meta.used_tokens;
  // JSON has no NaN or infinity, so such a value is written as null.
  usage["utilization"] = std::isfinite(meta.utilization) ? Json(meta.utilization) : Json(nullptr);
  record.token_usage = std::move(usage);

  Json request = Json::object();
  request["round"] = meta.round;
  request["request_id"] = meta.request_id;
  request["prompt_tokens"] = meta.tokens.prompt;
  request["completion_tokens"] = meta.tokens.completion;
  request["cached_tokens"] = meta.tokens.cached;
  request["elapsed_ms"] = meta.elapsed_ms;
  request["reasoning_elapsed_ms"] = meta.reasoning_elapsed_ms;
  request["first_token_ms"] = optional_number(meta.first_token_ms);
  request["generation_ms"] = optional_number(meta.generation_ms);
  request["provider_model"] = meta.provider_model ? Json(*meta.provider_model) : Json(nullptr);
  request["finish_reason"] = meta.finish_reason;
  record.llm_requests.push_back(std::move(request));
}

// A round that called tools, or finished in order to call them, is a step on the way; text of
// other rounds may be the answer. It stays a candidate because a later round can still follow in
// the same turn.
DisplayTextPurpose text_purpose(const Message& m) {
  const bool progress = !m.tool_calls.empty() || (m.meta && m.meta->finish_reason == "tool_calls");
  return progress ? DisplayTextPurpose::Progress : DisplayTextPurpose::FinalCandidate;
}

bool last_timeline_entry_is_text(const DisplayMessage::Assistant& record) {
  if (record.timeline.empty()) return false;
  const Json& last = record.timeline.back();
  if (!last.is_object()) return false;
  const auto kind = last.find("kind");
  return kind != last.end() && kind->is_string() && kind->get<std::string>() == "text";
}

// Holds the state of the second pass. `group_open_` tells whether the next assistant message joins
// the current record or starts one, and `turn_` counts the records started. The time lists are
// borrowed views and must outlive the builder.
class Builder {
 public:
  Builder(std::span<const Message> messages, std::span<const std::uint64_t> completed,
          std::span<const std::uint64_t> started)
      : totals_(model_time_per_turn(messages)), completed_(completed), started_(started) {}

  std::vector<DisplayMessage> run(std::span<const Message> messages) {
    for (const Message& m : messages) {
      // The continuation mark lives for the one message after the notice that set it.
      const bool continues = continue_text_;
      continue_text_ = false;
      switch (m.role) {
      case Role::User: user(m); break;
      case Role::System: break;
      case Role::Tool: tool(m); break;
      case Role::Assistant: assistant(m, continues); break;
      }
    }
    // The list is moved out, so a builder serves for one run.
    return std::move(out_);
  }

 private:
  // The record is kept as an index because growing `out_` can move its elements. For the same
  // reason the returned pointer must not be held across an `emplace_back`.
  DisplayMessage::Assistant* current() {
    if (!current_) return nullptr;
    return out_[*current_].get_if<DisplayMessage::Assistant>();
  }

  // The notice is tested before internal messages are dropped, since it is itself never meant as a
  // prompt. It sets the mark only while a turn is open and the last thing shown there is text;
  // after a tool call there is no text to carry on, so the next reply starts its own segment.
  void user(const Message& m) {
    if (group_open_ && trim_leading(m.text).size() >= kMinContinuationNoticeBytes &&
        trim_leading(m.text).starts_with(kStreamContinuationPrefix)) {
      if (const auto* record = current(); record && last_timeline_entry_is_text(*record)) {
        continue_text_ = true;
      }
    }
    // Internal messages are never shown. One that opens no turn leaves the group open, so the
    // following reply joins the same assistant record.
    if (session_store::is_internal_user_message(m)) {
      if (session_store::opens_turn(m)) group_open_ = false;
      return;
    }
    // A prompt with neither text nor images adds no record but still closes the group below.
    if (!m.text.empty() || !m.images.empty()) {
      DisplayMessage::User record;
      record.content = std::string(user_text_for_display(m.text));
      for (const auto& image : m.images)
        record.images.push_back(DisplayImage{image.media_type, image.data});
      out_.emplace_back(std::move(record));
    }
    group_open_ = false;
  }

  // Searches from the newest record back, so if a call id occurs in two turns the result goes to
  // the later one. A result without an id, or with one that matches no call, is dropped.
  void tool(const Message& m) {
    if (!m.tool_call_id) return;
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      auto* record = it->get_if<DisplayMessage::Assistant>();
      if (!record) continue;
      for (DisplayToolCall& call : record->tool_calls) {
        if (call.id != *m.tool_call_id) continue;
        call.pending_approval = false;
        // A call that never ran failed without output, as the page showed it live: the engine's
        // placeholder result is for the model only.
        if (m.is_error && m.text == vintrel::kernel::kCancelledCallResult) {
          call.success = false;
          return;
        }
        call.output = guard_notice::recovered_result_text(m.text);
        call.success = !m.is_error;
        return;
      }
    }
  }

  // Opening a group sets `current_` to an assistant record, so the dereference below holds
  // whenever `group_open_` is true.
  void assistant(const Message& m, bool continues) {
    if (!group_open_) open_group();
    DisplayMessage::Assistant& record = *current();
    if (m.meta) add_round_figures(record, *m.meta);
    const DisplayTextPurpose purpose = text_purpose(m);
    if (!m.text.empty()) {
      // A continued "Hel" and "lo" become "Hello" in one segment, with no blank line and no new
      // timeline entry. The segment keeps the request id of its first part but takes the purpose
      // of the latest.
      if (continues && !record.text_segments.empty()) {
        record.text_segments.back().text += m.text;
        record.text_segments.back().purpose = purpose;
        record.content += m.text;
      } else {
        if (!record.content.empty()) record.content += "\n\n";
        record.content += m.text;
        record.text_segments.push_back(DisplayTextSegment{
            m.text, m.meta ? std::optional<std::uint64_t>(m.meta->request_id) : std::nullopt,
            purpose});
        Json entry = Json::object();
        entry["kind"] = "text";
        // Taken after the push, so the index points at the segment just added.
        entry["index"] = record.text_segments.size() - 1;
        record.timeline.push_back(std::move(entry));
      }
    }
    for (const auto& call : m.tool_calls) {
      Json entry = Json::object();
      entry["kind"] = "tool";
      entry["callId"] = call.id;
      record.timeline.push_back(std::move(entry));
    }
    // The timeline above gets an entry for each call, but a call id is stored once per record: a
    // repeat would leave a second copy that `tool` never reaches, as it stops at the first match.
    for (const auto& call : m.tool_calls) {
      bool known = false;
      for (const auto& have : record.tool_calls) known = known || have.id == call.id;
      if (known) continue;
      DisplayToolCall added;
      added.id = call.id;
      added.name = call.name;
      added.arguments = call.arguments;
      record.tool_calls.push_back(std::move(added));
    }
  }

  // Fills in the times as the record is created, which is why the sums are made beforehand. A turn
  // beyond the end of a list gets no stored time, and a total of 0.
  void open_group() {
    DisplayMessage::Assistant record;
    const std::size_t n = turn_;
    const std::uint64_t total = n < totals_.size() ? totals_[n] : 0;
    set_turn_times(record, total,
                   n < completed_.size() ? std::optional<std::uint64_t>(completed_[n])
                                         : std::nullopt,
                   n < started_.size() ? std::optional<std::uint64_t>(started_[n]) : std::nullopt);
    ++turn_;
    group_open_ = true;
    out_.emplace_back(std::move(record));
    current_ = out_.size() - 1;
  }

  std::vector<std::uint64_t> totals_;
  std::span<const std::uint64_t> completed_;
  std::span<const std::uint64_t> started_;
  std::vector<DisplayMessage> out_;
  std::optional<std::size_t> current_;
  std::size_t turn_ = 0;
  bool group_open_ = false;
  bool continue_text_ = false;
};

}  // namespace

std::string_view user_text_for_display(std::string_view text) {
  // Without a newline, `find` gives `npos` and the first line is the whole text. The result is a
  // view into the argument and lives no longer than it.
  const std::string_view first_line = text.substr(0, text.find('\n'));
  if (init_prompt::init_line_request(first_line)) return first_line;
  return text;
}

std::vector<DisplayMessage>
display_messages_from_kernel(std::span<const Message> messages,
                             std::span<const std::uint64_t> turn_completed_at,
                             std::span<const std::uint64_t> turn_started_at) {
  // Both calls must get the same messages: the constructor sums their times and `run` pairs those
  // sums with the turns it meets.
  return Builder(messages, turn_completed_at, turn_started_at).run(messages);
}

}  // namespace kelvane::display_messages
