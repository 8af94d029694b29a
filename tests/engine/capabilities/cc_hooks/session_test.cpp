// Command hooks in a session, with real shell hooks in a temporary HOME: every pre-tool decision,
// an "ask" put to the user with the rewritten arguments, an "allow" that does not pass a
// sensitive path, post-tool rewrites and blocks, lifecycle contexts, refusals and stop events, and
// a project hooks file that runs nothing until it is trusted, also in a session loaded before.
#include "engine/capabilities/cc_hooks/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/reminder.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/approval/sensitive_path_gate.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/stop_reason.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace vintrel::cc_hooks {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedRequester;
using kelvane::testing::TempDir;
using kernel::BeforeOutcome;

// A tool that does nothing. The tests call the hooks directly around it, so what matters is its
// name, which patterns such as "read_*" select.
class ReadTool final : public kernel::Tool {
 public:
  std::string name() const override { return "read_file"; }
  std::string description() const override { return "reads"; }
  json::Json parameters_schema() const override { return json::Json::object(); }
  kernel::ToolResult execute(std::string_view, const kernel::ToolContext&) override { return {}; }
};

// Without a matcher the hook applies to any tool, and for events that involve no tool the matcher
// is simply left out.
HookConfig hook(HookEvent event, std::string command, std::optional<std::string> matcher = {}) {
  return HookConfig{std::move(command), std::move(matcher), std::nullopt, kDefaultTimeoutMs, event};
}

// A file that cannot be opened reads as an empty string, so a hook that wrote nothing shows up as
// a failed comparison.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// HOME points to a temporary folder, so paths such as "~/.ssh" lead there and not to the real
// user's files.
class CommandHooksTest : public ::testing::Test {
 protected:
  // The project folder becomes the hooks' working directory, and the fixed session id lets a test
  // compare a whole payload.
  CCExternalHooks hooks(std::vector<HookConfig> configs) {
    return CCExternalHooks(std::move(configs), project_.path().string()).with_session_id("s-1");
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  TempDir project_;
  ReadTool tool_;
};

// The hooks of a call run in list order. Output without a decision and a rewrite both go on to the
// next hook, a denial ends the chain, and rewritten arguments stay in the call even when it is
// denied.
TEST_F(CommandHooksTest, PreToolDecisionsAllowAskDenyAndRewrite) {
  const std::string mark = (project_.path() / "ran").string();
  struct Case {
    std::string_view name;
    std::vector<std::string> commands;
    BeforeOutcome outcome;
    std::string_view arguments;  // after the hooks
    // Tells whether the chain reached the second command, which the outcome alone cannot show.
    bool later_hook_ran;
  };
  // Touching a file prints nothing, so this hook leaves a trace without adding a decision of its
  // own.
  const std::string later = "touch '" + mark + "'";
  // The hook-specific reason wins over the general one, so "p" is kept and "r" is not. Without a
  // reason the denial names the tool. An ask does not end the chain: a later block still wins, and
  // the user is then not asked. A "decision" of "approve" counts as no answer, so the outcome is
  // Continue and not Allow.
  const Case cases[] = {
      {"no answer", {"echo working", later}, BeforeOutcome::Continue{}, R"({"path":"a"})", true},
      {"allow", {R"(echo '{"action":"allow"}')"}, BeforeOutcome::Allow{}, R"({"path":"a"})", false},
      {"specific allow",
       {R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow"}}')"},
       BeforeOutcome::Allow{},
       R"({"path":"a"})",
       false},
      {"block with reason then nothing more runs",
       {R"(echo '{"decision":"block","reason":"not here"}')", later},
       BeforeOutcome::deny("not here"),
       R"({"path":"a"})",
       false},
      {"deny prefers its own reason",
       {R"(echo '{"reason":"r","hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"p"}}')"},
       BeforeOutcome::deny("p"),
       R"({"path":"a"})",
       false},
      {"block without reason",
       {R"(echo '{"action":"block"}')"},
       BeforeOutcome::deny("blocked by hook (read_file)"),
       R"({"path":"a"})",
       false},
      {"exit 2 blocks with its text",
       {"echo 'tests first' >&2; exit 2"},
       BeforeOutcome::deny("tests first"),
       R"({"path":"a"})",
       false},
      {"exit 2 of a broken hook does not block",
       {"bash -c no-such-checker; exit 2", later},
       BeforeOutcome::Continue{},
       R"({"path":"a"})",
       true},
      {"rewrite and deny",
       {R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny","updatedInput":{"path":"b"}}}')"},
       BeforeOutcome::deny("blocked by hook (read_file)"),
       R"({"path":"b"})",
       false},
      {"modify rewrites and goes on",
       {R"(echo '{"action":"modify","args":{"path":"c"}}')", later},
       BeforeOutcome::Continue{},
       R"({"path":"c"})",
       true},
      {"ask then deny: the deny wins",
       {R"(echo '{"hookSpecificOutput":{"permissionDecision":"ask"}}')",
        R"(echo '{"decision":"block","reason":"no"}')"},
       BeforeOutcome::deny("no"),
       R"({"path":"a"})",
       false},
      {"a decision other than block",
       {R"(echo '{"decision":"approve"}')", later},
       BeforeOutcome::Continue{},
       R"({"path":"a"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark left by an earlier row would make this one look as if its later hook had run.
    std::filesystem::remove(mark);
    std::vector<HookConfig> configs;
    for (const std::string& command : c.commands)
      configs.push_back(hook(HookEvent::PreToolUse, command));
    // Would block every row if matchers were ignored, but "write_*" does not select read_file.
    configs.push_back(hook(HookEvent::PreToolUse, "echo '{\"action\":\"block\"}'", "write_*"));
    CCExternalHooks gate = hooks(std::move(configs));
    ScriptedRequester host;
    kernel::ToolCall call{"c1", "read_file", R"({"path":"a"})"};
    // The call is passed as a changeable object because the hooks rewrite its arguments in place.
    EXPECT_EQ(gate.before(call, tool_, host.requests()), c.outcome);
    EXPECT_EQ(call.arguments, c.arguments);
    EXPECT_EQ(std::filesystem::exists(mark), c.later_hook_ran);
    // No row may put a question to the user, including the one where an ask is overruled by a
    // block.
    EXPECT_TRUE(host.asked().empty());
  }
}

// The hook copies its standard input to a file, which is then compared with the full expected
// payload. As the whole text is compared, an added or missing key fails the test.
TEST_F(CommandHooksTest, TheHookSeesThePayloadOfTheCall) {
  const auto file = project_.path() / "payload";
  CCExternalHooks gate = hooks({hook(HookEvent::PreToolUse, "cat > '" + file.string() + "'")});
  ScriptedRequester host;
  // Arguments that do not parse as JSON are passed on as a plain string, so the hook still sees
  // what was sent.
  kernel::ToolCall call{"c1", "read_file", "not json"};
  EXPECT_EQ(gate.before(call, tool_, host.requests()), BeforeOutcome::Continue{});
  const json::Json expected = {
      {"call_id", "c1"},     {"cwd", project_.path().string()}, {"hook_event_name", "PreToolUse"},
      {"session_id", "s-1"}, {"tool_input", "not json"},        {"tool_name", "read_file"}};
  EXPECT_EQ(read_text(file), json::dump(expected));
}

// An ask becomes an approval request. The user has to see the arguments that will really be used,
// so the rewrite to "z" is applied before the question is put.
TEST_F(CommandHooksTest, AnAskIsPutToTheUserWithTheRewrittenArguments) {
  const std::string ask =
      R"(echo '{"hookSpecificOutput":{"permissionDecision":"ask","updatedInput":{"path":"z"}}}')";
  struct Case {
    std::string_view name;
    // Empty means that the host has no reply prepared, which stands for a lost connection or a
    // time-out.
    std::optional<tools::ApprovalResponse> answer;
    BeforeOutcome outcome;
  };
  // No reply denies the call as well, but with different words, so that a failed channel is not
  // taken for the user's refusal.
  const Case cases[] = {
      {"allow always", tools::ApprovalResponse::allow_always(), BeforeOutcome::Allow{}},
      {"deny", tools::ApprovalResponse::deny(),
       BeforeOutcome::deny("denied by approval prompt (hook ask): read_file")},
      {"no answer", std::nullopt,
       BeforeOutcome::deny("approval unresolved for 'read_file': no decision received (driver "
                           "disconnected, timed out, or cancelled) \u2014 internal channel "
                           "failure, not a user denial")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCExternalHooks gate = hooks({hook(HookEvent::PreToolUse, ask)});
    ScriptedRequester host;
    if (c.answer) host.push(tools::to_json(*c.answer));
    kernel::ToolCall call{"c1", "read_file", R"({"path":"a"})"};
    EXPECT_EQ(gate.before(call, tool_, host.requests()), c.outcome);
    // Stops the test if nothing was asked, because the next line indexes the first request.
    ASSERT_EQ(host.asked().size(), 1u);
    auto request = tools::parse_approval_request(json::dump(*host.asked()[0].payload));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->args, R"({"path":"z"})");
    EXPECT_EQ(request->call_id, "c1");
    // An allow-always answer is not remembered: the next call asks again.
    if (c.answer) {
      // Another reply is queued for the second call. If the first allow-always were remembered,
      // the count of questions would stay at 1 instead of reaching 2.
      host.push(tools::to_json(*c.answer));
      kernel::ToolCall again{"c2", "read_file", R"({"path":"a"})"};
      EXPECT_EQ(gate.before(again, tool_, host.requests()), c.outcome);
      EXPECT_EQ(host.asked().size(), 2u);
    }
  }
}

// A hook's allow cannot overrule a guard. The guard still puts its own question for a sensitive
// path, and the user's answer decides.
TEST_F(CommandHooksTest, AnAllowDoesNotPassASensitivePath) {
  auto guard = std::make_shared<tools::SensitivePathGate>(
      tools::SensitivePaths(home_.path() / ".vintrel", ".vintrel"));
  CCExternalHooks gate =
      hooks({hook(HookEvent::PreToolUse, R"(echo '{"action":"allow"}')")}).with_guards({guard});
  // Just one reply is prepared, a refusal, and the first call uses it up.
  ScriptedRequester host(std::vector<json::Json>{tools::to_json(tools::ApprovalResponse::deny())});
  kernel::ToolCall secret{"c1", "read_file", R"({"file_path":"~/.ssh/id_rsa"})"};
  const BeforeOutcome outcome = gate.before(secret, tool_, host.requests());
  // Only the presence of a reason is checked, so the wording of the guard's refusal may change
  // freely.
  EXPECT_TRUE(outcome.denial_reason().has_value());
  EXPECT_EQ(host.asked().size(), 1u);

  // An ordinary path raises no question, so the hook's allow stands even though no reply is left.
  kernel::ToolCall plain{"c2", "read_file", R"({"file_path":"src/main.cpp"})"};
  EXPECT_EQ(gate.before(plain, tool_, host.requests()), BeforeOutcome::Allow{});
}

// All hooks that match a finished call take part: one rewrites the output and the next blocks, and
// both effects are kept. The "write_file" hook must not run, or the output would become "bad".
TEST_F(CommandHooksTest, PostToolHooksRewriteAndBlock) {
  CCExternalHooks session = hooks({
      hook(HookEvent::PostToolUse, R"(echo '{"hookSpecificOutput":{"updatedToolOutput":"short"}}')",
           "read_*"),
      hook(HookEvent::PostToolUse, R"(echo '{"decision":"block","reason":"stop reading"}')"),
      hook(HookEvent::PostToolUse, R"(echo '{"hookSpecificOutput":{"updatedToolOutput":"bad"}}')",
           "write_file"),
      hook(HookEvent::PostToolUseFailure, R"(echo '{"decision":"block"}')", "*"),
  });
  ScriptedRequester host;
  kernel::ToolCall call{"c1", "read_file", "{}"};
  // Has to come before the call to after, because a result carries only the call's id. The session
  // learns here that "c1" belongs to read_file.
  EXPECT_EQ(session.before(call, tool_, host.requests()), BeforeOutcome::Continue{});
  kernel::ToolResult result{"c1", "a very long output", {}, false};
  // The reason for the block is returned, while the new output is written into the result itself.
  EXPECT_EQ(session.after(result, &tool_), "stop reading");
  EXPECT_EQ(result.output, "short");

  // A call the gate never saw: the name is unknown, so only the catch-all matchers run.
  kernel::ToolResult failed{"unseen", "boom", {}, true};
  EXPECT_EQ(session.after(failed, &tool_), "blocked by hook");
  kernel::ToolResult unseen{"unseen-2", "text", {}, false};
  // The hook without a matcher still blocks, but "read_*" needs a name to compare, so the output
  // stays as it was.
  EXPECT_EQ(session.after(unseen, &tool_), "stop reading");
  EXPECT_EQ(unseen.output, "text");
}

// Four hooks give three messages. Plain text is trimmed and added, a JSON answer without a context
// is added as its raw line, and an empty context adds nothing.
TEST_F(CommandHooksTest, SessionStartAddsContextsInListOrder) {
  CCExternalHooks session = hooks({
      hook(HookEvent::SessionStart, "echo '  plain context  '"),
      hook(HookEvent::SessionStart, R"(echo '{"action":"allow"}')"),
      hook(HookEvent::SessionStart, R"(echo '{"hookSpecificOutput":{"additionalContext":""}}')"),
      hook(HookEvent::SessionStart, R"(echo '{"hookSpecificOutput":{"additionalContext":"ctx"}}')"),
  });
  kernel::Conversation conversation;
  session.session_start(conversation, false);
  // The loop below indexes three messages, so the count has to hold before it runs.
  ASSERT_EQ(conversation.messages.size(), 3u);
  const std::string expected[] = {"plain context", R"({"action":"allow"})", "ctx"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(conversation.messages[i],
              capabilities::reminder::synthetic_system_reminder(expected[i]));
  }
}

// A hook either adds text below the prompt or refuses it. Unlike at session start, a JSON decision
// without a context adds nothing here, not even its raw line.
TEST_F(CommandHooksTest, PromptHooksExtendOrRefuse) {
  struct Case {
    std::string_view name;
    std::vector<std::string> commands;
    std::optional<std::string> refusal;
    // Empty means the prompt must come back unchanged.
    std::optional<std::string> prompt;
  };
  // Contexts are joined with a blank line, so "A" and "B" give "fix it", "A" and "B" as three
  // paragraphs. A refusal discards what earlier hooks supplied, so the prompt must not be extended
  // before the hooks have run. Status 1 does not refuse and its output is still added. A broken
  // hook with status 2 neither refuses nor adds its error text.
  const Case cases[] = {
      {"two plain lines in list order", {"echo A", "echo B"}, std::nullopt, "fix it\n\nA\n\nB"},
      {"a decision without context adds nothing",
       {R"(echo '{"decision":"approve"}')"},
       std::nullopt,
       std::nullopt},
      {"exit 2 of a broken hook", {"bash -c no-such-checker; exit 2"}, std::nullopt, std::nullopt},
      {"exit 1 with text adds it", {"echo note; exit 1"}, std::nullopt, "fix it\n\nnote"},
      {"a block drops the contexts",
       {"echo A", R"(echo '{"decision":"block","reason":"no"}')"},
       "no",
       std::nullopt},
      {"a block without reason",
       {R"(echo '{"action":"block"}')"},
       "prompt blocked by hook",
       std::nullopt},
      {"exit 2 refuses", {"echo 'not today'; exit 2"}, "not today", std::nullopt},
      {"specific context",
       {R"(echo '{"hookSpecificOutput":{"additionalContext":"ctx"}}')"},
       std::nullopt,
       "fix it\n\nctx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HookConfig> configs;
    for (const std::string& command : c.commands) {
      configs.push_back(hook(HookEvent::UserPromptSubmit, command));
    }
    CCExternalHooks session = hooks(std::move(configs));
    std::string prompt = "fix it";
    // The return value holds the refusal if there is one, and the prompt is changed in place.
    EXPECT_EQ(session.user_prompt_submit(prompt), c.refusal);
    EXPECT_EQ(prompt, c.prompt.value_or("fix it"));
  }
}

// A turn ended by a provider error or a time-out fires StopFailure, while one cancelled by the
// user counts as an ordinary Stop. Exactly one of the two events may fire for a turn.
TEST_F(CommandHooksTest, TurnEndsFireStopOrStopFailure) {
  const auto stop = project_.path() / "stop";
  const auto failure = project_.path() / "failure";
  struct Case {
    kernel::StopReason reason;
    std::filesystem::path written;
  };
  const Case cases[] = {{kernel::StopReason::ProviderError, failure},
                        {kernel::StopReason::Cancelled, stop},
                        {kernel::StopReason::Timeout, failure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kernel::stop_reason_name(c.reason)));
    // Both files are removed because the rows share the same paths and the test looks at which of
    // them exists.
    std::filesystem::remove(stop);
    std::filesystem::remove(failure);
    // Each hook saves its payload to its own file, so the file's presence shows the event and its
    // text can be checked.
    CCExternalHooks session =
        hooks({hook(HookEvent::Stop, "cat > '" + stop.string() + "'"),
               hook(HookEvent::StopFailure, "cat > '" + failure.string() + "'")});
    session.turn_complete(kernel::Conversation{}, c.reason, kernel::RoundContext{});
    EXPECT_TRUE(std::filesystem::exists(c.written));
    // The other file must be absent, otherwise both events fired.
    EXPECT_FALSE(std::filesystem::exists(c.written == stop ? failure : stop));
    const json::Json payload = json::parse_or_discarded(read_text(c.written));
    EXPECT_EQ(payload["stop_reason"], kernel::stop_reason_name(c.reason));
    EXPECT_EQ(payload["stop_hook_active"], false);
    EXPECT_TRUE(payload["transcript_path"].is_null());
  }
}

// Covers a session that was loaded before trust was given, next to one loaded after. The first
// keeps following the files on disk, so trust given while it is open takes effect without loading
// it again.
TEST_F(CommandHooksTest, AnUntrustedProjectFileIsSkippedThenTrusted) {
  const auto mark = project_.path() / "ran";
  // The relative path works because hooks run in the project folder, which puts the file exactly
  // where mark points.
  const auto file = project_.write(
      ".hooks.json", R"({"hooks": {"p": {"event": "SessionStart", "command": "touch ran"}}})");
  const auto engine_home = home_.path() / ".vintrel";

  CCExternalHooks untrusted = CCExternalHooks::load_with_extra(project_.path(), engine_home, {});
  // Counts only hooks that may run; the one awaiting trust is kept in a separate list.
  EXPECT_TRUE(untrusted.empty());
  ASSERT_EQ(untrusted.untrusted().size(), 1u);
  kernel::Conversation conversation;
  // Starting twice shows that the notice about the untrusted file is given once for each session
  // object, not at each start.
  untrusted.session_start(conversation, false);
  untrusted.session_start(conversation, true);
  EXPECT_EQ(conversation.messages.size(), 1u);  // said once
  EXPECT_FALSE(std::filesystem::exists(mark));

  // The trust is stored under the same engine home that both sessions load from; under another
  // folder they would not find it.
  ASSERT_TRUE(trust_project_hooks(file, engine_home));
  CCExternalHooks trusted = CCExternalHooks::load_with_extra(project_.path(), engine_home, {});
  ASSERT_EQ(trusted.configs().size(), 1u);
  kernel::Conversation fresh;
  trusted.session_start(fresh, false);
  EXPECT_TRUE(std::filesystem::exists(mark));
  // The hook prints nothing and the file is now trusted, so neither a context nor a notice is
  // added.
  EXPECT_TRUE(fresh.messages.empty());

  // The object loaded before the trust follows the files: it runs the hook now, and says nothing
  // more about trust.
  std::filesystem::remove(mark);
  untrusted.session_start(conversation, true);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(untrusted.configs().size(), 1u);
  // The one message is still the notice from before the trust.
  EXPECT_EQ(conversation.messages.size(), 1u);
}

}  // namespace
}  // namespace vintrel::cc_hooks
