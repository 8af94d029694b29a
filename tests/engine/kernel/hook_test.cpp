/*
 * Checks the lifecycle hooks an agent calls around a turn: the defaults of the base class, how
 * HookChain combines several hooks, and how a rate-limit hint becomes a decision. ScriptedHook is
 * the main tool; every call adds an entry to a log shared by the hooks of one test, so the log
 * shows who was called and in what order. For operations with an answer, answering() puts a text
 * into a hook, the chain runs, and ask() reads the text back, so one table can compare operations
 * with different result types. Hooks that change their arguments show that each one works on what
 * the previous one left.
 */
#include "engine/kernel/hook.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::kernel {
namespace {

using Log = std::vector<std::string>;

// A hook that writes "<name>.<operation>" to a shared log for every call and gives the answers it
// was configured with.
class ScriptedHook final : public LifecycleHooks {
 public:
  // An unset field means the hook has no answer, so the chain goes on to the next hook. A default
  // Answers therefore makes a hook that only logs and changes its arguments.
  struct Answers {
    std::optional<std::string> rejection;
    std::optional<std::string> checkpoint;
    std::optional<std::string> continuation;
    std::optional<TypedContinuation> typed;  // unset: the default, built from `continuation`
    std::optional<RateLimitDecision> rate_limit;
  };

  // The log is held by reference and must outlive the hook, so tests declare it before the chain.
  ScriptedHook(std::string name, Log& log, Answers answers = {})
      : name_(std::move(name)), log_(log), answers_(std::move(answers)) {}

  void session_start(Conversation&, bool) override { note("session_start"); }
  std::optional<std::string> user_prompt_submit(std::string&) override {
    note("user_prompt_submit");
    return answers_.rejection;
  }
  void turn_start(Conversation&) override { note("turn_start"); }
  std::optional<std::string> checkpoint_taken() override {
    note("checkpoint_taken");
    return answers_.checkpoint;
  }
  void pre_request(std::vector<Message>& outgoing, const RoundContext&) override {
    note("pre_request");
    outgoing.push_back(Message::synthetic_user("reminder from " + name_));
  }
  void pre_request_options(std::span<const Message>, ChatOptions& options,
                           const RoundContext&) override {
    note("pre_request_options");
    // Treats an unset limit as 0 and adds one, so the final number tells how many hooks have run.
    options.max_output_tokens = options.max_output_tokens.value_or(0) + 1;
  }
  void on_request(std::span<const Message>, std::span<const ToolDef>, const ChatOptions&,
                  const RoundContext&) override {
    note("on_request");
  }
  void on_text_delta(std::string& delta) override {
    note("on_text_delta");
    // Appending the hook's name leaves a trace of the order in the text itself.
    delta += name_;
  }
  void on_reasoning_delta(std::string& delta) override {
    note("on_reasoning_delta");
    delta += name_;
  }
  void on_model_response(Message&) override { note("on_model_response"); }
  std::optional<std::string> offer_continuation(const Conversation&) override {
    note("offer_continuation");
    return answers_.continuation;
  }
  std::optional<TypedContinuation>
  offer_typed_continuation(const Conversation& conversation) override {
    note("offer_typed_continuation");
    // Without a scripted typed offer the base class takes over. It calls offer_continuation() on
    // this same object, so one question leaves two log entries, the typed one and then the plain
    // one.
    if (answers_.typed) return answers_.typed;
    return LifecycleHooks::offer_typed_continuation(conversation);
  }
  void turn_complete(const Conversation&, StopReason, const RoundContext&) override {
    note("turn_complete");
  }
  void on_error(std::string_view) override { note("on_error"); }
  std::optional<RateLimitDecision> on_rate_limit(const RateLimitPause&) override {
    note("on_rate_limit");
    return answers_.rate_limit;
  }
  void session_end(const Conversation&) override { note("session_end"); }

 private:
  // Tests compare these entries literally, so the operation must be spelled exactly as the method
  // is.
  void note(std::string_view operation) { log_.push_back(name_ + "." + std::string(operation)); }

  std::string name_;
  Log& log_;
  Answers answers_;
};

// A hook that defines nothing but a plain continuation offer.
class PlainContinuation final : public LifecycleHooks {
 public:
  // Leaves offer_typed_continuation() to the base class, which is how the tests reach the
  // conversion from a plain offer.
  std::optional<std::string> offer_continuation(const Conversation&) override {
    return "keep going";
  }
};

// A hook class may override just what it needs, which works only if the remaining operations
// neither answer nor change anything. The arguments are therefore compared with their starting
// values after all the calls.
TEST(LifecycleHooksTest, EveryOperationHasAHarmlessDefault) {
  LifecycleHooks hooks;
  Conversation conversation;
  RoundContext round;
  std::vector<Message> outgoing{Message::user("hi")};
  ChatOptions options;
  std::string delta = "unchanged";

  std::string prompt = "hi";

  hooks.session_start(conversation, false);
  EXPECT_EQ(hooks.user_prompt_submit(prompt), std::nullopt);
  hooks.turn_start(conversation);
  EXPECT_EQ(hooks.checkpoint_taken(), std::nullopt);
  hooks.pre_request(outgoing, round);
  hooks.pre_request_options(outgoing, options, round);
  hooks.on_request(outgoing, {}, options, round);
  hooks.on_text_delta(delta);
  hooks.on_reasoning_delta(delta);
  Message reply = Message::assistant("done", {});
  hooks.on_model_response(reply);
  EXPECT_EQ(reply.text, "done");
  EXPECT_EQ(hooks.offer_continuation(conversation), std::nullopt);
  EXPECT_EQ(hooks.offer_typed_continuation(conversation), std::nullopt);
  hooks.turn_complete(conversation, StopReason::Stopped, round);
  hooks.on_error("boom");
  EXPECT_EQ(hooks.on_rate_limit(RateLimitPause{}), std::nullopt);
  hooks.session_end(conversation);

  EXPECT_EQ(outgoing, (std::vector<Message>{Message::user("hi")}));
  EXPECT_EQ(options, ChatOptions{});
  EXPECT_EQ(delta, "unchanged");
  EXPECT_EQ(prompt, "hi");
}

// The missing mode stays nullopt and is not replaced by a default RoundMode, so a plain offer can
// be told apart from one that sets a mode.
TEST(LifecycleHooksTest, APlainOfferBecomesATypedContinuationWithoutRoundMode) {
  PlainContinuation hook;
  EXPECT_EQ(hook.offer_typed_continuation(Conversation{}),
            (TypedContinuation{"keep going", std::nullopt}));
}

// With nobody to ask, the answering operations return nothing and the text passes through
// unchanged, so a caller needs no special case for having no hooks.
TEST(HookChainTest, AnEmptyChainBehavesLikeTheDefaults) {
  HookChain chain;
  Conversation conversation;
  std::string prompt = "hi";
  EXPECT_EQ(chain.user_prompt_submit(prompt), std::nullopt);
  EXPECT_EQ(chain.checkpoint_taken(), std::nullopt);
  EXPECT_EQ(chain.offer_continuation(conversation), std::nullopt);
  EXPECT_EQ(chain.offer_typed_continuation(conversation), std::nullopt);
  EXPECT_EQ(chain.on_rate_limit(RateLimitPause{}), std::nullopt);
  std::string delta = "d";
  chain.on_text_delta(delta);
  EXPECT_EQ(delta, "d");
}

TEST(HookChainTest, OperationsWithoutAResultReachEveryHookInOrder) {
  Log log;
  HookChain chain({std::make_shared<ScriptedHook>("a", log),
                   std::make_shared<ScriptedHook>("b", log),
                   std::make_shared<ScriptedHook>("c", log)});
  Conversation conversation;
  RoundContext round;
  std::vector<Message> outgoing;
  ChatOptions options;
  std::string delta;

  struct Case {
    std::string_view operation;
    std::function<void()> call;
  };
  // The calls capture the variables above by reference, and those keep their changes from case to
  // case: outgoing grows and delta gets longer. That does no harm because only the log is
  // compared.
  const std::vector<Case> cases = {
      {"session_start",
       [&] {
         chain.session_start(conversation, true);
       }},
      {"turn_start",
       [&] {
         chain.turn_start(conversation);
       }},
      {"pre_request",
       [&] {
         chain.pre_request(outgoing, round);
       }},
      {"pre_request_options",
       [&] {
         chain.pre_request_options(outgoing, options, round);
       }},
      {"on_request",
       [&] {
         chain.on_request(outgoing, {}, options, round);
       }},
      {"on_text_delta",
       [&] {
         chain.on_text_delta(delta);
       }},
      {"on_reasoning_delta",
       [&] {
         chain.on_reasoning_delta(delta);
       }},
      {"on_model_response",
       [&] {
         Message reply = Message::assistant("x", {});
         chain.on_model_response(reply);
       }},
      {"turn_complete",
       [&] {
         chain.turn_complete(conversation, StopReason::Cancelled, round);
       }},
      {"on_error",
       [&] {
         chain.on_error("boom");
       }},
      {"session_end",
       [&] {
         chain.session_end(conversation);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // All cases use one chain and one log, so entries of the previous operation have to go first.
    log.clear();
    c.call();
    const std::string op(c.operation);
    EXPECT_EQ(log, (Log{"a." + op, "b." + op, "c." + op}));
  }
}

TEST(HookChainTest, MutationsOfOneHookAreSeenByTheNext) {
  Log log;
  HookChain chain(
      {std::make_shared<ScriptedHook>("a", log), std::make_shared<ScriptedHook>("b", log)});
  std::vector<Message> outgoing{Message::user("task")};
  chain.pre_request(outgoing, RoundContext{});
  EXPECT_EQ(outgoing,
            (std::vector<Message>{Message::user("task"), Message::synthetic_user("reminder from a"),
                                  Message::synthetic_user("reminder from b")}));
  ChatOptions options;
  chain.pre_request_options(outgoing, options, RoundContext{});
  // The limit starts unset: the first hook makes it 1 and the second 2. A chain that gave each
  // hook its own copy would not get past 1.
  EXPECT_EQ(options.max_output_tokens, 2u);
  std::string delta = "x";
  chain.on_text_delta(delta);
  EXPECT_EQ(delta, "xab");
}

// The operations with a result, each hook answering with a text or nothing.
enum class Answering { UserPromptSubmit, CheckpointTaken, OnRateLimit, Continuation, Typed };

// These strings must match what ScriptedHook logs, because the table test uses them both to filter
// the log and to build the expected entries.
std::string_view operation_name(Answering op) {
  switch (op) {
  case Answering::UserPromptSubmit: return "user_prompt_submit";
  case Answering::CheckpointTaken: return "checkpoint_taken";
  case Answering::OnRateLimit: return "on_rate_limit";
  case Answering::Continuation: return "offer_continuation";
  case Answering::Typed: return "offer_typed_continuation";
  }
  return "";
}

// Puts the text into the one field that belongs to the operation. Without a text, all fields stay
// unset and the hook passes the question on.
ScriptedHook::Answers answering(Answering op, const std::optional<std::string>& text) {
  ScriptedHook::Answers answers;
  if (!text) return answers;
  switch (op) {
  case Answering::UserPromptSubmit: answers.rejection = text; break;
  case Answering::CheckpointTaken: answers.checkpoint = text; break;
  case Answering::OnRateLimit:
    // A decision has no plain text of its own, so the text travels in the display string of a
    // Stop, where ask() picks it up again.
    answers.rate_limit = RateLimitDecision::Stop{std::nullopt, *text, ""};
    break;
  case Answering::Continuation: answers.continuation = text; break;
  // The quiet mode is a marker: ask() checks that it is still there, so a chain that passed on
  // just the prompt would be noticed.
  case Answering::Typed: answers.typed = TypedContinuation{*text, RoundMode{.quiet = true}}; break;
  }
  return answers;
}

// Reduces each operation's answer to an optional text, the reverse of answering(), and gives
// nullopt when no hook answered.
std::optional<std::string> ask(HookChain& chain, Answering op) {
  Conversation conversation;
  switch (op) {
  case Answering::UserPromptSubmit: {
    std::string prompt = "prompt";
    return chain.user_prompt_submit(prompt);
  }
  case Answering::CheckpointTaken: return chain.checkpoint_taken();
  case Answering::OnRateLimit: {
    auto decision = chain.on_rate_limit(RateLimitPause{.attempt = 1});
    if (!decision) return std::nullopt;
    // Reads the Stop without checking for it, which relies on answering() producing no other kind
    // of decision.
    return decision->get_if<RateLimitDecision::Stop>()->reset_at_display;
  }
  case Answering::Continuation: return chain.offer_continuation(conversation);
  case Answering::Typed: {
    auto typed = chain.offer_typed_continuation(conversation);
    if (!typed) return std::nullopt;
    EXPECT_EQ(typed->mode, RoundMode{.quiet = true}) << "the offer must arrive whole";
    return typed->prompt;
  }
  }
  return std::nullopt;
}

TEST(HookChainTest, AnsweringOperationsFollowTheirCombinationRules) {
  using Texts = std::array<std::optional<std::string>, 3>;
  struct Case {
    std::string_view name;
    Answering op;
    Texts answers;  // of hooks a, b and c
    std::optional<std::string> expected;
    std::string asked;  // the hooks that were called, in order
  };
  const std::optional<std::string> none;
  // Two rules are at work. Prompt, checkpoint and rate limit stop at the first answer: with {none,
  // "b", "c"} only a and b are called. The two continuation operations also return "b" for that
  // input, but still call c, so every hook hears the question even when its answer no longer
  // counts.
  const std::vector<Case> cases = {
      {"prompt: the second rejects, the third is not asked",
       Answering::UserPromptSubmit,
       {none, "b", "c"},
       "b",
       "ab"},
      {"prompt: the first rejects", Answering::UserPromptSubmit, {"a", none, "c"}, "a", "a"},
      {"prompt: nobody rejects", Answering::UserPromptSubmit, {none, none, none}, none, "abc"},
      {"checkpoint: the first text wins", Answering::CheckpointTaken, {none, "b", "c"}, "b", "ab"},
      {"checkpoint: no text", Answering::CheckpointTaken, {none, none, none}, none, "abc"},
      {"rate limit: the second decides", Answering::OnRateLimit, {none, "b", "c"}, "b", "ab"},
      {"rate limit: only the last decides", Answering::OnRateLimit, {none, none, "c"}, "c", "abc"},
      {"rate limit: no decision", Answering::OnRateLimit, {none, none, none}, none, "abc"},
      {"continuation: the first offer wins, all are asked",
       Answering::Continuation,
       {none, "b", "c"},
       "b",
       "abc"},
      {"continuation: the first hook's offer wins",
       Answering::Continuation,
       {"a", "b", none},
       "a",
       "abc"},
      {"continuation: no offer", Answering::Continuation, {none, none, none}, none, "abc"},
      {"typed continuation: the first offer wins, all are asked",
       Answering::Typed,
       {none, "b", "c"},
       "b",
       "abc"},
      {"typed continuation: no offer", Answering::Typed, {none, none, none}, none, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    std::vector<std::shared_ptr<LifecycleHooks>> hooks;
    for (std::size_t i = 0; i < 3; ++i) {
      // The names a, b and c follow from the index and match the letters used as answers in the
      // table, so an expected "b" also says which hook gave it.
      hooks.push_back(std::make_shared<ScriptedHook>(std::string(1, static_cast<char>('a' + i)),
                                                     log, answering(c.op, c.answers[i])));
    }
    HookChain chain(std::move(hooks));
    EXPECT_EQ(ask(chain, c.op), c.expected);
    // A hook without a typed offer also runs its plain offer; only the asked operation counts.
    const std::string suffix = "." + std::string(operation_name(c.op));
    // For a typed question, hook a in {none, "b", "c"} logs its typed call and then its plain one.
    // Dropping the plain entry leaves one entry per hook that was asked, which is what the column
    // of letters describes.
    std::erase_if(log, [&](const std::string& entry) { return !entry.ends_with(suffix); });
    Log expected_log;
    // Turns the letters into log entries: "ab" for a prompt becomes a.user_prompt_submit followed
    // by b.user_prompt_submit.
    for (char hook : c.asked) {
      expected_log.push_back(std::string(1, hook) + "." + std::string(operation_name(c.op)));
    }
    EXPECT_EQ(log, expected_log);
  }
}

// The middle hook answers through the converted plain offer and wins over the real typed offer of
// c, since position decides and not the kind of offer. It writes no log entries itself. c is still
// called, but its scripted typed offer means that its plain one is not tried.
TEST(HookChainTest, ATypedOfferFromAPlainHookKeepsItsPlaceInTheChain) {
  Log log;
  HookChain chain({std::make_shared<ScriptedHook>("a", log), std::make_shared<PlainContinuation>(),
                   std::make_shared<ScriptedHook>("c", log, answering(Answering::Typed, "c"))});
  EXPECT_EQ(chain.offer_typed_continuation(Conversation{}),
            (TypedContinuation{"keep going", std::nullopt}));
  EXPECT_EQ(log, (Log{"a.offer_typed_continuation", "a.offer_continuation",
                      "c.offer_typed_continuation"}));
}

// Adds its context to the prompt, as a command hook's context reaches the model.
class AddingContext final : public LifecycleHooks {
 public:
  explicit AddingContext(std::string context) : context_(std::move(context)) {}
  // Records the prompt before changing it, so seen_ shows what the earlier hooks left. Returning
  // nullopt means the prompt is not rejected, which lets the chain go on with the changed text.
  std::optional<std::string> user_prompt_submit(std::string& prompt) override {
    seen_ = prompt;
    prompt += "\n\n" + context_;
    return std::nullopt;
  }
  std::string seen_;

 private:
  std::string context_;
};

TEST(HookChainTest, EachHookSeesThePromptAsTheHooksBeforeItLeftIt) {
  // The test keeps its own shared pointers so it can read seen_ after the chain has used the
  // hooks.
  auto first = std::make_shared<AddingContext>("A");
  auto second = std::make_shared<AddingContext>("B");
  HookChain chain({first, second});
  std::string prompt = "fix it";
  EXPECT_EQ(chain.user_prompt_submit(prompt), std::nullopt);
  EXPECT_EQ(first->seen_, "fix it");
  EXPECT_EQ(second->seen_, "fix it\n\nA");
  EXPECT_EQ(prompt, "fix it\n\nA\n\nB");
}

// A chain is itself a hook, so it can stand inside another one. The rejection by c ends the inner
// chain and, as the inner chain's answer, the outer one as well, so d is not asked. An operation
// without a result reaches all four hooks in reading order.
TEST(HookChainTest, ChainsNestAndKeepTheirOrder) {
  Log log;
  auto inner = std::make_shared<HookChain>(std::vector<std::shared_ptr<LifecycleHooks>>{
      std::make_shared<ScriptedHook>("b", log),
      std::make_shared<ScriptedHook>("c", log, answering(Answering::UserPromptSubmit, "no"))});
  HookChain outer(
      {std::make_shared<ScriptedHook>("a", log), inner, std::make_shared<ScriptedHook>("d", log)});
  std::string prompt = "prompt";
  EXPECT_EQ(outer.user_prompt_submit(prompt), "no");
  EXPECT_EQ(log, (Log{"a.user_prompt_submit", "b.user_prompt_submit", "c.user_prompt_submit"}));
  log.clear();
  outer.on_error("boom");
  EXPECT_EQ(log, (Log{"a.on_error", "b.on_error", "c.on_error", "d.on_error"}));
}

// Jitter is taken from the part of now below a second and not from a random source, so each
// expected wait is exact. The back-off values fit a base of 3 s that doubles per attempt, times a
// factor from 0.75 to just under 1.25, rounded to whole seconds.
TEST(RateLimitDecisionTest, FromHintStopsWaitsExactlyOrBacksOffWithJitter) {
  using Wait = RateLimitDecision::Wait;
  using Stop = RateLimitDecision::Stop;
  // These times pick the jitter: no fraction gives the lowest factor, half a second the middle one
  // of 1, and the last nanosecond before the next second nearly the highest.
  const WallTime whole(std::chrono::seconds(1'700'000'000));
  const WallTime half = whole + std::chrono::milliseconds(500);
  const WallTime almost = whole + std::chrono::nanoseconds(999'999'999);
  // A time before the epoch has a negative count, and the expected result is then the middle
  // factor, here 3 * 2 = 6 s for the second attempt.
  const WallTime before_1970(std::chrono::seconds(-5));
  struct Case {
    std::string_view name;
    RateLimitPause pause;
    WallTime now;
    RateLimitDecision expected;
  };
  // Terminal is decided first: its retry-after of 30 would otherwise be waited. A hint of up to
  // 120 s is then used as it is, without jitter, while 121 s becomes a Stop carrying the reset.
  // Doubling ends at the fifth attempt, 3 * 16 = 48 s, and the ninth still waits 48 s.
  const Case cases[] = {
      {"terminal, with the reset",
       {.retry_after = 30, .attempt = 1, .terminal = true},
       half,
       Stop{30, "", ""}},
      {"terminal, without one", {.attempt = 1, .terminal = true}, half, Stop{std::nullopt, "", ""}},
      {"first back-off, no jitter left", {.attempt = 1}, whole, Wait{2}},  // 2.25 s
      {"first back-off, middle jitter", {.attempt = 1}, half, Wait{3}},
      {"first back-off, most jitter", {.attempt = 1}, almost, Wait{4}},  // 3.75 s
      {"attempt 0 counts as the first", {.attempt = 0}, half, Wait{3}},
      {"second back-off", {.attempt = 2}, half, Wait{6}},
      {"fifth back-off", {.attempt = 5}, half, Wait{48}},
      {"the back-off stops doubling", {.attempt = 9}, half, Wait{48}},
      {"before 1970 the jitter is the middle", {.attempt = 2}, before_1970, Wait{6}},
      {"a retry-after is waited exactly", {.retry_after = 7, .attempt = 3}, half, Wait{7}},
      {"up to two minutes", {.retry_after = 120, .attempt = 1}, half, Wait{120}},
      {"longer stops with the reset", {.retry_after = 121, .attempt = 1}, half, Stop{121, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RateLimitDecision::from_hint(c.pause, c.now), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
