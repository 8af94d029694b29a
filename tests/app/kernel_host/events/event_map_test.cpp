/*
 * Checks the translation of engine events into what the front end and the host act on. map_event
 * returns a MappedEvents holding an ordered list of front-end emits, plus separate signals for
 * requests that need an answer from the host. approval_needed_event and user_input_needed_event
 * later turn such a signal into the emit that shows it. The tests compare names and payloads as
 * text, and also check that keys and private key blocks are masked in the display copies.
 */
#include "app/kernel_host/events/event_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/session_display/guard_notice.h"
#include "tests/app/kernel_host/events/secret_fixtures.h"

namespace kelvane::event_map {
namespace {

using vintrel::kernel::AgentEvent;
using vintrel::kernel::CompactionTrigger;
using vintrel::kernel::Message;
using vintrel::kernel::MessageMeta;
using vintrel::kernel::SessionSnapshot;
using vintrel::kernel::StopReason;
using vintrel::kernel::ToolBatchCall;
using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;
namespace fixtures = secret_redact::testing;

// An engine error as a provider reports it.
AgentEvent::Error provider_error(std::string message, std::optional<std::string> code,
                                 std::optional<std::uint16_t> status) {
  AgentEvent::Error error;
  // The code and status stay optional all the way through: an absent one appears in the
  // agent-error payload as null, not as a missing key.
  error.message = std::move(message);
  error.code = std::move(code);
  error.http_status = status;
  return error;
}

// Each emitted event as "name payload".
std::vector<std::string> lines(const MappedEvents& mapped) {
  // The order of the emits is kept, so a comparison also fails when a phase change comes before
  // the event it should follow.
  std::vector<std::string> out;
  for (const UiEmit& emit : mapped.emits) {
    // Payloads are compared as dumped text, and the expected rows list their members
    // alphabetically; a payload whose members come out in another order fails.
    out.push_back(emit.name + " " + vintrel::json::dump(emit.payload));
  }
  return out;
}

// The numbers all differ, so two members swapped in the mapping show up in the usage row.
MessageMeta sample_meta() {
  MessageMeta meta;
  // These are prompt, completion and cached tokens. The usage row expects total_tokens 120, that
  // is 100 + 20; the 5 cached tokens are reported but not added.
  meta.tokens = {100, 20, 5};
  meta.elapsed_ms = 900;
  meta.reasoning_elapsed_ms = 40;
  meta.ctx_window = 1000;
  meta.used_tokens = 500;
  // One half is exact in binary, so it prints as 0.5 even if the float is widened to double. A
  // value such as 0.9f could print extra digits.
  meta.utilization = 0.5f;
  meta.round = 2;
  meta.request_id = 7;
  meta.provider_model = "m-1";
  meta.finish_reason = "stop";
  meta.first_token_ms = 30;
  meta.generation_ms = 800;
  return meta;
}

// Every engine variant appears here; a new one fails to compile in event_map.cpp first, then
// this count reminds the table.
static_assert(std::variant_size_v<AgentEvent::Form> == 27,
              "a new engine event: map it in event_map.cpp and add its row here");

TEST(EventMapTest, EachEngineEventMapsToItsFrontEndEvents) {
  Message assistant = Message::assistant("done", {});
  assistant.meta = sample_meta();
  SessionSnapshot compacted_messages;
  // The message carrying the meta is followed by a user message without any. The compacted row
  // still expects window 1000, 500 used tokens and utilization 0.5, so the lookup must not stop at
  // the last message.
  compacted_messages.messages = {Message::user("hi"), assistant, Message::user("later")};

  struct Case {
    std::string_view name;
    AgentEvent event;
    // An empty list states that the event produces no front-end emit, as with a retry that is
    // scheduled or a stream that has recovered.
    std::vector<std::string> expected;
  };
  // Reasoning text is never forwarded: its row expects only this phase change, the same as at the
  // start of a round.
  const std::string thinking = R"(agent-phase-change {"phase":"thinking"})";
  // A turn that completes, fails or is cancelled sends its own event first and then this one.
  const std::string idle = R"(agent-phase-change {"phase":"idle"})";
  // Missing values are not treated alike: a streaming call without an id gets a null call_id, but
  // a missing name or hint becomes an empty string. A failed result whose output contains the dev
  // server refusal is shown as a success of kind "redirected", with the notice replacing the whole
  // output, including the "blocked: " before it. A rate limit takes its category from the tag in
  // the server message and has null when there is no message.
  const Case cases[] = {
      {"round started", AgentEvent::RoundStarted{}, {thinking}},
      {"stream opened", AgentEvent::StreamOpened{}, {"agent-stream-opened {}"}},
      {"text", AgentEvent::TextDelta{"Hel"}, {R"(agent-text-delta {"text":"Hel"})"}},
      {"reasoning", AgentEvent::ReasoningDelta{"secret thoughts"}, {thinking}},
      {"streaming",
       AgentEvent::ToolCallStreaming{"c1", "bash", R"({"comm)", 2},
       {R"(agent-tool-call-streaming {"call_id":"c1","hint":"{\"comm","index":2,"name":"bash"})"}},
      {"streaming without id or name",
       AgentEvent::ToolCallStreaming{"", std::nullopt, std::nullopt, 0},
       {R"(agent-tool-call-streaming {"call_id":null,"hint":"","index":0,"name":""})"}},
      {"batch started",
       AgentEvent::ToolBatchStarted{"b1", {ToolBatchCall{"c1", "read_file", R"({"p":1})", true}}},
       {R"(agent-tool-batch-started {"batch_id":"b1","calls":[{"arguments":"{\"p\":1}","id":"c1","name":"read_file","parallel_safe":true}]})"}},
      {"batch completed",
       AgentEvent::ToolBatchCompleted{"b1", 2, 3, 40},
       {R"(agent-tool-batch-completed {"batch_id":"b1","elapsed_ms":40,"ok":2,"total":3})"}},
      {"call started",
       AgentEvent::ToolCallStarted{ToolCall{"c1", "bash", R"({"command":"ls"})"}},
       {R"(agent-tool-call-started {"arguments":"{\"command\":\"ls\"}","call_id":"c1","name":"bash"})",
        R"(agent-phase-change {"phase":{"tool_name":"bash","type":"calling_tool"}})"}},
      {"output chunk",
       AgentEvent::ToolOutputChunk{"c1", "line\n"},
       {R"(agent-tool-output-chunk {"call_id":"c1","chunk":"line\n"})"}},
      {"result",
       AgentEvent::ToolCallResult{ToolResult{.call_id = "c1", .output = "ok"}},
       {R"(agent-tool-call-result {"call_id":"c1","kind":null,"output":"ok","success":true})"}},
      {"failed result",
       AgentEvent::ToolCallResult{ToolResult{.call_id = "c2", .output = "boom", .is_error = true}},
       {R"(agent-tool-call-result {"call_id":"c2","kind":null,"output":"boom","success":false})"}},
      {"redirected result",
       AgentEvent::ToolCallResult{
           ToolResult{.call_id = "c3",
                      .output = "blocked: " + std::string(guard_notice::kDevServerGuardRefusal),
                      .is_error = true}},
       {R"(agent-tool-call-result {"call_id":"c3","kind":"redirected","output":")" +
        std::string(guard_notice::kDevServerNotice) + R"(","success":true})"}},
      {"policy stop", AgentEvent::PolicyStop{"stop", 1}, {}},
      {"request", AgentEvent::Request{"other", nullptr, 9}, {}},
      {"usage",
       AgentEvent::Usage{sample_meta()},
       {R"(agent-token-usage {"cached_tokens":5,"completion_tokens":20,"ctx_window":1000,"elapsed_ms":900,"finish_reason":"stop","first_token_ms":30,"generation_ms":800,"prompt_tokens":100,"provider_model":"m-1","reasoning_elapsed_ms":40,"request_id":7,"round":2,"total_tokens":120,"used_tokens":500,"utilization":0.5})"}},
      {"messages sync", AgentEvent::MessagesSync{compacted_messages}, {"agent-messages-sync {}"}},
      {"turn complete",
       AgentEvent::TurnComplete{StopReason::Stopped},
       {R"(agent-turn-complete {"stop_reason":"natural"})", idle}},
      {"policy denied",
       AgentEvent::TurnComplete{StopReason::PolicyDenied},
       {R"(agent-turn-complete {"stop_reason":"unknown"})", idle}},
      {"error",
       provider_error("HTTP 401: [invalid_request_error] expired", std::nullopt, 401),
       {R"(agent-error {"category":"auth_expired","code":null,"http_status":401,"message":"HTTP 401: [invalid_request_error] expired"})",
        idle}},
      {"cancelled", AgentEvent::TurnCancelled{}, {"agent-turn-cancelled {}", idle}},
      {"warning", AgentEvent::Warning{"careful"}, {R"(agent-warning {"message":"careful"})"}},
      {"recovering",
       AgentEvent::StreamRecovery{1, 3, false},
       {R"(agent-stream-recovery {"attempt":1,"max_attempts":3})"}},
      {"recovered", AgentEvent::StreamRecovery{1, 3, true}, {}},
      {"retry scheduled", AgentEvent::RetryScheduled{"busy", 2, 1, 3}, {}},
      {"output limit", AgentEvent::OutputLimitContinued{1, 3}, {}},
      {"round retrying",
       AgentEvent::RoundRetrying{2, "HTTP 503", 4, 60},
       {R"(agent-round-retrying {"attempt":2,"budget_left_secs":60,"reason":"HTTP 503","wait_secs":4})"}},
      {"rate limited",
       AgentEvent::RateLimited{30, "10:00", "重置", "[Throttling.RateQuota] slow", true},
       {R"(agent-rate-limited {"auto_resuming":true,"category":"rate_limited","reset_at_display":"10:00","reset_label":"重置","secs_until_reset":30,"server_message":"[Throttling.RateQuota] slow"})"}},
      {"rate limited quietly",
       AgentEvent::RateLimited{std::nullopt, "", "", std::nullopt, false},
       {R"(agent-rate-limited {"auto_resuming":false,"category":null,"reset_at_display":"","reset_label":"","secs_until_reset":null,"server_message":null})"}},
      {"steered",
       AgentEvent::Steered{1, {{"also this", {{"image/png", "AAA="}}}}},
       {R"(agent-steered {"count":1,"inputs":[{"images":[{"data":"AAA=","media_type":"image/png"}],"text":"also this"}]})"}},
      {"compaction started",
       AgentEvent::CompactionStarted{CompactionTrigger::Manual{}},
       {R"(agent-compaction-started {"trigger":"manual"})"}},
      {"compacted",
       AgentEvent::Compacted{compacted_messages, CompactionTrigger::Auto{0.9f}, 3, 12, 9000, 2000,
                             true},
       {R"(agent-compacted {"bytes_after":2000,"bytes_before":9000,"committed":true,"ctx_window_after":1000,"epoch":3,"removed":12,"trigger":"auto","used_tokens_after":500,"utilization_after":0.5})"}},
      {"compacted without messages",
       AgentEvent::Compacted{std::nullopt, CompactionTrigger::Overflow{}, 1, 0, 10, 10, false},
       {R"(agent-compacted {"bytes_after":10,"bytes_before":10,"committed":false,"ctx_window_after":null,"epoch":1,"removed":0,"trigger":"overflow","used_tokens_after":null,"utilization_after":null})"}},
      {"compaction failed",
       AgentEvent::CompactionFailed{"no model", CompactionTrigger::Overflow{}},
       {R"(agent-compaction-failed {"message":"no model","trigger":"overflow"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The access mode matters here only for rows that classify a failure; the 401 row expects
    // auth_expired because the session uses an account.
    EXPECT_EQ(lines(map_event(c.event, AccessMode::Account)), c.expected);
  }
}

// Reasons without a text of their own share "unknown", among them RepeatLoop and PolicyDenied, so
// the front end cannot tell those apart. A normal stop is sent as "natural".
TEST(EventMapTest, StopReasonsHaveTheirTexts) {
  struct Case {
    StopReason reason;
    std::string_view text;
  };
  const Case cases[] = {
      {StopReason::Stopped, "natural"},
      {StopReason::MaxRounds, "max_rounds"},
      {StopReason::MaxContinuations, "max_continuations"},
      {StopReason::RepeatLoop, "unknown"},
      {StopReason::ToolLoopDetected, "unknown"},
      {StopReason::ProviderError, "provider_error"},
      {StopReason::InternalError, "internal_error"},
      {StopReason::Timeout, "timeout"},
      {StopReason::Cancelled, "cancelled"},
      {StopReason::PromptRejected, "prompt_rejected"},
      {StopReason::PolicyDenied, "unknown"},
      {StopReason::RateLimited, "rate_limited"},
      {StopReason::StoppedByPolicy, "unknown"},
      {StopReason::RunawayFuse, "unknown"},
      {StopReason::InvariantViolated, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_reason_text(c.reason), c.text);
}

TEST(EventMapTest, NonFiniteUtilizationIsNull) {
  MessageMeta meta = sample_meta();
  // JSON has no notation for NaN, so the mapping has to replace it before the payload is dumped.
  meta.utilization = std::numeric_limits<float>::quiet_NaN();
  // Absent optionals are treated the same way as the NaN: the member is null in the payload.
  meta.first_token_ms.reset();
  meta.provider_model.reset();
  const MappedEvents mapped = map_event(AgentEvent::Usage{meta}, AccessMode::Account);
  ASSERT_EQ(mapped.emits.size(), 1u);
  EXPECT_TRUE(mapped.emits[0].payload["utilization"].is_null());
  EXPECT_TRUE(mapped.emits[0].payload["first_token_ms"].is_null());
  EXPECT_TRUE(mapped.emits[0].payload["provider_model"].is_null());
}

TEST(EventMapTest, ErrorsClassifyWithTheSessionsAccessMode) {
  const AgentEvent error = provider_error("bad key", "invalid_api_key", 401);
  struct Case {
    AccessMode mode;
    std::string_view category;
  };
  // One error goes through all three modes, so a difference in category can come only from the
  // mode argument.
  for (const Case& c :
       {Case{AccessMode::Account, "auth_expired"}, Case{AccessMode::ServiceKey, "key_invalid"},
        Case{AccessMode::OwnProvider, "unknown"}}) {
    const MappedEvents mapped = map_event(error, c.mode);
    // The agent-error emit comes first and the idle phase change second, which is why the checks
    // read index 0.
    ASSERT_EQ(mapped.emits.size(), 2u);
    EXPECT_EQ(mapped.emits[0].payload["category"], c.category);
    // The provider's code is passed on unchanged, even where the category is "unknown".
    EXPECT_EQ(mapped.emits[0].payload["code"], "invalid_api_key");
  }
}

TEST(EventMapTest, HostRequestsBecomeSignals) {
  // Used both alone and inside a batch. Option A has no description, so the emitted event must
  // show null there, while B keeps its "b".
  const vintrel::json::Json question = {
      {"question", "Which?"},
      {"header", "Pick"},
      {"mode", "single"},
      {"options", {{{"label", "A"}}, {{"label", "B"}, {"description", "b"}}}},
      {"custom", false}};
  {
    SCOPED_TRACE("approval");
    const MappedEvents mapped =
        map_event(AgentEvent::Request{"approval",
                                      Json{{"call_id", "c1"},
                                           {"tool", "bash"},
                                           {"args", R"({"command":"rm x"})"},
                                           {"reason", "deletes"},
                                           {"allow_all_bash", true}},
                                      11},
                  AccessMode::Account);
    // The assertion leaves the whole test if the signal is absent, so the dereferences below never
    // touch an empty optional.
    ASSERT_TRUE(mapped.approval);
    EXPECT_EQ(mapped.approval->request_id, 11u);
    EXPECT_EQ(mapped.approval->request.call_id, "c1");
    EXPECT_EQ(mapped.approval->request.args, R"({"command":"rm x"})");
    EXPECT_TRUE(mapped.approval->request.allow_all_bash);
    // A request sets one signal only; a handler that tests them one after another relies on the
    // others being empty.
    EXPECT_FALSE(mapped.malformed_approval || mapped.unknown_request || mapped.user_input);
    // Mapping an approval shows nothing by itself. The card is a separate emit that
    // approval_needed_event builds from the signal.
    EXPECT_TRUE(mapped.emits.empty());
  }
  {
    SCOPED_TRACE("malformed approval");
    const MappedEvents mapped = map_event(
        AgentEvent::Request{"approval", Json{{"call_id", "c1"}}, 12}, AccessMode::Account);
    // When the request body cannot be read as an approval, only its id survives, so the request
    // can still be identified.
    EXPECT_EQ(mapped.malformed_approval, 12u);
    EXPECT_FALSE(mapped.approval);
  }
  {
    SCOPED_TRACE("batch of questions");
    const MappedEvents mapped = map_event(
        AgentEvent::Request{"request_user_input",
                            Json{{"questions", {question, {{"question", 5}}, question}}}, 13},
        AccessMode::Account);
    ASSERT_TRUE(mapped.user_input);
    // Three entries go in, but the middle one has the number 5 as its question and is dropped,
    // which leaves two. One bad entry does not discard the others.
    EXPECT_EQ(mapped.user_input->questions.size(), 2u);
    // The batch flag follows the form of the request, a "questions" array here, whereas a bare
    // question object gives false.
    EXPECT_TRUE(mapped.user_input->batch);
    EXPECT_EQ(mapped.user_input->request_id, 13u);
  }
  {
    SCOPED_TRACE("one question");
    const MappedEvents mapped =
        map_event(AgentEvent::Request{"request_user_input", question, 14}, AccessMode::Account);
    ASSERT_TRUE(mapped.user_input);
    ASSERT_EQ(mapped.user_input->questions.size(), 1u);
    EXPECT_FALSE(mapped.user_input->batch);
    // The request id is written into the payload, which ties the event shown to the request it
    // came from.
    EXPECT_EQ(
        vintrel::json::dump(user_input_needed_event(*mapped.user_input).payload),
        R"({"batch":false,"questions":[{"custom":false,"header":"Pick","mode":"single","options":[{"description":null,"label":"A"},{"description":"b","label":"B"}],"question":"Which?"}],"request_id":14})");
  }
  {
    SCOPED_TRACE("unreadable question");
    const MappedEvents mapped =
        map_event(AgentEvent::Request{"request_user_input", "text", 15}, AccessMode::Account);
    ASSERT_TRUE(mapped.user_input);
    // A body that is plain text still yields a user_input signal, only with no questions, so code
    // that uses the signal must accept an empty list.
    EXPECT_TRUE(mapped.user_input->questions.empty());
    EXPECT_FALSE(mapped.user_input->batch);
  }
  {
    SCOPED_TRACE("unknown kind");
    const MappedEvents mapped =
        map_event(AgentEvent::Request{"telepathy", Json{{"x", 1}}, 16}, AccessMode::Account);
    // The id of an unrecognised kind is reported, and no other signal is set, so the request does
    // not vanish silently.
    EXPECT_EQ(mapped.unknown_request, 16u);
    EXPECT_FALSE(mapped.user_input || mapped.approval || mapped.malformed_approval);
  }
}

TEST(EventMapTest, EveryDisplayCopyOfArgumentsAndOutputIsMasked) {
  const std::string key = fixtures::anthropic_key();
  // Masking keeps the first and last four characters: a key "abcdEFGHIJKLwxyz" would become
  // "abcd***REDACTED***wxyz". The fixture must have at least four characters, or the second substr
  // would start past the end and throw.
  const std::string key_masked = key.substr(0, 4) + "***REDACTED***" + key.substr(key.size() - 4);
  // The key sits inside a quoted header within a JSON string. The mask must end exactly at the
  // key, leaving the quote and braces after it intact so that the arguments remain valid JSON.
  const std::string args = R"({"command":"curl -H 'x-api-key: )" + key + R"('"})";
  const std::string args_masked = R"({"command":"curl -H 'x-api-key: )" + key_masked + R"('"})";
  // Unlike a key, a private key block is replaced whole, with no first or last characters kept.
  const std::string pem = fixtures::pem_block();

  struct Case {
    std::string_view name;
    AgentEvent event;
    // Names the payload member to check. The batch row uses "calls", whose text lies one level
    // deeper, so its expected string stays empty and the loop compares with args_masked instead.
    std::string_view key;
    std::string expected;
  };
  const Case cases[] = {
      {"started", AgentEvent::ToolCallStarted{ToolCall{"c1", "bash", args}}, "arguments",
       args_masked},
      {"batch", AgentEvent::ToolBatchStarted{"b", {ToolBatchCall{"c1", "bash", args, false}}},
       "calls", ""},
      {"fragment", AgentEvent::ToolCallStreaming{"c1", "bash", args, 0}, "hint", args_masked},
      {"chunk", AgentEvent::ToolOutputChunk{"c1", "key:\n" + pem + "\n"}, "chunk",
       "key:\n***PRIVATE KEY REDACTED***\n"},
      {"result", AgentEvent::ToolCallResult{ToolResult{.call_id = "c1", .output = "t=" + key}},
       "output", "t=" + key_masked},
      {"error", provider_error("HTTP 401: bad key " + key, std::nullopt, 401), "message",
       "HTTP 401: bad key " + key_masked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MappedEvents mapped = map_event(c.event, AccessMode::Account);
    ASSERT_FALSE(mapped.emits.empty());
    // Refers into mapped, which lives until the end of this iteration. The first emit is the one
    // that carries the text; a phase change may come after it.
    const auto& payload = mapped.emits[0].payload;
    if (c.key == "calls") {
      EXPECT_EQ(payload["calls"][0]["arguments"], args_masked);
    } else {
      EXPECT_EQ(payload[std::string(c.key)], c.expected);
    }
  }
  // The signal itself holds the unmasked arguments and a reason containing the key; masking has to
  // happen while the card is built.
  const UiEmit card = approval_needed_event(
      ApprovalSignal{vintrel::tools::ApprovalRequest{"c1", "bash", args, "runs " + key}, 3});
  EXPECT_EQ(card.name, "agent-approval-needed");
  // Dumping args_masked as a string adds quotes and escapes. The literal before it already ends
  // with the opening quote, so substr(1) drops the duplicate and keeps the closing one.
  EXPECT_EQ(
      vintrel::json::dump(card.payload),
      R"({"call":{"arguments":")" + vintrel::json::dump(args_masked).substr(1) +
          R"(,"id":"c1","name":"bash"},"call_id":"c1","reason":"这条命令会访问网络，向 远程地址 下载或上传数据","tool_name":"bash"})");
}

// The card's reason is the call's risk notes, never the asking gate's own text, and a secret in
// a note (a key in a download's host) is masked like the arguments.
TEST(EventMapTest, ApprovalCardsShowTheRiskNotes) {
  const std::string key = fixtures::anthropic_key();
  const std::string key_masked = key.substr(0, 4) + "***REDACTED***" + key.substr(key.size() - 4);
  struct Case {
    std::string_view name;
    // Both shell tools get their note from the command, so bash_start is worded like bash, while
    // write_file gets its note from the path argument.
    std::string tool;
    std::string args;
    std::string reason;
  };
  // The deletion note counts and lists the paths: "rm -r src lib" gives 2, and the recursive flag
  // adds the mention of subdirectories. A single file without the flag gets the shorter wording.
  // For curl the note names the host from the address, which is how a key can end up in it.
  const Case cases[] = {
      {"deletion", "bash", R"({"command":"rm -r src lib"})",
       "这条命令会删除 2 个路径：src、lib（含子目录），删除后不可恢复，请确认"},
      {"background shell", "bash_start", R"({"command":"rm old.txt"})",
       "这条命令会删除文件 old.txt，删除后不可恢复，请确认"},
      {"write", "write_file", R"({"path":"a.txt","content":"x"})",
       "这条操作会写入文件 a.txt，原内容可能被替换"},
      {"a key in the host", "bash", R"({"command":"curl https://)" + key + R"(.example.com/"})",
       "这条命令会访问网络，向 " + key_masked + ".example.com 下载或上传数据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate's own text is "gate" in each row, and the exact comparison below fails if it
    // appears anywhere in the reason.
    const ApprovalSignal signal{vintrel::tools::ApprovalRequest{"c1", c.tool, c.args, "gate"}, 1};
    EXPECT_EQ(approval_needed_event(signal).payload["reason"], c.reason);
  }
}

}  // namespace
}  // namespace kelvane::event_map
