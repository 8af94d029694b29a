/*
 * Checks that a tool call repeated within a turn is refused once another run would bring nothing
 * new: on the third call when the results were equal, on the sixth when they kept changing.
 * LoopGuardHarness plays the engine, with `before` deciding on a call and `after` recording its
 * result under the same call id. The middleware and the turn hook work on one LoopGuardShared, so
 * a new turn empties the history that the middleware counts in. Calls are compared by call_key,
 * which joins the tool name with the arguments in a normal form.
 */
#include "app/kernel_host/guards/loop_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"

namespace kelvane::loop_guard {
namespace {

using vintrel::kernel::ToolCall;
using vintrel::kernel::ToolResult;

// One agent's loop guard, driven the way the engine's tool batch does: before, then (when the
// call went on) after with the call's result.
class LoopGuardHarness {
 public:
  // Both the guard and the hook receive `shared_`, so it has to be declared ahead of them. The
  // callback captures `this` to log refused tools in `hits_`, which ties the harness to the place
  // where it was built.
  LoopGuardHarness()
      : shared_(std::make_shared<LoopGuardShared>()),
        guard_(shared_, [this](std::string_view tool) { hits_.emplace_back(tool); }),
        clear_(shared_) {}

  // The refusal, or none when the call ran and returned `output`.
  std::optional<std::string> run(std::string_view tool, std::string_view arguments,
                                 std::string_view output, bool is_error = false) {
    kelvane::testing::ScriptedRequester host(std::vector<vintrel::json::Json>{});
    kelvane::testing::ControlledTool named({.name = std::string(tool)});
    // Each call gets its own id ("c1", "c2", ...), because the result below carries only this id,
    // not the arguments, and `after` has to find the call that `before` saw.
    const std::string id = "c" + std::to_string(++calls_);
    ToolCall call{id, std::string(tool), std::string(arguments)};
    const auto outcome = guard_.before(call, named, host.requests());
    if (const auto reason = outcome.denial_reason()) return std::string(*reason);
    EXPECT_TRUE(outcome.asks_next());
    ToolResult result{.call_id = id, .output = std::string(output), .is_error = is_error};
    // The copy proves that the guard only observes: `after` gets a mutable result but must neither
    // edit it nor return a replacement.
    const ToolResult unchanged = result;
    EXPECT_EQ(guard_.after(result, &named), std::nullopt);
    EXPECT_EQ(result, unchanged);
    return std::nullopt;
  }

  // An empty conversation is enough here, since the history is cleared whatever the turn's
  // messages are.
  void new_turn() {
    vintrel::kernel::Conversation conversation;
    clear_.turn_start(conversation);
  }

  LoopGuardShared& shared() { return *shared_; }
  const std::vector<std::string>& hits() const { return hits_; }

 private:
  std::shared_ptr<LoopGuardShared> shared_;
  LoopGuardMiddleware guard_;
  LoopGuardClearHook clear_;
  std::vector<std::string> hits_;
  int calls_ = 0;
};

constexpr std::string_view kGrep = R"({"pattern":"TODO","path":"src"})";

TEST(LoopGuardTest, TheThirdIdenticalGrepWithIdenticalOutputIsRefused) {
  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("grep", kGrep, "src/a.cpp:3: TODO"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "src/a.cpp:3: TODO"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "src/a.cpp:3: TODO"),
            "[Loop guard] `grep` has already run 2 time(s) this turn with identical arguments, "
            "identical output, and no state change in between. The result is stable — it is what "
            "it is, and running it again returns the same thing. Something else has to change: a "
            "different command, different files to read, an edit that moves the code forward, or "
            "a question to the user. If you mention this to the user, say what the command showed "
            "and what you are trying next — this is a signal about the approach, not an error to "
            "report.");
  // A refusal is not recorded: the count stays at 2.
  EXPECT_EQ(loop.run("grep", kGrep, "x"),
            vintrel::text::fill_text(kLoopStableRefusal, {"grep", "2"}));
  // The callback fires once per refusal, so a call that is refused twice is reported twice.
  EXPECT_EQ(loop.hits(), (std::vector<std::string>{"grep", "grep"}));
}

TEST(LoopGuardTest, ChangingOutputsRunUntilTheSixthCall) {
  LoopGuardHarness loop;
  // No two outputs are equal, so the limit for stable results does not apply and five runs pass.
  // The sixth is refused with the other message, which reports the 5 recorded runs.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loop.run("bash", R"({"command":"date"})", "run " + std::to_string(i)), std::nullopt);
  }
  EXPECT_EQ(loop.run("bash", R"({"command":"date"})", "run 6"),
            "[Loop guard] `bash` has already run 5 time(s) this turn with identical arguments. "
            "What comes back differs only in incidental detail (timing, ordering, cache state) — "
            "another run carries no new information. Something else has to change: a different "
            "command or filter, different files to read, an edit that moves the code forward, or "
            "a question to the user. If you mention this to the user, say what the command showed "
            "and what you are trying next — this is a signal about the approach, not an error to "
            "report.");
}

// The success flag is part of what makes two results identical. When the third call is judged, the
// history holds "out" as a failure and "out" as a success, so it may run although the texts match.
TEST(LoopGuardTest, SameOutputWithDifferentSuccessIsNotStable) {
  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("bash", R"({"command":"make"})", "out", true), std::nullopt);
  EXPECT_EQ(loop.run("bash", R"({"command":"make"})", "out", false), std::nullopt);
  EXPECT_EQ(loop.run("bash", R"({"command":"make"})", "out"), std::nullopt);
}

TEST(LoopGuardTest, KeyOrderAndWhiteSpaceDoNotMakeCallsDiffer) {
  struct Case {
    std::string_view name;
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Objects are compared with sorted keys at every depth and without blanks between tokens, while
  // array order and the blanks inside strings still count. Arguments that do not parse are
  // compared as raw text, so there a single added blank makes a different call.
  const Case cases[] = {
      {"key order", R"({"a":1,"b":{"y":2,"x":[1,{"q":1,"p":2}]}})",
       R"({ "b" : {"x":[1, {"p":2,"q":1}], "y":2}, "a":1 })", true},
      {"white space", R"({"a":"x y"})", " {\n\"a\" :\t\"x y\"}\n", true},
      {"values differ", R"({"a":"x y"})", R"({"a":"x  y"})", false},
      {"not JSON compares as text", R"({"a":)", R"({"a":)", true},
      {"not JSON with other white space", R"({"a":)", R"({ "a":)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_key("grep", c.a) == call_key("grep", c.b), c.same);
  }
  EXPECT_NE(call_key("grep", "{}"), call_key("glob", "{}"));
  // The length is given because the key holds a NUL between name and arguments, at which a plain
  // literal would end: 4 bytes for "grep", 1 for the NUL and 13 for the sorted JSON make 18.
  EXPECT_EQ(call_key("grep", R"({"b":1,"a":2})"), std::string("grep\0{\"a\":2,\"b\":1}", 18));

  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("grep", R"({"pattern":"x","path":"."})", "o"), std::nullopt);
  EXPECT_EQ(loop.run("grep", R"({"path":".", "pattern":"x"})", "o"), std::nullopt);
  EXPECT_TRUE(loop.run("grep", "{\n  \"pattern\": \"x\", \"path\": \".\"\n}", "o").has_value());
}

TEST(LoopGuardTest, OnlyASuccessfulNewWriteResetsTheCount) {
  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  // A failed edit and a differing read in between do not reset it.
  EXPECT_EQ(loop.run("edit_file", R"({"path":"a.cpp","old":"x","new":"y"})", "no match", true),
            std::nullopt);
  EXPECT_EQ(loop.run("read_file", R"({"path":"a.cpp"})", "text"), std::nullopt);
  EXPECT_TRUE(loop.run("grep", kGrep, "same").has_value());
  // A successful edit with new arguments does.
  EXPECT_EQ(loop.run("edit_file", R"({"path":"a.cpp","old":"x","new":"z"})", "edited"),
            std::nullopt);
  // What gathered before the edit is gone, and the one entry left is the edit itself. It differs
  // from the failed edit above in its "new" value, so it counts as a new call.
  EXPECT_EQ(loop.shared().history_size(), 1U);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  // The same edit again is no progress: the history is kept and grep stays refused.
  EXPECT_EQ(loop.run("edit_file", R"({"path":"a.cpp","old":"x","new":"z"})", "edited"),
            std::nullopt);
  EXPECT_TRUE(loop.run("grep", kGrep, "same").has_value());
}

TEST(LoopGuardTest, ANewTurnStartsFromAnEmptyHistory) {
  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  // Without this call the next grep would be the third identical one and would be refused.
  loop.new_turn();
  EXPECT_EQ(loop.shared().history_size(), 0U);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_TRUE(loop.run("grep", kGrep, "same").has_value());
}

TEST(LoopGuardTest, TheHistoryKeepsTheNewest32Entries) {
  LoopGuardHarness loop;
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);
  // Two greps and 30 reads of different files fill the history to exactly 32. The refused grep
  // that follows adds nothing, but the read of "g" is entry 33 and pushes out the oldest grep. One
  // grep is then left, so the next one counts as the second and runs.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(loop.run("read_file", R"({"path":"f)" + std::to_string(i) + R"("})", "t"),
              std::nullopt);
  }
  EXPECT_EQ(loop.shared().history_size(), 32U);
  EXPECT_TRUE(loop.run("grep", kGrep, "same").has_value());  // both greps still held
  EXPECT_EQ(loop.run("read_file", R"({"path":"g"})", "t"), std::nullopt);
  EXPECT_EQ(loop.shared().history_size(), 32U);
  EXPECT_EQ(loop.run("grep", kGrep, "same"), std::nullopt);  // the oldest grep dropped
}

TEST(LoopGuardTest, ResultsOfUnknownCallsAreIgnored) {
  LoopGuardShared shared;
  // The deleter does nothing because `shared` lives on the stack; it is declared first and so
  // outlives the guard. No call goes through `before` here, so the guard knows no id and must
  // record nothing.
  LoopGuardMiddleware guard(std::shared_ptr<LoopGuardShared>(&shared, [](auto*) {}), nullptr);
  ToolResult result{.call_id = "never-started", .output = "x"};
  EXPECT_EQ(guard.after(result, nullptr), std::nullopt);
  EXPECT_EQ(shared.history_size(), 0U);
  EXPECT_NE(output_hash("a"), output_hash("b"));
  EXPECT_EQ(output_hash("same"), output_hash("same"));
}

}  // namespace
}  // namespace kelvane::loop_guard
