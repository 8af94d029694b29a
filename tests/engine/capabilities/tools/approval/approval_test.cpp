/*
 * Checks the approval step that runs before a tool call: how the host's JSON answers become
 * decisions, how requests and responses are written and read, and how the middleware combines a
 * tool's risk, stored grants and the host's reply. Middleware tests queue answers in a scripted
 * requester, pass a call to before, then inspect the outcome, the questions asked and the grants
 * kept. Answers are used up in the order they were pushed, so they must be queued before the call
 * that needs them. The fixture shares its store with the middleware, which lets a test see the
 * exact key an answer wrote.
 */
#include "engine/capabilities/tools/approval/approval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/tools/approval/approval_answer.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"

namespace vintrel::tools {
namespace {

using json::Json;
using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedRequester;
using kernel::BeforeOutcome;
using kernel::ToolCall;

// Expected when no decision arrives at all. The wording differs from a denial so that a broken
// channel is not taken for the user's refusal. The three escaped bytes are the UTF-8 form of an em
// dash.
constexpr std::string_view kUnresolved =
    "approval unresolved for 'shell': no decision received (driver disconnected, timed out, or "
    "cancelled) \xE2\x80\x94 internal channel failure, not a user denial";

TEST(PermissionDecisionTest, ReadsEveryAnswerShape) {
  struct Case {
    std::string_view answer;
    PermissionDecision expected;
  };
  // The decision word must match exactly; a wrong case, an unknown word, a missing field or a
  // value that is not an object ends in Deny. For "allow", remember counts only as the boolean
  // true, so "yes" still means once. The scope "all" widens the grant only together with "allow"
  // and remember true, and "ALL" does not match. "allow_always" ignores both extra fields, which
  // is why its scope "all" still gives AllowAlways.
  const Case cases[] = {
      {R"({"decision":"allow","remember":false})", PermissionDecision::AllowOnce},
      {R"({"decision":"allow"})", PermissionDecision::AllowOnce},
      {R"({"decision":"allow","grant_scope":"all"})", PermissionDecision::AllowOnce},
      {R"({"decision":"allow","remember":"yes"})", PermissionDecision::AllowOnce},
      {R"({"decision":"allow","remember":true})", PermissionDecision::AllowAlways},
      {R"({"decision":"allow","remember":true,"grant_scope":"dir"})",
       PermissionDecision::AllowAlways},
      {R"({"decision":"allow","remember":true,"grant_scope":"ALL"})",
       PermissionDecision::AllowAlways},
      {R"({"decision":"allow","remember":true,"grant_scope":"all"})",
       PermissionDecision::AllowAllBash},
      {R"({"decision":"allow_always","grant_scope":"all"})", PermissionDecision::AllowAlways},
      {R"({"decision":"allow_always","remember":false})", PermissionDecision::AllowAlways},
      {R"({"decision":"deny","remember":true})", PermissionDecision::Deny},
      {R"({"decision":"Allow"})", PermissionDecision::Deny},
      {R"({"decision":"approve"})", PermissionDecision::Deny},
      {R"({"decision":true})", PermissionDecision::Deny},
      {R"({"remember":true})", PermissionDecision::Deny},
      {R"({})", PermissionDecision::Deny},
      {R"("allow")", PermissionDecision::Deny},
      {R"(["allow"])", PermissionDecision::Deny},
      {R"(null)", PermissionDecision::Deny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(PermissionDecision::from_value(Json::parse(c.answer)), c.expected);
  }
}

// Compares the dumped text rather than parsed values, so the order of the keys is part of the
// check.
TEST(ApprovalRequestTest, WritesItsFieldsInOrderAndLeavesAnAbsentReasonOut) {
  // The args field is a string that happens to hold JSON. It is escaped as it stands, including
  // the space after the colon, and is not parsed and written anew.
  ApprovalRequest request{.call_id = "c1", .tool = "write_file", .args = R"({"file_path": "a"})"};
  EXPECT_EQ(json::dump(to_json(request)),
            R"({"call_id":"c1","tool":"write_file","args":"{\"file_path\": \"a\"}",)"
            R"("allow_all_bash":false})");
  // Once set, the reason appears between args and allow_all_bash, not at the end.
  request.reason = "why";
  request.allow_all_bash = true;
  EXPECT_EQ(json::dump(to_json(request)),
            R"({"call_id":"c1","tool":"write_file","args":"{\"file_path\": \"a\"}",)"
            R"("reason":"why","allow_all_bash":true})");
}

TEST(ApprovalRequestTest, ReadsObjectsAndArraysAndRefusesBrokenRecords) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<ApprovalRequest> expected;  // none: unreadable
  };
  // An object needs tool and args; call_id defaults to empty text and allow_all_bash to false. An
  // explicit null is accepted for the reason but not for call_id. The array form is positional and
  // must hold exactly five entries, in the order call_id, tool, args, reason, allow_all_bash, so
  // four or six are refused. A repeated key makes the record unreadable instead of letting one of
  // the two values win.
  const Case cases[] = {
      {"all fields", R"({"call_id":"c","tool":"t","args":"{}","reason":"r","allow_all_bash":true})",
       ApprovalRequest{"c", "t", "{}", "r", true}},
      {"defaults", R"({"tool":"t","args":"{}"})", ApprovalRequest{"", "t", "{}", std::nullopt}},
      {"null reason", R"({"tool":"t","args":"x","reason":null})",
       ApprovalRequest{"", "t", "x", std::nullopt}},
      {"other keys ignored", R"({"tool":"t","args":"x","extra":[1,2]})",
       ApprovalRequest{"", "t", "x", std::nullopt}},
      {"array", R"(["c","t","x",null,true])", ApprovalRequest{"c", "t", "x", std::nullopt, true}},
      {"array with reason", R"(["c","t","x","r",false])", ApprovalRequest{"c", "t", "x", "r"}},
      {"short array", R"(["c","t","x",null])", std::nullopt},
      {"long array", R"(["c","t","x",null,false,1])", std::nullopt},
      {"array of wrong types", R"(["c","t",{},null,false])", std::nullopt},
      {"missing tool", R"({"call_id":"c","args":"x"})", std::nullopt},
      {"missing args", R"({"call_id":"c","tool":"t"})", std::nullopt},
      {"args not text", R"({"tool":"t","args":{}})", std::nullopt},
      {"flag not boolean", R"({"tool":"t","args":"x","allow_all_bash":1})", std::nullopt},
      {"null call id", R"({"call_id":null,"tool":"t","args":"x"})", std::nullopt},
      {"repeated key", R"({"tool":"t","args":"x","tool":"u"})", std::nullopt},
      {"not a record", R"("approval")", std::nullopt},
      {"not JSON", R"({"tool":)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_approval_request(c.text);
    if (c.expected) {
      // Has to be an ASSERT: it leaves the test before the next line dereferences a result that
      // holds no request.
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
}

// allow_always is written with remember false and still reads back as AllowAlways, because the
// decision word alone carries that meaning. The scope key is written only when a scope is set.
TEST(ApprovalResponseTest, TheHostsThreeAnswersRememberNothingAndOmitTheScope) {
  EXPECT_EQ(json::dump(to_json(ApprovalResponse::allow())),
            R"({"decision":"allow","remember":false})");
  EXPECT_EQ(json::dump(to_json(ApprovalResponse::allow_always())),
            R"({"decision":"allow_always","remember":false})");
  EXPECT_EQ(json::dump(to_json(ApprovalResponse::deny())),
            R"({"decision":"deny","remember":false})");
  // A response built by hand can ask for the widest grant, and it survives the round trip: allow,
  // remember true and scope "all" read back as AllowAllBash.
  const ApprovalResponse widened{.decision = "allow", .remember = true, .grant_scope = "all"};
  EXPECT_EQ(json::dump(to_json(widened)),
            R"({"decision":"allow","remember":true,"grant_scope":"all"})");
  EXPECT_EQ(PermissionDecision::from_value(to_json(widened)), PermissionDecision::AllowAllBash);
  EXPECT_EQ(PermissionDecision::from_value(to_json(ApprovalResponse::allow_always())),
            PermissionDecision::AllowAlways);
}

// Four threads add 100 keys each, k0-0 to k3-99, and all 400 must be present afterwards. A grant
// lost to a race between writers would show up as a missing key.
TEST(InMemoryPermissionStoreTest, KeepsEveryGrantFromEveryThread) {
  InMemoryPermissionStore store;
  EXPECT_FALSE(store.is_granted("write_file::"));
  {
    // A jthread joins in its destructor, so closing this block waits for all four writers. The
    // checks below rely on that; without the block they would race with the grants.
    std::vector<std::jthread> granters;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      granters.emplace_back([&store, t] {
        for (int i = 0; i < 100; ++i) {
          // Each write is followed by a lookup, so reads and writes overlap. Whether k0-0 is
          // present by then depends on timing, so that result is dropped.
          store.grant("k" + std::to_string(t) + "-" + std::to_string(i));
          (void)store.is_granted("k0-0");
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(store.is_granted("k" + std::to_string(t) + "-" + std::to_string(i)));
    }
  }
  // The first key past the range that was granted, to show that a lookup does not match loosely.
  EXPECT_FALSE(store.is_granted("k4-0"));
  EXPECT_FALSE(store.is_granted(""));
}

// A store that counts how often it is consulted.
class CountingStore final : public PermissionStore {
 public:
  bool is_granted(std::string_view key) const override {
    // Counted before the lookup is passed on, so a key that is not found counts as well.
    ++lookups;
    return inner.is_granted(key);
  }
  void grant(std::string key) override { inner.grant(std::move(key)); }

  // Public so that tests can look up a key here directly without raising the count.
  InMemoryPermissionStore inner;
  // Mutable because is_granted is const but still has to count.
  mutable std::atomic<int> lookups = 0;
};

// Tests pass the tool and the name of the call separately, since the middleware uses them for
// different things: stored keys start with the call's name, while questions and denial texts carry
// the tool's own name.
class ApprovalMiddlewareTest : public ::testing::Test {
 protected:
  // Runs `before` for a call of `tool` named `name` with `arguments`.
  BeforeOutcome run(const kernel::Tool& tool, std::string name, std::string arguments) {
    // The counter is raised before use, so the first call of a test is "call-1"; payload checks
    // depend on this numbering.
    ToolCall call{"call-" + std::to_string(++calls_), std::move(name), std::move(arguments)};
    return middleware_.before(call, tool, host_.requests());
  }

  // Must stay declared above middleware_, which is built from it. Members are initialised in
  // declaration order, so the other way round the middleware would copy a pointer that does not
  // exist yet.
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  ApprovalMiddleware middleware_{store_};
  ScriptedRequester host_;
  int calls_ = 0;
};

// With risk false the call goes on before any key is looked up. The path in the arguments plays no
// part in this middleware, not even /etc/passwd.
TEST_F(ApprovalMiddlewareTest, ALowRiskCallReachesNeitherTheStoreNorTheHost) {
  const ControlledTool tool(ControlledTool::Options{.name = "read_file", .risk = false});
  EXPECT_EQ(run(tool, "read_file", R"({"file_path":"/etc/passwd"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(store_->lookups, 0);
  EXPECT_TRUE(host_.asked().empty());
}

// Three calls lead to two questions. The first is answered with allow_always and stores the key
// edit::{"file_path":"a.txt"}, the second finds that key, and the third has b.txt in its text,
// misses the key and receives the queued denial.
TEST_F(ApprovalMiddlewareTest, ARiskyCallAsksOnceAndTheAlwaysGrantHolds) {
  const ControlledTool tool(ControlledTool::Options{.name = "editor", .risk = true});
  host_.push(answer(R"({"decision":"allow_always"})"));

  EXPECT_EQ(run(tool, "edit", R"({"file_path":"a.txt"})"), BeforeOutcome::Continue{});
  // The scope defaults to the argument text: the same call passes, another one asks.
  EXPECT_EQ(run(tool, "edit", R"({"file_path":"a.txt"})"), BeforeOutcome::Continue{});
  EXPECT_TRUE(store_->inner.is_granted(R"(edit::{"file_path":"a.txt"})"));
  host_.push(answer(R"({"decision":"deny"})"));
  EXPECT_EQ(run(tool, "edit", R"({"file_path":"b.txt"})"),
            BeforeOutcome::deny("denied by approval policy: editor"));

  const auto asked = host_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "approval");
  // The tool's own name, the call's text verbatim, no reason, no shell-wide offer.
  EXPECT_EQ(asked[0].payload, (Json{{"call_id", "call-1"},
                                    {"tool", "editor"},
                                    {"args", R"({"file_path":"a.txt"})"},
                                    {"allow_all_bash", false}}));
}

// A risky tool whose calls run a command their arguments do not show.
class ExplainedTool final : public kernel::Tool, public ExplainsApproval {
 public:
  std::string name() const override { return "builder"; }
  std::string description() const override { return "Builds."; }
  Json parameters_schema() const override { return Json{{"type", "object"}}; }
  bool risk(std::string_view) const override { return true; }
  // Gives a reason for some arguments and none for "{}", so one tool covers both forms of the
  // request.
  std::optional<std::string> approval_reason(std::string_view arguments) const override {
    if (arguments == "{}") return std::nullopt;
    return "runs `make` for " + std::string(arguments);
  }
  // Not reached here: the middleware tests stop at before and do not run the tool.
  kernel::ToolResult execute(std::string_view, const kernel::ToolContext&) override { return {}; }
};

// Both answers allow a single call, so nothing is stored and each call sends its own request.
TEST_F(ApprovalMiddlewareTest, TheRequestOfAToolThatExplainsItsCallsCarriesItsReason) {
  const ExplainedTool tool;
  host_.push(answer(R"({"decision":"allow"})"));
  host_.push(answer(R"({"decision":"allow"})"));
  EXPECT_EQ(run(tool, "builder", R"({"target":"all"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(run(tool, "builder", "{}"), BeforeOutcome::Continue{});

  const auto asked = host_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ((*asked[0].payload)["reason"], R"(runs `make` for {"target":"all"})");
  // Without a reason the key is missing from the payload altogether; it is not sent as null.
  EXPECT_FALSE(asked[1].payload->contains("reason"));
}

// The stored key is "write_file::", with nothing taken from the arguments. Later calls therefore
// match whatever they contain, even text that is not JSON, and the host is asked a single time.
TEST_F(ApprovalMiddlewareTest, AnAlwaysGrantOfAToolWideScopeCoversEveryLaterCall) {
  const ControlledTool tool(
      ControlledTool::Options{.name = "write_file", .risk = true, .always_grant_scope = ""});
  host_.push(answer(R"({"decision":"allow","remember":true})"));
  EXPECT_EQ(run(tool, "write_file", R"({"file_path":"a"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(run(tool, "write_file", R"({"file_path":"/anything/else"})"),
            BeforeOutcome::Continue{});
  EXPECT_EQ(run(tool, "write_file", "not even JSON"), BeforeOutcome::Continue{});
  EXPECT_EQ(host_.asked().size(), 1u);
  EXPECT_TRUE(store_->inner.is_granted("write_file::"));
}

TEST_F(ApprovalMiddlewareTest, AllowOnceRemembersNothing) {
  const ControlledTool tool(
      ControlledTool::Options{.name = "write_file", .risk = true, .always_grant_scope = ""});
  host_.push(answer(R"({"decision":"allow"})"));
  // The scope "all" has no effect while remember is false. This counts as allowing once, so
  // neither the tool's key nor the shell-wide key may appear in the store.
  host_.push(answer(R"({"decision":"allow","remember":false,"grant_scope":"all"})"));
  EXPECT_EQ(run(tool, "write_file", "{}"), BeforeOutcome::Continue{});
  EXPECT_EQ(run(tool, "write_file", "{}"), BeforeOutcome::Continue{});
  EXPECT_EQ(host_.asked().size(), 2u);
  EXPECT_FALSE(store_->inner.is_granted("write_file::"));
  EXPECT_FALSE(store_->inner.is_granted("bash::*"));
}

TEST_F(ApprovalMiddlewareTest, AShellWideGrantCoversBothShellToolsAndNothingElse) {
  // Under a plain always answer the scope "rm" would give the key bash::rm. It is set here to show
  // that the shell-wide answer does not write that key.
  const ControlledTool bash(ControlledTool::Options{
      .name = "bash", .risk = true, .always_grant_scope = "rm", .allow_all_group = "bash"});
  const ControlledTool bash_start(
      ControlledTool::Options{.name = "bash_start", .risk = true, .allow_all_group = "bash"});
  // Claims the shell group although its calls are not named after a shell tool, so the group alone
  // must not be enough.
  const ControlledTool other(
      ControlledTool::Options{.name = "deploy", .risk = true, .allow_all_group = "bash"});
  // One answer has to serve the next three calls: it stores bash::*, which then covers a different
  // bash command and also bash_start.
  host_.push(answer(R"({"decision":"allow","remember":true,"grant_scope":"all"})"));

  EXPECT_EQ(run(bash, "bash", R"({"command":"rm -rf build"})"), BeforeOutcome::Continue{});
  EXPECT_TRUE(store_->inner.is_granted("bash::*"));
  EXPECT_FALSE(store_->inner.is_granted("bash::rm"));  // only the shell-wide key
  EXPECT_EQ(run(bash, "bash", R"({"command":"make"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(run(bash_start, "bash_start", R"({"command":"npm start"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(host_.asked().size(), 1u);

  // The key is checked under the name of the model's call: a shell tool called by another name
  // is asked about.
  host_.push(answer(R"({"decision":"deny"})"));
  host_.push(answer(R"({"decision":"deny"})"));
  EXPECT_EQ(run(other, "deploy", "{}"), BeforeOutcome::deny("denied by approval policy: deploy"));
  EXPECT_EQ(run(bash, "shell", R"({"command":"make"})"),
            BeforeOutcome::deny("denied by approval policy: bash"));
  // One question for the grant and two for the calls it does not cover. The key needs both the
  // group "bash" and a call named bash or bash_start.
  EXPECT_EQ(host_.asked().size(), 3u);
}

TEST_F(ApprovalMiddlewareTest, AShellWideGrantLeavesOutCallsOutsideTheShellGroup) {
  // A shell call its tool keeps out of the group (a sensitive or outside target) is asked about
  // after "allow all shell commands" as before it.
  const ControlledTool grouped(ControlledTool::Options{
      .name = "bash", .risk = true, .always_grant_scope = "", .allow_all_group = "bash"});
  // Its calls are named bash, just like those of the tool above, so the name alone would match
  // bash::*. Having no group is what sends the call back to the host.
  const ControlledTool kept_out(ControlledTool::Options{
      .name = "bash", .risk = true, .always_grant_scope = "rm -rf ~", .allow_all_group = {}});
  // Here the call's name fits but the group is "shell" rather than "bash", and the grant must not
  // stretch to it.
  const ControlledTool other_group(
      ControlledTool::Options{.name = "bash_start", .risk = true, .allow_all_group = "shell"});
  host_.push(answer(R"({"decision":"allow","remember":true,"grant_scope":"all"})"));
  host_.push(answer(R"({"decision":"deny"})"));
  host_.push(answer(R"({"decision":"deny"})"));

  EXPECT_EQ(run(grouped, "bash", R"({"command":"rm -rf build"})"), BeforeOutcome::Continue{});
  EXPECT_EQ(run(kept_out, "bash", R"({"command":"rm -rf ~"})"),
            BeforeOutcome::deny("denied by approval policy: bash"));
  EXPECT_EQ(run(other_group, "bash_start", R"({"command":"x"})"),
            BeforeOutcome::deny("denied by approval policy: bash_start"));
  EXPECT_EQ(host_.asked().size(), 3u);
}

// "allow_always" wins over the scope that comes with it: the key bash::make is written and bash::*
// is not, so the user has not opened the whole shell.
TEST_F(ApprovalMiddlewareTest, AllowAlwaysWithTheAllScopeGrantsOnlyTheCallKey) {
  const ControlledTool bash(
      ControlledTool::Options{.name = "bash", .risk = true, .always_grant_scope = "make"});
  host_.push(answer(R"({"decision":"allow_always","grant_scope":"all"})"));
  EXPECT_EQ(run(bash, "bash", R"({"command":"make"})"), BeforeOutcome::Continue{});
  EXPECT_TRUE(store_->inner.is_granted("bash::make"));
  EXPECT_FALSE(store_->inner.is_granted("bash::*"));
}

// A null answer means that nobody decided and gets the unresolved text. Any of the other broken
// shapes counts as an answer and is a plain denial. The calls are named "sh", yet the texts say
// "shell", the tool's own name.
TEST_F(ApprovalMiddlewareTest, NoAnswerIsNoUserDecisionAndAMalformedAnswerIsADenial) {
  const ControlledTool tool(ControlledTool::Options{.name = "shell", .risk = true});
  struct Case {
    std::string_view name;
    Json answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, std::string(kUnresolved)},
      {"a string", "allow", "denied by approval policy: shell"},
      {"an array", Json::array({"allow"}), "denied by approval policy: shell"},
      {"deny", answer(R"({"decision":"deny"})"), "denied by approval policy: shell"},
      {"wrong case", answer(R"({"decision":"ALLOW"})"), "denied by approval policy: shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.push(c.answer);
    EXPECT_EQ(run(tool, "sh", "{}"), BeforeOutcome::deny(c.reason));
  }
  // The loop repeats the same call, so one question per row also shows that neither a denial nor a
  // missing answer is remembered.
  EXPECT_EQ(host_.asked().size(), cases.size());
}

TEST(ApprovalMiddlewareAssemblyTest, EachInMemoryMiddlewareStartsWithoutGrants) {
  const ControlledTool tool(
      ControlledTool::Options{.name = "write_file", .risk = true, .always_grant_scope = ""});
  // Holds one answer for two middlewares. The first uses it and stores the grant, so its second
  // call passes without a question. The other starts with no grants, has to ask, finds no answer
  // left and reports the approval as unresolved, which makes two questions in total.
  ScriptedRequester host(std::vector<Json>{answer(R"({"decision":"allow_always"})")});
  ApprovalMiddleware first = ApprovalMiddleware::in_memory();
  ApprovalMiddleware second = ApprovalMiddleware::in_memory();
  ToolCall call{"c", "write_file", "{}"};
  EXPECT_EQ(first.before(call, tool, host.requests()), BeforeOutcome::Continue{});
  EXPECT_EQ(first.before(call, tool, host.requests()), BeforeOutcome::Continue{});
  EXPECT_EQ(second.before(call, tool, host.requests()),
            BeforeOutcome::deny(
                "approval unresolved for 'write_file': no decision received (driver "
                "disconnected, timed out, or cancelled) \xE2\x80\x94 internal channel failure, "
                "not a user denial"));
  EXPECT_EQ(host.asked().size(), 2u);
}

}  // namespace
}  // namespace vintrel::tools
