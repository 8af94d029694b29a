/*
 * Turns one configured hook into a shell process and turns what that process printed into a typed
 * answer. The run collects the exit status and both output streams; the reading functions are pure
 * text work on those streams, so they can be called in any order once a run exists. A caller
 * normally tries the decision first and falls back to the block text when the exit status is 2.
 * With several hooks, the outcomes are folded one after another into the strongest.
 */
#include "engine/capabilities/cc_hooks/runner.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/capabilities/process_utils.h"
#include "engine/capabilities/tools/bash/output_text.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::cc_hooks {
namespace {

using json::Json;

// Texts that show a hook's own command failed rather than refused.
constexpr std::array<std::string_view, 6> kBrokenHookMarks = {
    "can't open file",     "command not found", "cannot execute",
    "ModuleNotFoundError", "No module named",   "ImportError",
};

// Time-outs longer than this (about 290 years would overflow the clock) never pass.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 50;

Deadline deadline_for(const HookConfig& hook, const Clock& clock) {
  if (hook.timeout_ms > kLongestTimeoutMs) return Deadline::never();
  return Deadline::after(clock, std::chrono::milliseconds(hook.timeout_ms));
}

// Relies on the declaration order of `Kind`: Continue is 0, Allow 1, Ask 2, Deny 3. Reordering the
// enumerators would change which hook wins.
int rank(PreToolOutcome::Kind kind) {
  return static_cast<int>(kind);
}

// Reads `member` of `object` into `out`: absent or null leave it empty; another type fails.
bool read_text(const Json& object, std::string_view member, std::optional<std::string>& out) {
  const auto found = object.find(member);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Cannot fail: a value of whatever type is kept as its JSON text, so an object {"a":1} arrives as
// that text and a string keeps its quotes.
void read_any(const Json& object, std::string_view member, std::optional<std::string>& out) {
  const auto found = object.find(member);
  if (found != object.end() && !found->is_null()) out = json::dump(*found);
}

// `ok` turns false when the value has the wrong shape, which makes `read_decision` drop the whole
// answer. A null leaves `ok` as it was and counts as absent.
std::optional<HookSpecific> read_specific(const Json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    ok = false;
    return std::nullopt;
  }
  HookSpecific specific;
  // The chain stops at the first member of the wrong type; the half-filled result is still
  // returned, but the caller discards it because `ok` is false.
  ok = read_text(value, "permissionDecision", specific.permission_decision) &&
       read_text(value, "permissionDecisionReason", specific.permission_decision_reason) &&
       read_text(value, "updatedToolOutput", specific.updated_tool_output) &&
       read_text(value, "additionalContext", specific.additional_context);
  read_any(value, "updatedInput", specific.updated_input);
  return specific;
}

}  // namespace

world::Command shell_command(std::string_view command_line) {
  world::Command command("sh");
  // The command line stays one argument, so quoting, pipes and variables in it are left to the
  // shell.
  command.arg("-c").arg(command_line);
  return command;
}

std::optional<HookRun> run_command_hook(const HookConfig& hook, std::string_view project_dir,
                                        std::string_view payload, const Clock& clock,
                                        const CancellationToken& cancel) {
  world::Command command = shell_command(hook.command);
  if (!project_dir.empty()) {
    command.set_env("VINTREL_PROJECT_DIR", project_dir).set_env("CLAUDE_PROJECT_DIR", project_dir);
    std::error_code error;
    const std::filesystem::path dir(project_dir);
    // The overload with an error code does not throw for a directory that is gone; the hook then
    // runs without its directory being set here.
    if (std::filesystem::is_directory(dir, error)) command.current_dir(dir);
  }
  capabilities::process_utils::apply_utf8_locale_env(command);
  command.stdin_from(world::Stdio::Pipe)
      .stdout_to(world::Stdio::Pipe)
      .stderr_to(world::Stdio::Pipe);
  if (hook.plugin_root) {
    const std::string root = utf8::decode_lossy(hook.plugin_root->native());
    command.set_env("CLAUDE_PLUGIN_ROOT", root).set_env("VINTREL_PLUGIN_ROOT", root);
  }
  // The deadline covers the start, the payload and the wait; at it the whole group is killed, so
  // programs the hook started in the background end with it.
  auto output = world::run_command(
      command,
      {.deadline = deadline_for(hook, clock), .cancel = cancel, .input = std::string(payload)});
  if (!output) return std::nullopt;
  HookRun run;
  // After a signal the code stays empty, and an empty optional does not equal 2, so a killed hook
  // cannot pass for a block.
  if (output->status.exited) run.exit_code = output->status.code;
  run.stdout = tools::bash::decode_output(output->stdout);
  run.stderr = tools::bash::decode_output(output->stderr);
  return run;
}

// For the lines "log", {"a":1} and a blank one, the result is the object. `last` is a view into
// the caller's text, so nothing is copied until the parse.
std::optional<Json> last_json_line(std::string_view stdout_text) {
  std::string_view rest = stdout_text;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::trim(line).empty()) last = utf8::trim(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (last.empty()) return std::nullopt;
  auto parsed = json::parse_strict(last);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> deliberate_block_reason(std::string_view stdout_text,
                                                   std::string_view stderr_text) {
  std::string_view candidate = utf8::trim(stdout_text);
  if (candidate.empty()) candidate = utf8::trim(stderr_text);
  if (candidate.empty()) return std::nullopt;
  // The marks are looked for, case-sensitively, in the chosen stream alone. With empty output and
  // "sh: foo: command not found" on standard error, no reason is returned and the call is not
  // blocked.
  for (std::string_view mark : kBrokenHookMarks) {
    if (candidate.find(mark) != std::string_view::npos) return std::nullopt;
  }
  return std::string(candidate);
}

std::optional<Decision> read_decision(std::string_view stdout_text) {
  const std::optional<Json> value = last_json_line(stdout_text);
  if (!value || !value->is_object()) return std::nullopt;
  Decision decision;
  bool ok = read_text(*value, "action", decision.action) &&
            read_text(*value, "decision", decision.decision) &&
            read_text(*value, "reason", decision.reason);
  read_any(*value, "args", decision.args);
  if (ok) {
    const auto specific = value->find("hookSpecificOutput");
    if (specific != value->end()) decision.hook_specific = read_specific(*specific, ok);
  }
  if (!ok) return std::nullopt;
  return decision;
}

// Ask followed by Allow stays Ask; two Denies keep the later text.
PreToolOutcome stronger(PreToolOutcome so_far, PreToolOutcome next) {
  return rank(next.kind) >= rank(so_far.kind) ? std::move(next) : std::move(so_far);
}

}  // namespace vintrel::cc_hooks
