/*
 * Writes a row for a finished turn and lets later facts be attached to it. `turn_start` keeps a
 * snapshot of the time and message count; `turn_complete` consumes it, derives its figures from
 * the conversation's messages and inserts the row. A successful insert also notes the turn id for
 * its session in a process-wide map, where `last_recorded_turn` looks it up. The attach functions
 * are updates keyed by session and turn, so they have an effect only once the row exists.
 */
#include "app/kernel_host/telemetry/trajectory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/hooks/todo_hooks.h"
#include "app/kernel_host/telemetry/database.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry {
namespace {

using vintrel::kernel::Conversation;
using vintrel::kernel::Message;
using vintrel::kernel::Role;
using vintrel::kernel::RoundContext;
using vintrel::kernel::StopReason;

// Filled by position from the list in `turn_complete`. When a row collides with a stored one on a
// unique key, SQLite deletes the old row first, so error and retry values attached to it are lost.
constexpr sqlite::Sql kInsertTurn =
    "INSERT OR REPLACE INTO turn_telemetry (session_id, turn_id, started_at, ended_at, "
    "duration_ms, stop_reason, rounds, used_tokens, context_window, new_messages, model, "
    "provider, provider_host, sorbel_plan, account_id, input_tokens, output_tokens, "
    "cached_tokens, is_project, is_new, tool_call_count, no_tool_turn, sb_request_id, "
    "image_count, todo_nudge, todo_nudge_followup_tools, todo_open_at_end) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27)";
// With ?7 NULL, COALESCE keeps the stop reason already stored. If no row has this session and
// turn, the update changes nothing and raises no error.
constexpr sqlite::Sql kAttachError =
    "UPDATE turn_telemetry SET error_detail = ?3, error_http_status = ?4, error_code = ?5, "
    "error_category = ?6, stop_reason = COALESCE(?7, stop_reason) WHERE session_id = ?1 AND "
    "turn_id = ?2";
constexpr sqlite::Sql kAttachRetries =
    "UPDATE turn_telemetry SET retry_count = ?3, retry_wasted_ms = ?4 WHERE session_id = ?1 AND "
    "turn_id = ?2";

constexpr std::string_view kStreamEndedWithoutFinish = "stream_ended_without_finish";
constexpr std::string_view kStreamInterrupted = "StreamInterrupted";
constexpr std::string_view kOutputExhausted = "OutputExhausted";

// Session id to the turn id of the newest row written for it. The driver reads it after the
// turn to find the row to back-fill; an entry is removed when a write fails, so a back-fill never
// lands on an older turn's row.
struct LastTurns {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> turns;
};

LastTurns& last_turns() {
  static LastTurns map;
  return map;
}

// A message without metadata belongs to no turn. Callers rely on a true result to dereference
// `meta` unchecked.
bool of_turn(const Message& message, std::uint64_t turn_id) {
  return message.meta && message.meta->turn_id == turn_id;
}

// The same id seen twice counts once and an empty id not at all: calls `a`, `a`, `b` and one
// without an id give 2.
std::size_t distinct_call_ids(std::span<const Message> messages, std::uint64_t turn_id) {
  std::set<std::string_view> ids;
  for (const Message& message : messages) {
    if (!of_turn(message, turn_id)) continue;
    for (const auto& call : message.tool_calls) {
      if (!call.id.empty()) ids.insert(call.id);
    }
  }
  return ids.size();
}

// "OutputExhausted" when the turn's messages say nothing and call nothing and the last one was cut
// off at the output limit; otherwise "Stopped".
std::string_view stopped_text(std::span<const Message> messages, std::uint64_t turn_id) {
  // Overwritten by each message of the turn, so the last one's finish reason remains. It stays
  // empty when the turn has no messages, and an empty optional does not equal "length", so that
  // case reads as Stopped.
  std::optional<std::string_view> last_finish;
  for (const Message& message : messages) {
    if (!of_turn(message, turn_id)) continue;
    if (!vintrel::utf8::trim(message.text).empty() || !message.tool_calls.empty()) {
      return stop_reason_text(StopReason::Stopped);
    }
    last_finish = message.meta->finish_reason;
  }
  if (last_finish == "length") return kOutputExhausted;
  return stop_reason_text(StopReason::Stopped);
}

// Rounded half away from zero to 4 decimal places; null when not finite.
vintrel::json::Json hit_ratio(std::uint64_t cached, std::uint64_t input) {
  // 30000 input tokens with 10000 cached give 0.3333. An input of 0 would give NaN or infinity,
  // which JSON cannot express.
  const double ratio = static_cast<double>(cached) / static_cast<double>(input);
  if (!std::isfinite(ratio)) return nullptr;
  return std::round(ratio * 10000.0) / 10000.0;
}

void set_last_turn(std::string_view session_id, std::uint64_t turn_id) {
  LastTurns& map = last_turns();
  std::lock_guard lock(map.mutex);
  map.turns.insert_or_assign(std::string(session_id), turn_id);
}

void forget_last_turn(std::string_view session_id) {
  LastTurns& map = last_turns();
  std::lock_guard lock(map.mutex);
  if (auto found = map.turns.find(session_id); found != map.turns.end()) map.turns.erase(found);
}

std::optional<std::string> read_request_id(const std::shared_ptr<RequestIdSlot>& slot) {
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->id;
}

}  // namespace

// The return after the switch answers for values outside the enum. The refinement to
// `OutputExhausted` is made in `stopped_text`, not here.
std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
  case StopReason::Stopped: return "Stopped";
  case StopReason::MaxRounds: return "MaxRounds";
  case StopReason::MaxContinuations: return "MaxContinuations";
  case StopReason::ProviderError: return "ProviderError";
  case StopReason::InternalError: return "InternalError";
  case StopReason::Timeout: return "Timeout";
  case StopReason::Cancelled: return "Cancelled";
  case StopReason::PromptRejected: return "PromptRejected";
  case StopReason::RepeatLoop:
  case StopReason::ToolLoopDetected:
  case StopReason::PolicyDenied:
  case StopReason::RateLimited:
  case StopReason::StoppedByPolicy:
  case StopReason::RunawayFuse:
  case StopReason::InvariantViolated: return "Other";
  }
  return "Other";
}

TrajectoryHook::TrajectoryHook(TrajectoryFacts facts, const vintrel::Clock& clock)
    : facts_(std::move(facts)), clock_(&clock) {}

void TrajectoryHook::turn_start(Conversation& conversation) {
  TurnStart start{now_ms(*clock_), conversation.messages.size(), clock_->now()};
  std::lock_guard lock(start_mutex_);
  start_ = start;
}

void TrajectoryHook::turn_complete(const Conversation& conversation, StopReason reason,
                                   const RoundContext& round) {
  const std::span<const Message> messages(conversation.messages);
  const std::uint64_t turn_id = round.turn_id;

  std::optional<TurnStart> start;
  {
    std::lock_guard lock(start_mutex_);
    // Emptying the slot keeps a completion without its own `turn_start` from being timed against
    // an older turn.
    start = std::exchange(start_, std::nullopt);
  }
  std::int64_t started_at = 0;
  std::int64_t duration_ms = 0;
  std::int64_t new_messages = 0;
  if (start) {
    started_at = start->started_at;
    duration_ms = elapsed_ms(start->instant, clock_->now());
    // The history can be shorter than at the start if messages were removed meanwhile; the
    // subtraction is unsigned and would wrap, so the count then stays 0.
    if (messages.size() > start->message_count) {
      new_messages = static_cast<std::int64_t>(messages.size() - start->message_count);
    }
  } else {
    started_at = now_ms(*clock_);
  }
  const std::int64_t ended_at = now_ms(*clock_);

  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  // Sums over the turn's messages: two with 1000 and 1200 prompt tokens give an input of 2200, so
  // the figure can exceed the context window.
  for (const Message& message : messages) {
    if (!of_turn(message, turn_id)) continue;
    input_tokens += message.meta->tokens.prompt;
    output_tokens += message.meta->tokens.completion;
    cached_tokens += message.meta->tokens.cached;
  }
  const std::size_t tool_call_count = distinct_call_ids(messages, turn_id);

  // The turn spans [first, end): after the last message of an earlier turn, up to and with its
  // own last message.
  std::size_t first = 0;
  std::optional<std::size_t> last_of_turn;
  // Messages without metadata have no turn id and can be assigned by position only. Example for
  // turn 2 with ids 1, 1, none, 2, none, 2, none: `first` becomes 2 and the last own message is at
  // 5, so `end` is 6. The unmarked message at 2 counts as part of the turn, the one at 6 does not.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].meta) continue;
    if (messages[i].meta->turn_id < turn_id) first = i + 1;
    if (messages[i].meta->turn_id == turn_id) last_of_turn = i;
  }
  const std::size_t end = last_of_turn ? *last_of_turn + 1 : messages.size();

  std::size_t image_count = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (messages[i].role == Role::User) image_count += messages[i].images.size();
  }

  const auto todos = vintrel::tools::derive_current_todos(messages);
  const auto open_todos = std::count_if(todos.begin(), todos.end(), [](const auto& item) {
    return item.status != vintrel::tools::TodoStatus::Completed;
  });

  std::int64_t todo_nudge = 0;
  std::size_t nudge_followup_tools = 0;
  // Searches beyond `end`, to the last message, so a reminder placed after the turn's own messages
  // is still found. The first reminder decides: the turn's tool calls after it count as follow-up,
  // those before it do not.
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (!todo_hooks::todo_finish_reminder(messages[i])) continue;
    todo_nudge = 1;
    nudge_followup_tools = distinct_call_ids(messages.subspan(i + 1), turn_id);
    break;
  }

  const std::string_view stop_text =
      reason == StopReason::Stopped ? stopped_text(messages, turn_id) : stop_reason_text(reason);
  // A turn that was cancelled or failed before calling a tool is not marked; the flag is kept for
  // the Stopped reason.
  const bool no_tool_turn = tool_call_count == 0 && reason == StopReason::Stopped;
  const std::optional<std::string> request_id = read_request_id(facts_.request_id_slot);

  // The upkeep would delete such a row again; it is not written in the first place.
  if (is_unrecorded_provider(facts_.provider)) return;
  std::optional<sqlite::Connection> db = open_recorder_db();
  if (!db) return;
  auto written = write_row(*db, kInsertTurn,
                           {std::string_view(facts_.session_id),
                            counter(turn_id),
                            started_at,
                            ended_at,
                            duration_ms,
                            stop_text,
                            std::int64_t{round.round},
                            std::int64_t{round.used_tokens},
                            std::int64_t{round.ctx_window},
                            new_messages,
                            std::string_view(facts_.model),
                            optional_text(facts_.provider),
                            optional_text(facts_.provider_host),
                            optional_text(facts_.sorbel_plan),
                            optional_text(facts_.account_id),
                            counter(input_tokens),
                            counter(output_tokens),
                            counter(cached_tokens),
                            flag(facts_.is_project),
                            flag(turn_id == 1),
                            counter(tool_call_count),
                            flag(no_tool_turn),
                            optional_text(request_id),
                            counter(image_count),
                            todo_nudge,
                            counter(nudge_followup_tools),
                            static_cast<std::int64_t>(open_todos)});
  if (!written) {
    report_failure("写入失败：", written.error());
    forget_last_turn(facts_.session_id);
    return;
  }
  // Noted only after the insert succeeded, so the id handed out names a row that was written.
  set_last_turn(facts_.session_id, turn_id);

  // Doubling the cached count tests for less than half without a division: with 20000 input
  // tokens, if that is above the minimum, 9999 cached raise the event and 10000 do not. It is sent
  // only for turns whose row was written, and an empty emitter is skipped.
  if (input_tokens > kCacheMissSpikeMinInputTokens && cached_tokens * 2 < input_tokens &&
      facts_.emitter) {
    vintrel::json::Json payload = vintrel::json::Json::object();
    payload["cache_hit_ratio"] = hit_ratio(cached_tokens, input_tokens);
    payload["cached_tokens"] = cached_tokens;
    payload["input_tokens"] = input_tokens;
    payload["session_id"] = facts_.session_id;
    payload["turn_id"] = turn_id;
    facts_.emitter(frontend_events::kAgentCacheMissSpike, payload);
  }
}

// Knows just the rows this process has written; for a session recorded in an earlier run the
// answer is none until its next turn is written.
std::optional<std::uint64_t> last_recorded_turn(std::string_view session_id) {
  LastTurns& map = last_turns();
  std::lock_guard lock(map.mutex);
  const auto found = map.turns.find(session_id);
  if (found == map.turns.end()) return std::nullopt;
  return found->second;
}

void attach_turn_error(std::string_view session_id, std::uint64_t turn_id,
                       std::string_view error_detail, std::optional<std::uint16_t> http_status,
                       const std::optional<std::string>& error_code,
                       const std::optional<std::string>& error_category) {
  const std::string detail = clip_telemetry_text(error_detail);
  // A stream that ended without a finish also changes the stored stop reason; for other codes, and
  // for none, NULL leaves it alone.
  const Value stop_override =
      error_code == kStreamEndedWithoutFinish ? Value(kStreamInterrupted) : Value(nullptr);
  const Value status = http_status ? Value(std::int64_t{*http_status}) : Value(nullptr);
  record_row(kAttachError,
             {session_id, counter(turn_id), std::string_view(detail), status,
              optional_text(error_code), optional_text(error_category), stop_override},
             "error_detail 回填失败：");
}

// Both values are set, not added up, so a second call for the same turn replaces the first and the
// caller has to pass totals.
void attach_turn_retries(std::string_view session_id, std::uint64_t turn_id,
                         std::uint32_t retry_count, std::uint64_t retry_wasted_ms) {
  record_row(kAttachRetries,
             {session_id, counter(turn_id), std::int64_t{retry_count}, counter(retry_wasted_ms)},
             "retry_count 回填失败：");
}

}  // namespace kelvane::telemetry
