// Calling one tool middleware the way the engine's tool batch does, for guard tests: a call of a
// named tool (a ControlledTool that never runs) checked against a scripted host, and the result
// text the engine would record for a denial.
//
//   GuardCall checked = check_call(guard, "bash", bash_arguments("npm run dev"));
//   EXPECT_EQ(blocked_result(checked.outcome), "blocked: " + refusal);
//   EXPECT_TRUE(checked.asked.empty());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kernel/event.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/middleware.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_requester.h"

namespace kelvane::testing {

// The JSON arguments of a shell call running `command`.
[[nodiscard]] inline std::string bash_arguments(std::string_view command) {
  return vintrel::json::dump(vintrel::json::Json{{"command", command}});
}

// An approval answer with only its decision.
[[nodiscard]] inline vintrel::json::Json approval_answer(std::string_view decision) {
  return vintrel::json::Json{{"decision", decision}};
}

// "blocked: " and the reason of a denial, as the engine records it; none when the call goes on
// or is allowed.
[[nodiscard]] inline std::optional<std::string>
blocked_result(const vintrel::kernel::BeforeOutcome& outcome) {
  const auto reason = outcome.denial_reason();
  if (!reason) return std::nullopt;
  return "blocked: " + std::string(*reason);
}

struct GuardCall {
  vintrel::kernel::BeforeOutcome outcome;
  std::vector<vintrel::kernel::AgentEvent::Request> asked;
  std::string arguments_after;  // the call's arguments once the middleware saw them
};

// `middleware.before` on call "c1" of `tool` with `arguments`; the host answers from `answers`,
// then with null.
[[nodiscard]] inline GuardCall check_call(vintrel::kernel::ToolMiddleware& middleware,
                                          std::string_view tool, std::string_view arguments,
                                          std::vector<vintrel::json::Json> answers = {}) {
  ScriptedRequester host(std::move(answers));
  ControlledTool named({.name = std::string(tool)});
  vintrel::kernel::ToolCall call{"c1", std::string(tool), std::string(arguments)};
  vintrel::kernel::BeforeOutcome outcome = middleware.before(call, named, host.requests());
  return GuardCall{std::move(outcome), host.asked(), std::move(call.arguments)};
}

}  // namespace kelvane::testing
