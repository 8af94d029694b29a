/*
 * Plans how a conversation is shrunk, from replacing long tool outputs with stubs to swapping a
 * stretch for a model-written summary. The trigger picks the route: automatic runs ask for a
 * summary only under high pressure and when a projection says it helps, manual runs try one
 * directly, and overflow runs get harsher over three steps. The summary request runs on its own
 * task under a time limit and reports through a channel. Plans refer to messages by index, so they
 * fit only the list they were made from; the messages are not changed here.
 */
#include "engine/capabilities/compaction/overflow_compaction.h"

#include <algorithm>
#include <limits>

#include "engine/capabilities/compaction/anchor.h"
#include "engine/capabilities/compaction/boundaries.h"
#include "engine/capabilities/compaction/summary_prompt.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/conversation.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::compaction {
namespace {

using kernel::CompactionInput;
using kernel::CompactionPlan;
using kernel::CompactionTrigger;
using kernel::Message;
using kernel::Role;
using kernel::StreamEvent;

constexpr std::string_view kReadFileTool = "read_file";

// True when [from, to) holds something other than earlier summaries, so summarising it gains.
bool has_unsummarised(std::span<const Message> messages, std::size_t from, std::size_t to) {
  // Clamped first because subspan must not reach past the end. An empty range counts as having
  // nothing to summarise.
  to = std::min(to, messages.size());
  return from < to && !all_anchor_messages(messages.subspan(from, to - from));
}

std::size_t text_bytes(std::span<const Message> messages) {
  std::size_t total = 0;
  for (const Message& message : messages) total += message.text.size();
  return total;
}

// How much of the model's reply an anchor for `span` may keep. The anchor replaces the span, so
// it must come out smaller than the span, or the compaction would grow the very part it shrinks;
// 0 when even the marker and header alone would not.
std::size_t anchor_reply_room(std::span<const Message> span) {
  // The frame is the marker, the header and the two line breaks around it.
  constexpr std::size_t kFrame = kMaxAnchorBytes - kMaxAnchorReplyBytes;
  std::size_t span_bytes = 0;
  for (const Message& message : span) span_bytes += kernel::message_size(message);
  if (span_bytes <= kFrame + 1) return 0;
  // The extra byte makes the anchor strictly smaller than the span: frame plus room comes to at
  // most span_bytes - 1. A span of kFrame + 2 bytes leaves room for 1 byte.
  return std::min(kMaxAnchorReplyBytes, span_bytes - kFrame - 1);
}

// Appends `piece` to `reply` as far as `cap` bytes allow; false once the cap is reached.
bool append_capped(std::string& reply, std::string_view piece, std::size_t cap) {
  // `reply` must not already exceed `cap`, or this subtraction wraps. A piece that exactly fills
  // the room still returns true; the next non-empty one then returns false.
  const std::size_t room = cap - reply.size();
  if (piece.size() <= room) {
    reply += piece;
    return true;
  }
  reply += utf8::truncate(piece, room);
  return false;
}

}  // namespace

// Estimates the tokens left after a summary by scaling the used tokens with the share of text
// bytes that stays. Only message text is weighed, and the summary's own size is not added.
bool summary_relieves_pressure(const CompactionInput& input, const TokenCounter* counter) {
  const std::span<const Message> messages = input.messages;
  const std::size_t boundary =
      recent_keep_boundary(messages, keep_budget(input.context_window), input.floor, counter);
  if (boundary <= input.floor) return false;
  // Without a window or a usage figure there is nothing to project from, so having a stretch to
  // summarise is enough.
  if (input.context_window == 0 || input.used_tokens == 0) return true;

  const std::size_t total = text_bytes(messages);
  if (messages.empty() || total == 0) return false;
  const std::size_t end = std::min(boundary, messages.size());
  const std::size_t span =
      input.floor < end ? text_bytes(messages.subspan(input.floor, end - input.floor)) : 0;
  const std::uint64_t kept = total > span ? total - span : 0;
  std::uint64_t product = 0;
  // A product too large for 64 bits is pinned to the maximum instead of wrapping to a small value
  // that would look like relief.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(input.used_tokens), kept, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  // With 100,000 used tokens and 100,000 of 400,000 text bytes kept, the projection is 25,000
  // tokens.
  const std::uint64_t projected = product / total;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(input.context_window) * kSummaryPressurePercent / 100;
  return projected < limit;
}

// The clock is held by address and must outlive this object. The provider may be null, in which
// case no summary is produced and the other steps still work.
OverflowCompaction::OverflowCompaction(StubCompaction stubs,
                                       std::shared_ptr<kernel::LlmProvider> provider,
                                       const Clock& clock)
    : stubs_(std::move(stubs)), provider_(std::move(provider)), clock_(&clock) {}

OverflowCompaction OverflowCompaction::with_token_counter(SharedTokenCounter counter) && {
  // The stubs get their copy before the move below empties `counter`; both then measure with the
  // same counter.
  stubs_.token_counter = counter;
  token_counter_ = std::move(counter);
  return std::move(*this);
}

std::size_t OverflowCompaction::keep_boundary(const CompactionInput& input) const {
  return recent_keep_boundary(input.messages, keep_budget(input.context_window), input.floor,
                              token_counter_.get());
}

std::size_t OverflowCompaction::keep_boundary_splitting(const CompactionInput& input) const {
  return recent_keep_boundary_splitting(input.messages, keep_budget(input.context_window),
                                        input.floor, token_counter_.get());
}

// Answers from the input alone, without contacting the provider. True is no promise of a summary,
// because the request can still fail or time out.
bool OverflowCompaction::will_summarize(const CompactionInput& input) const {
  const std::span<const Message> messages = input.messages;
  if (input.trigger.is<CompactionTrigger::Auto>()) {
    if (input.pressure < kSummaryPressure) return false;
    const std::size_t boundary = keep_boundary(input);
    if (boundary <= input.floor || !has_unsummarised(messages, input.floor, boundary)) {
      return false;
    }
    return summary_relieves_pressure(input, token_counter_.get());
  }
  if (input.trigger.is<CompactionTrigger::Manual>()) {
    const std::size_t boundary = keep_boundary(input);
    return boundary > input.floor && has_unsummarised(messages, input.floor, boundary);
  }
  // The branches above leave only Overflow, and the dereference relies on that. A new trigger kind
  // needs its own branch before this line.
  const auto& overflow = *input.trigger.get_if<CompactionTrigger::Overflow>();
  if (overflow.attempt < 2) return false;
  const std::vector<std::size_t> starts = turn_starts(messages);
  // With a single typed turn there is no earlier turn to summarise.
  if (starts.size() < 2) return false;
  const std::size_t last = starts.back();
  return last > input.floor && has_unsummarised(messages, input.floor, last);
}

CompactionPlan OverflowCompaction::plan(const CompactionInput& input) {
  if (input.trigger.is<CompactionTrigger::Auto>()) {
    if (input.pressure >= kSummaryPressure &&
        summary_relieves_pressure(input, token_counter_.get())) {
      return summary_route(input, std::nullopt);
    }
    return stubs_.plan(input);
  }
  if (const auto* manual = input.trigger.get_if<CompactionTrigger::Manual>()) {
    std::optional<std::string_view> instructions;
    // This views the string inside `input`; summarize_in_time makes its own copy for the task.
    if (manual->instructions) instructions = *manual->instructions;
    return summary_route(input, instructions);
  }
  return overflow_plan(input, input.trigger.get_if<CompactionTrigger::Overflow>()->attempt);
}

// Tries to replace the stretch between the floor and the kept part with a summary, and falls back
// to the stub plan when there is nothing new to summarise, the time runs out or no summary comes
// back.
CompactionPlan OverflowCompaction::summary_route(const CompactionInput& input,
                                                 std::optional<std::string_view> instructions) {
  const std::span<const Message> messages = input.messages;
  // The splitting boundary lets even a conversation with one huge turn give up its older part.
  const std::size_t boundary = keep_boundary_splitting(input);
  if (boundary <= input.floor || !has_unsummarised(messages, input.floor, boundary)) {
    return stubs_.plan(input);
  }

  TimedSummary summary =
      summarize_in_time(messages.subspan(input.floor, boundary - input.floor), instructions);
  if (summary.timed_out) {
    CompactionPlan plan = stubs_.plan(input);
    // The notice goes out only with a plan that rewrites something.
    if (!plan.stub_rewrites.empty()) plan.trailer = std::string(kSummaryTimeoutNotice);
    return plan;
  }
  // Dropping the stretch without a summary would lose it while the compaction reports success;
  // the stubs at least keep every message.
  if (!summary.anchor) return stubs_.plan(input);

  CompactionPlan plan;
  // Reasoning is stripped up to the end of the conversation, the kept recent part included.
  plan.strip_reasoning = reasoning_indices(messages, input.floor, messages.size());
  plan.summary = std::move(summary.anchor);
  // The dropped range must equal the stretch that was summarised. A wider one would lose messages
  // the summary never saw, and a narrower one would keep messages it already covers.
  plan.drop_start = input.floor;
  plan.drop_end = boundary;
  return plan;
}

// Attempt 0 stubs tool outputs, attempt 1 truncates long texts of any role, and later attempts
// drop the older stretch. Each attempt also strips reasoning, except when the last kind finds no
// stretch above the floor and returns an empty plan.
CompactionPlan OverflowCompaction::overflow_plan(const CompactionInput& input,
                                                 std::uint8_t attempt) {
  const std::span<const Message> messages = input.messages;
  const std::size_t floor = input.floor;
  CompactionPlan plan;

  if (attempt == 0) {
    // Results of read_file in the recent part are spared at first, as they hold what the model is
    // working with.
    plan.stub_rewrites = aggressive_stub_rewrites(messages, floor, keep_boundary(input));
    plan.strip_reasoning = reasoning_indices(messages, floor, messages.size());
    if (plan.stub_rewrites.empty() && plan.strip_reasoning.empty()) {
      // Nothing else could be cut, so the sparing is lifted: no index reaches messages.size(), and
      // recent file reads become stubs too.
      plan.stub_rewrites = aggressive_stub_rewrites(messages, floor, messages.size());
    }
    return plan;
  }

  if (attempt == 1) {
    const std::size_t limit =
        std::max<std::size_t>(std::size_t{2} * input.context_window, kMinTruncateChars);
    plan.stub_rewrites = truncate_rewrites(messages, floor, limit);
    plan.strip_reasoning = reasoning_indices(messages, floor, messages.size());
    return plan;
  }

  const std::size_t boundary = keep_boundary_splitting(input);
  if (boundary <= floor) return {};
  // Stubbing starts at the boundary because what lies before it is about to be dropped. Both
  // indices being equal, all read_file results in the kept part stay whole.
  plan.stub_rewrites = aggressive_stub_rewrites(messages, boundary, boundary);
  plan.strip_reasoning = reasoning_indices(messages, floor, messages.size());
  // A stretch made only of earlier anchors stays in place, since summarising it again would gain
  // nothing.
  if (!has_unsummarised(messages, floor, boundary)) return plan;

  // The request cannot go out as it is, so the stretch goes even without a summary.
  plan.summary = summarize_in_time(messages.subspan(floor, boundary - floor), std::nullopt).anchor;
  plan.drop_start = floor;
  plan.drop_end = boundary;
  return plan;
}

Rewrites OverflowCompaction::aggressive_stub_rewrites(std::span<const Message> messages,
                                                      std::size_t from,
                                                      std::size_t keep_reads_from) {
  Rewrites rewrites;
  // Names come from the whole list, not just from `from` on, because a result's call can lie
  // before it.
  const ToolNames names = tool_names_by_call_id(messages);
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role != Role::Tool || message.text.size() <= kAggressiveStubMinBytes) continue;
    const std::string_view name = tool_result_name(names, message);
    if (name == kReadFileTool && i >= keep_reads_from) continue;
    std::string stub = kernel::build_compact_stub(name, message.text, !message.is_error);
    // A short output in wide characters can be smaller than its own stub.
    if (stub.size() >= message.text.size()) continue;
    rewrites.emplace_back(i, std::move(stub));
  }
  return rewrites;
}

// Shortens any message over `limit` characters and appends a note with both counts, ending for
// example in "1000 of 5000 chars]".
Rewrites OverflowCompaction::truncate_rewrites(std::span<const Message> messages, std::size_t from,
                                               std::size_t limit) {
  Rewrites rewrites;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const std::string& text = messages[i].text;
    // A text that already carries the marker is left alone, so repeated attempts do not stack
    // notes.
    if (text.find(kTruncatedMarker) != std::string::npos) continue;
    const std::size_t chars = utf8::char_count(text);
    if (chars <= limit) continue;
    // With a limit of 1,000, a text of 1,010 characters is left alone: "1000 of 1010 chars]" alone
    // adds 19 characters, more than the 10 removed.
    std::string cut(utf8::take_chars(text, limit));
    cut += kTruncatedMarker;
    cut += std::to_string(limit);
    cut += " of ";
    cut += std::to_string(chars);
    cut += " chars]";
    // A text just over the limit would come back longer with its note than it was. Fewer
    // characters also means fewer bytes here: the note is ASCII and every cut character is at
    // least a byte.
    if (utf8::char_count(cut) >= chars) continue;
    rewrites.emplace_back(i, std::move(cut));
  }
  return rewrites;
}

// Asks the model for a summary of `span` and frames the reply as an anchor. A missing provider,
// too little room, a stream that does not open, a cancellation and an empty reply all come back as
// nothing, so callers need only one fallback.
std::optional<std::string>
OverflowCompaction::summarize(std::span<const Message> span,
                              std::optional<std::string_view> instructions,
                              const CancellationToken& cancel) const {
  if (!provider_) return std::nullopt;
  const std::size_t room = anchor_reply_room(span);
  if (room == 0) return std::nullopt;

  // The newest anchor's body goes into the prompt as the previous summary. Anchors are therefore
  // left out of the transcript, or the model would read that summary twice.
  const std::optional<std::string> prior = find_prior_anchor(span);
  std::string transcript;
  for (const Message& message : span) {
    if (!is_anchor_message(message)) transcript += render_transcript(std::span(&message, 1));
  }
  const std::vector<Message> request{
      Message::system(kSummarySystemPrompt),
      Message::user(build_summary_prompt(prior, transcript, instructions))};
  kernel::ChatOptions options;
  options.max_output_tokens = kSummaryMaxOutputTokens;

  auto stream = provider_->chat_stream(request, {}, options, cancel);
  if (!stream) return std::nullopt;

  // Only the end of the stream or the cap ends the reply: an error event inside an open stream
  // leaves what arrived so far standing.
  std::string reply;
  for (auto event = stream->next(cancel); event; event = stream->next(cancel)) {
    if (event->is<StreamEvent::Done>()) break;
    const auto* text = event->get_if<StreamEvent::TextDelta>();
    // Events without text are skipped. When the cap cuts a piece, reading stops and the part that
    // fitted is still used as the summary.
    if (text != nullptr && !append_capped(reply, text->text, room)) break;
  }
  // Cancelling also ends the loop above, so this check keeps a half-received reply from passing as
  // a finished summary.
  if (cancel.is_cancelled()) return std::nullopt;
  return anchor_text_from_reply(reply);
}

// Runs summarize on a task and waits for its answer until the deadline. The task borrows `this`
// and `span`, which works because it is joined before this function returns.
OverflowCompaction::TimedSummary
OverflowCompaction::summarize_in_time(std::span<const Message> span,
                                      std::optional<std::string_view> instructions) const {
  // The deadline is fixed before the task starts, so starting it and opening the stream count
  // towards the limit.
  const TimePoint deadline = clock_->now() + kSummaryTimeLimit;
  std::optional<std::string> focus;
  // The task gets its own string instead of a view into the caller's instructions.
  if (instructions) focus.emplace(*instructions);

  auto [done, result] = Channel<std::optional<std::string>>::open();
  // Dropped before `result` on every path: a request still running at the limit is cancelled
  // and joined here, so nothing outlives the plan.
  Task request =
      Task::spawn("vintrel-summary", [this, span, focus = std::move(focus),
                                      done = std::move(done)](const CancellationToken& cancel) {
        std::optional<std::string> anchor = summarize(span, focus, cancel);
        (void)done.send(std::move(anchor));
      });
  auto received = result.receive_until(*clock_, deadline);
  // An answer that arrives in time may itself be empty; that is a failed summary with timed_out
  // false, so summary_route adds no time-out notice.
  if (received) return TimedSummary{false, std::move(*received)};
  // A request that ended without sending counts as nothing, not as a time-out.
  return TimedSummary{received.error() == RecvError::TimedOut, std::nullopt};
}

}  // namespace vintrel::compaction
