/*
 * Asks a model whether a goal is met and turns its streamed reply into an EvalMsg. One routine
 * does the asking and reading, either on the caller's thread or on a spawned one. A spawned
 * evaluation is paired with a watch thread that enforces the overall limit; both share a delivery
 * object that lets only the first result through. Results leave the routine without generation or
 * evaluation id, and the delivery stamps them on. Reply parsing and the check for hopeless
 * provider errors are plain text functions that share no state with the threads.
 */
#include "app/kernel_host/goal/evaluator.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using vintrel::CancellationToken;
using vintrel::RecvError;
using vintrel::kernel::Message;
using vintrel::kernel::StreamEvent;

EvalMsg failure(std::string_view message) {
  return EvalMsg{.verdict = EvaluatorFailure{std::string(message)}};
}

// The objective is escaped as a JSON string, but the evidence is spliced in as it stands, so it
// must already be valid JSON. Objective fix "a" with evidence {} gives {"goal":"fix
// \"a\"","evidence":{}}.
std::string user_text(std::string_view objective, std::string_view evidence_json) {
  // Writing a string cannot fail: invalid bytes are written as U+FFFD.
  std::string text = "{\"goal\":";
  text.append(vintrel::json::dump(vintrel::json::Json(std::string(objective))))
      .append(",\"evidence\":")
      .append(evidence_json)
      .append("}");
  return text;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Returns a view into the reply, so the reply must outlive it. If every line is blank, the view is
// empty.
std::string_view last_non_blank_line(std::string_view reply) {
  std::string_view last;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last newline is visited too. For "a\n"
  // the starts are 0 and 2, and the next start, 3, ends the loop; the empty second piece does not
  // replace "a".
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!vintrel::utf8::trim(line).empty()) last = line;
    start = end + 1;
  }
  return last;
}

// Matching ignores ASCII case but needs the whole word: "Tests_Failing" is recognised, while
// "tests" or an empty code becomes Other.
GoalReasonCode reason_code_of(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, GoalReasonCode>, 5> kCodes = {{
      {"met", GoalReasonCode::Met},
      {"tests_failing", GoalReasonCode::TestsFailing},
      {"validation_missing", GoalReasonCode::ValidationMissing},
      {"unfinished_work", GoalReasonCode::UnfinishedWork},
      {"tool_failed", GoalReasonCode::ToolFailed},
  }};
  const std::string lowered = vintrel::text::ascii_lower(code);
  for (const auto& [text, value] : kCodes) {
    if (lowered == text) return value;
  }
  return GoalReasonCode::Other;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  });
}

EvalMsg run_evaluation(vintrel::kernel::LlmProvider* client, const vintrel::Clock& clock,
                       std::string_view objective, std::string_view evidence_json,
                       const CancellationToken& cancel) {
  if (!client) return failure(kNoEvaluatorModel);
  if (cancel.is_cancelled()) return failure(kEvaluationCancelled);
  const std::string user = user_text(objective, evidence_json);
  const std::array<Message, 2> messages = {Message::system(std::string(kEvaluatorInstruction)),
                                           Message::user(user)};
  auto stream = client->chat_stream(messages, {}, vintrel::kernel::ChatOptions{}, cancel);
  // Checked before the stream's own error, so a request that failed because it was cancelled is
  // reported as a cancellation.
  if (cancel.is_cancelled()) return failure(kEvaluationCancelled);
  if (!stream) return failure(stream.error().message);

  std::string reply;
  vintrel::kernel::TokenUsage largest;
  for (;;) {
    auto next = stream->next_for(clock, kEvaluatorEventLimit, cancel);
    if (!next) {
      if (next.error() == RecvError::Cancelled) return failure(kEvaluationCancelled);
      break;  // the end of the stream, or a stall: judge what arrived
    }
    if (auto* delta = next->get_if<StreamEvent::TextDelta>()) {
      reply += delta->text;
    } else if (auto* usage = next->get_if<StreamEvent::Usage>()) {
      // Each field keeps its largest report instead of a sum, so running totals are not counted
      // twice: reports of 100/5 and then 100/20 prompt/completion tokens give 120.
      largest.prompt = std::max(largest.prompt, usage->usage.prompt);
      largest.completion = std::max(largest.completion, usage->usage.completion);
      largest.cached = std::max(largest.cached, usage->usage.cached);
    } else if (next->is<StreamEvent::Error>() || next->is<StreamEvent::Done>()) {
      break;
    }
  }

  EvalMsg result;
  if (largest.prompt != 0 || largest.completion != 0) {
    result.tokens = std::uint64_t{largest.prompt} + std::uint64_t{largest.completion};
  } else {
    // With no usage reported, tokens are estimated at one per four bytes of instruction, user
    // message and reply: 4000 bytes count as 1000. The flag tells the reader that the number is
    // not the provider's.
    result.tokens = (user.size() + reply.size() + kEvaluatorInstruction.size()) / 4;
    result.tokens_estimated = true;
  }
  if (auto verdict = parse_evaluator_response(reply)) {
    result.verdict = std::move(*verdict);
  } else {
    result.verdict = EvaluatorFailure{std::string(kNoVerdictLine)};
  }
  return result;
}

}  // namespace

// One evaluation in flight: its thread, the watch that ends it at its limit, and the one-time
// delivery both of them race for.
struct GoalEvaluator::Running {
  // Held by shared pointer in both threads' closures. The atomic exchange lets exactly one caller
  // send, so a result that arrives just as the limit passes cannot produce a second message.
  struct Delivery {
    explicit Delivery(vintrel::Sender<EvalMsg> results) : results(std::move(results)) {}
    void deliver(EvalMsg message, std::uint64_t generation, std::uint64_t id) {
      if (delivered.exchange(true)) return;
      message.generation = generation;
      message.evaluation_id = id;
      (void)results.send(std::move(message));
    }
    vintrel::Sender<EvalMsg> results;
    std::atomic<bool> delivered{false};
  };

  // Fired when the work is done: the watch then has nothing left to guard.
  CancellationToken finished;
  // Tells start that this entry can be erased.
  std::atomic<bool> done{false};
  // Members are destroyed in reverse order, so the work task goes before the watch, and both go
  // before the token and flag that the work thread uses.
  vintrel::Task watch;
  vintrel::Task work;
};

GoalEvaluator::GoalEvaluator(std::shared_ptr<vintrel::kernel::LlmProvider> client,
                             std::shared_ptr<const vintrel::Clock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

GoalEvaluator::GoalEvaluator(GoalEvaluator&&) noexcept = default;
GoalEvaluator& GoalEvaluator::operator=(GoalEvaluator&&) noexcept = default;
GoalEvaluator::~GoalEvaluator() = default;

void GoalEvaluator::start(EvaluationRequest request, vintrel::Sender<EvalMsg> results) {
  // Finished entries are removed only here, so the last ones stay in the list until the next start
  // or the evaluator's destruction.
  std::erase_if(running_, [](const std::unique_ptr<Running>& r) { return r->done.load(); });
  auto running = std::make_unique<Running>();
  // The work thread keeps this reference. It stays valid when the vector grows or the evaluator is
  // moved, because only the owning pointer moves, not the Running object.
  Running& slot = *running;
  auto delivery = std::make_shared<Running::Delivery>(std::move(results));
  // Copied out now because the request is moved into the work closure below, while the watch needs
  // these values too.
  const std::uint64_t generation = request.generation;
  const std::uint64_t id = request.evaluation_id;
  // The request is abandoned when the controller cancels it or when the limit passes.
  const CancellationToken abandon = request.cancel.child();
  const vintrel::TimePoint limit = clock_->now() + kEvaluationLimit;
  slot.watch = vintrel::Task::spawn(
      "kelvane-goal-lim", slot.finished,
      [clock = clock_, limit, abandon, delivery, generation, id](const CancellationToken& stop) {
        // A wait cut short by the finished token means the work ended in time, so there is nothing
        // to report.
        if (!clock->sleep_until(limit, stop)) return;
        // The timeout is delivered before the cancel. In the other order the work thread could
        // wake first and report "evaluation cancelled" instead. It also means the result goes out
        // at the limit even if the work is slow to react.
        delivery->deliver(failure(kEvaluationTimedOut), generation, id);
        abandon.cancel();
      });
  slot.work = vintrel::Task::spawn(
      "kelvane-goal-eval", abandon,
      [client = client_, clock = clock_, &slot, request = std::move(request), abandon, delivery,
       generation, id](const CancellationToken& cancel) {
        EvalMsg result =
            run_evaluation(client.get(), *clock, request.objective, request.evidence_json, cancel);
        // Cancelled without being abandoned, the evaluator itself is going: nothing is sent.
        if (!cancel.is_cancelled() || abandon.is_cancelled()) {
          delivery->deliver(std::move(result), generation, id);
        }
        // Releases the watch from its sleep, which would otherwise last until the limit.
        slot.finished.cancel();
        // Must be the last use of slot: once this reads true, start may erase the entry.
        slot.done.store(true);
      });
  running_.push_back(std::move(running));
}

EvalMsg GoalEvaluator::evaluate(std::string_view objective, std::string_view evidence_json,
                                const CancellationToken& cancel) const {
  return run_evaluation(client_.get(), *clock_, objective, evidence_json, cancel);
}

// For "Verdict: no Code: tests_failing Reason: 2 fail", the word is found at 9, "code:" at 12 and
// "reason:" at 32. The code is the trimmed 15 characters from 17, and the reason is the rest from
// 39, trimmed to "2 fail". Code and reason may be missing, leaving Other and an empty reason; the
// yes or no may not.
std::optional<EvaluatorVerdict> parse_evaluator_response(std::string_view reply) {
  const std::string_view line = vintrel::utf8::trim(last_non_blank_line(reply));
  if (line.empty()) return std::nullopt;
  // Matched on a lower-cased copy of the same length, so positions carry over to the line.
  const std::string lowered = vintrel::text::ascii_lower(line);
  constexpr std::string_view kVerdict = "verdict:";
  if (!std::string_view(lowered).starts_with(kVerdict)) return std::nullopt;
  std::size_t at = kVerdict.size();
  while (at < lowered.size() && is_ascii_space(lowered[at])) ++at;
  EvaluatorVerdict verdict;
  const std::string_view rest = std::string_view(lowered).substr(at);
  std::size_t word = 0;
  if (rest.starts_with("yes")) {
    verdict.met = true;
    word = 3;
  } else if (rest.starts_with("no")) {
    word = 2;
  } else {
    return std::nullopt;
  }
  // The word must end here, so "not met" is not read as "no", and "yes." with its full stop gives
  // no verdict either.
  if (word < rest.size() && !is_ascii_space(rest[word])) return std::nullopt;
  const std::size_t after = at + word;

  const std::size_t reason = lowered.find("reason:", after);
  const std::size_t code_end = reason == std::string::npos ? lowered.size() : reason;
  if (reason != std::string::npos) {
    verdict.raw_reason = std::string(trim_ascii(line.substr(reason + 7)));
  }
  const std::size_t code = lowered.find("code:", after);
  // Only a code ahead of the reason counts: in "Verdict: no Reason: exit code: 1" the "code:"
  // belongs to the reason, and the reason code stays Other.
  if (code != std::string::npos && code < code_end) {
    verdict.reason_code = reason_code_of(trim_ascii(line.substr(code + 5, code_end - code - 5)));
  }
  return verdict;
}

// Checks run from status to message text to error code, and one match is enough. A status outside
// the three, such as 429, does not decide by itself: it counts only if the message or code names a
// listed cause.
bool is_unrecoverable_provider_error(std::string_view message,
                                     std::optional<std::uint16_t> http_status,
                                     std::optional<std::string_view> code) {
  if (http_status && (*http_status == 401 || *http_status == 403 || *http_status == 404)) {
    return true;
  }
  const std::string lowered = vintrel::text::ascii_lower(message);
  if (contains_any(lowered, {"insufficient_quota", "quota exhausted", "quota exceeded",
                             "allocated quota", "balance too low"})) {
    return true;
  }
  // Needs one word from each pair, so a message that merely mentions a quota does not match:
  // "额度已用完" does, "额度充足" does not.
  if (contains_any(message, {"额度", "配额"}) && contains_any(message, {"耗尽", "用完"})) {
    return true;
  }
  // Covers callers whose status appears only in the text. Only the start of the message is tested,
  // so an "http 404" quoted later in it does not match.
  const std::string_view head(lowered);
  if (head.starts_with("http 401") || head.starts_with("http 403") ||
      head.starts_with("http 404")) {
    return true;
  }
  if (code) {
    const std::string lowered_code = vintrel::text::ascii_lower(*code);
    if (contains_any(lowered_code, {"insufficient_quota", "unrecoverable", "model_not_allowed",
                                    "model_not_found", "invalid_api_key", "permission_denied"})) {
      return true;
    }
  }
  return false;
}

}  // namespace kelvane::goal
