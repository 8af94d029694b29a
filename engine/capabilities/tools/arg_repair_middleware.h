// RepairToolArgsMiddleware: repairs every tool call's arguments before the tool, and the gates
// after this one, see them.
//
// The arguments are rewritten with `repair_tool_args`; then string values whose property schema
// asks for an array or an object (and not a string) are parsed into real ones, since models often
// send `"todos": "[{...}]"` where the tool expects the array itself. The middleware never denies,
// keeps no state and says nothing about what it changed: to the tool a repaired call looks like a
// well-formed one.
//
//   builder = std::move(builder).middleware(std::make_shared<RepairToolArgsMiddleware>());
#pragma once

#include <set>
#include <string>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/middleware.h"

namespace vintrel::tools {

class RepairToolArgsMiddleware final : public kernel::ToolMiddleware {
 public:
  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;
};

// The JSON type names a property schema allows: its `type` (a name or a list of names) and those
// of the members of its `anyOf`, `oneOf` and `allOf`, down to 8 levels of nesting.
[[nodiscard]] std::set<std::string> collect_schema_types(const json::Json& schema);

}  // namespace vintrel::tools
