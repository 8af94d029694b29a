/*
 * Pins what a tool gate can answer before a call and what it may do to the call and its result. A
 * table checks three questions on each BeforeOutcome form: whether the next gate is asked, what
 * the denial reason is and whether the turn stops. A small gate then shows that before can edit
 * the call in place and that the inherited after leaves the result alone.
 */
#include "engine/kernel/middleware.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/event.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

TEST(BeforeOutcomeTest, EachFormSaysWhatTheBatchDoesWithTheCall) {
  struct Case {
    std::string_view name;
    BeforeOutcome outcome;
    bool asks_next;
    std::optional<std::string_view> reason;
    bool stops_turn;
  };
  // Only Continue and Proceed pass the call on. Allow ends the questioning without a reason, and a
  // plain denial gives a reason but lets the turn go on.
  const std::vector<Case> cases = {
      {"continue", BeforeOutcome::Continue{}, true, std::nullopt, false},
      {"proceed is continue", BeforeOutcome::Proceed{}, true, std::nullopt, false},
      {"allow", BeforeOutcome::Allow{}, false, std::nullopt, false},
      {"deny", BeforeOutcome::deny("not here"), false, "not here", false},
      {"deny and stop", BeforeOutcome::DenyAndStop{"budget"}, false, "budget", true},
      {"deny and stop with notice",
       BeforeOutcome::DenyAndStopWithNotice{"fuse", PolicyNotice{"fuse blown", 3}}, false, "fuse",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.asks_next(), c.asks_next);
    EXPECT_EQ(c.outcome.denial_reason(), c.reason);
    EXPECT_EQ(c.outcome.stops_turn(), c.stops_turn);
  }
  EXPECT_EQ(BeforeOutcome::deny("why"), BeforeOutcome(BeforeOutcome::Deny{"why"}));
}

// A gate that repairs a trailing comma in the arguments and defines no `after`.
class RepairingGate final : public ToolMiddleware {
 public:
  BeforeOutcome before(ToolCall& call, const Tool&, const RequestCtx&) override {
    // Erases one character just before the closing brace: {"a":1,} has 8 characters, so index 6,
    // the comma, goes. A space between comma and brace would prevent the match.
    if (call.arguments.ends_with(",}")) call.arguments.erase(call.arguments.size() - 2, 1);
    return BeforeOutcome::Continue{};
  }
};

TEST(ToolMiddlewareTest, BeforeMayRewriteTheCallAndAfterDefaultsToNothing) {
  auto [events, receiver] = Channel<AgentEvent>::open();
  RequestCtx requests(events, std::nullopt);
  kelvane::testing::ControlledTool tool;
  RepairingGate gate;

  ToolCall call{"call_1", "controlled", R"({"a":1,})"};
  EXPECT_TRUE(gate.before(call, tool, requests).asks_next());
  EXPECT_EQ(call.arguments, R"({"a":1})");

  ToolResult result{.call_id = "call_1", .output = "done"};
  const ToolResult original = result;
  EXPECT_EQ(gate.after(result, &tool), std::nullopt);
  // The tool pointer may be null, and the default must cope with that as well.
  EXPECT_EQ(gate.after(result, nullptr), std::nullopt);
  EXPECT_EQ(result, original);
}

}  // namespace
}  // namespace vintrel::kernel
