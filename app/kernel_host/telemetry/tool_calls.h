// TelemetryMiddleware: the tool middleware that writes one `tool_telemetry` row per tool call,
// with the call's classification (category, read-only, destructive, approval, writes outside the
// workspace) and the kind of its failure.
//
// The agent assembly appends one per agent. `before` classifies the call and notes its start;
// `after` classifies the outcome and writes the row. It never changes, refuses or delays a call
// beyond the row's write, and it never fails the call: a failure is one "[telemetry] ..." line.
//
//   builder = std::move(builder).middleware(
//       std::make_shared<TelemetryMiddleware>(session_id, account_id));
//
//   describe_tool_call("bash", R"({"command":"git status | grep foo"})").read_only;  // true
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/tool_descriptor.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/middleware.h"

namespace kelvane::telemetry {

using tool_descriptor::ToolDescriptor;

// The start record of one call, from `before` to `after`.
struct ToolStart {
  std::string tool;
  std::int64_t started_at = 0;
  vintrel::TimePoint instant{};
  std::optional<std::string> skill_name;
  ToolDescriptor descriptor;
  bool sensitive = false;
};

// The sensitive-path matcher of the product directories (engine home and dot-directory), read
// anew on every call.
[[nodiscard]] vintrel::tools::SensitivePaths sensitive_paths();

// Whether a tool call's arguments (or a command) reference a sensitive path of the product.
[[nodiscard]] bool sensitive_paths_for_product(std::string_view arguments);

// `describe_tool` refined by the arguments: a shell call's risk and read-only flag, a file
// write's targets.
[[nodiscard]] ToolDescriptor describe_tool_call(std::string_view name, std::string_view arguments);

// True when every piece of a pipeline runs one of a few listing and reading programs (or a
// read-only git command), and nothing redirects, chains or substitutes.
[[nodiscard]] bool bash_command_looks_read_only(std::string_view command);

// The paths a file-writing call names; none when the tool is not one of the four writers or its
// arguments do not say.
[[nodiscard]] std::optional<std::vector<std::string>> write_targets(std::string_view name,
                                                                    std::string_view arguments);

// True for a path that may leave the workspace: absolute, home-relative, a drive, a variable or
// substitution, or one that climbs with "..". An empty path counts as outside.
[[nodiscard]] bool target_looks_outside_workspace(std::string_view path);

// The `error_kind` of a failed call's output: "cancelled", "timeout", "permission", "not_found",
// "bad_args", "nonzero_exit" or "other".
[[nodiscard]] std::string_view tool_error_kind(std::string_view output);

class TelemetryMiddleware final : public vintrel::kernel::ToolMiddleware {
 public:
  TelemetryMiddleware(std::string session_id, std::optional<std::string> account_id,
                      const vintrel::Clock& clock = vintrel::Clock::real());

  // Always lets the call go on.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  // Writes the row; the result is left as it is.
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  std::string session_id_;
  std::optional<std::string> account_id_;
  const vintrel::Clock* clock_;
  std::mutex mutex_;
  std::map<std::string, ToolStart, std::less<>> starts_;
};

}  // namespace kelvane::telemetry
