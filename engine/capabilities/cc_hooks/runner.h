// Running one command hook and reading its answer.
//
// A hook runs as `sh -c <command>` in the project directory, with the event's payload (one compact
// JSON object) on standard input and `VINTREL_PROJECT_DIR` / `CLAUDE_PROJECT_DIR` (and, for a
// plugin's hook, `VINTREL_PLUGIN_ROOT` / `CLAUDE_PLUGIN_ROOT`) set. Its answer is the last
// non-blank line of standard output read as JSON; exit status 2 with no answer is a block whose
// text is what the hook printed, unless that text shows the hook's own command failed. A hook past
// its time-out on `clock` is killed with its whole process group and gives nothing.
//
//   auto run = run_command_hook(hook, project_dir, payload, Clock::real());
//   if (run) {
//     auto decision = read_decision(run->stdout);
//     if (!decision && run->exit_code == 2) blocked = deliberate_block_reason(run->stdout,
//     run->stderr);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace vintrel::cc_hooks {

// One run that completed within its time-out.
struct HookRun {
  std::optional<std::int32_t> exit_code;  // none when a signal ended it
  std::string stdout;
  std::string stderr;
};

// `sh -c command_line`.
[[nodiscard]] world::Command shell_command(std::string_view command_line);

// Runs `hook` with `payload` on standard input. None when it could not start, its output could
// not be collected, it passed its time-out or `cancel` fired (the group is then killed).
[[nodiscard]] std::optional<HookRun>
run_command_hook(const HookConfig& hook, std::string_view project_dir, std::string_view payload,
                 const Clock& clock, const CancellationToken& cancel = CancellationToken::never());

// The last non-blank line of `stdout`, trimmed and parsed; none when there is none or it is not
// JSON (earlier lines are not tried).
[[nodiscard]] std::optional<json::Json> last_json_line(std::string_view stdout_text);

// What a hook that exited with status 2 and gave no decision says: standard output trimmed, else
// standard error trimmed; none when empty or when it shows that the command itself failed.
[[nodiscard]] std::optional<std::string> deliberate_block_reason(std::string_view stdout_text,
                                                                 std::string_view stderr_text);

struct HookSpecific {
  std::optional<std::string> permission_decision;         // "allow", "ask" or "deny"
  std::optional<std::string> permission_decision_reason;  // preferred over `reason`
  std::optional<std::string> updated_input;               // compact JSON, preferred over `args`
  std::optional<std::string> updated_tool_output;
  std::optional<std::string> additional_context;
};

// A hook's answer; every member optional, null read as absent.
struct Decision {
  std::optional<std::string> action;    // "block", "allow", "modify"
  std::optional<std::string> decision;  // "block"
  std::optional<std::string> reason;
  std::optional<std::string> args;  // compact JSON
  std::optional<HookSpecific> hook_specific;
};

// The answer line of `stdout_text` (`last_json_line`) read as a `Decision`; none when there is no
// answer or it has another shape (not an object, a member of the wrong type).
[[nodiscard]] std::optional<Decision> read_decision(std::string_view stdout_text);

// What one or more pre-tool hooks decided, weakest first.
struct PreToolOutcome {
  enum class Kind { Continue, Allow, Ask, Deny };
  Kind kind = Kind::Continue;
  std::string text;  // the note of Allow, the reason of Ask or Deny

  friend bool operator==(const PreToolOutcome&, const PreToolOutcome&) = default;
};

// The outcome kept of `so_far` and `next`: the higher rank, `next` on equal ranks.
[[nodiscard]] PreToolOutcome stronger(PreToolOutcome so_far, PreToolOutcome next);

}  // namespace vintrel::cc_hooks
