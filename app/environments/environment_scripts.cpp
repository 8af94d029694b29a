/*
 * Runs a stored script through `sh` and turns what happened into a text log. `choose_script` picks
 * the text, and both `run_script` and `run_environment_cleanup` go through the internal `run`,
 * which returns the log with a success flag. The first hands back the log alone; the second finds
 * the environment in the store, returns quietly when there is nothing to run, and uses the flag to
 * decide whether the end of the log is reported. Nothing is kept between runs.
 */
#include "app/environments/environment_scripts.h"

#include <cstddef>
#include <string>
#include <vector>

#include "app/environments/environment_store.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/deadline.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::environments {
namespace {

namespace world = vintrel::world;

constexpr std::string_view kShell = "sh";
constexpr std::string_view kCleanupKind = "cleanup";
constexpr std::string_view kLogTag = "environments";
// The last lines of a failed cleanup's log that go to standard error: its output may be long,
// and the outcome and the errors before it are at the end.
constexpr std::size_t kReportedLogLines = 20;

// Builds for anything but an Apple platform take the Linux entry, and `windows` is never looked at
// here. The reference points into `scripts`.
const std::string& platform_text(const OsScripts& scripts) {
#if defined(__APPLE__)
  return scripts.macos;
#else
  return scripts.linux_text;
#endif
}

bool is_blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// A stream's text as the log shows it: decoded with invalid bytes replaced, trimmed, on its own
// line; nothing when it is blank.
std::string output_lines(std::string_view bytes) {
  const std::string text = vintrel::utf8::decode_lossy(bytes);
  // `trimmed` points into `text`, so the decoded string must stay a named local until the result
  // is built.
  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.empty()) return {};
  return std::string(trimmed) + "\n";
}

std::string exited_with_error(std::string_view kind) {
  return "[warn] " + std::string(kind) + " script exited with an error\n";
}

// One run's log, and whether the script ran to a zero exit status.
struct ScriptRun {
  std::string log;
  bool succeeded = false;
};

ScriptRun run(std::string_view kind, std::string_view script, std::string_view working_dir,
              const ProjectEnvironment& environment, std::string_view project_path,
              std::string_view worktree_path, const vintrel::Clock& clock) {
  const std::string kind_text(kind);
  // Only `log` is given here; `succeeded` stays false, so each early return below counts as a
  // failure.
  ScriptRun out{"[info] Running " + kind_text + " script (" + environment.name + ")\n"};
  world::Command command{std::string(kShell)};
  command.arg("-c").arg(script).current_dir(std::string(working_dir));
  command.set_env("KELVANE_WORKTREE_PATH", worktree_path)
      .set_env("KELVANE_PROJECT_PATH", project_path)
      .set_env("RUROZ_WORKTREE_PATH", worktree_path)
      .set_env("RUROZ_PROJECT_PATH", project_path);
  for (const EnvVar& variable : environment.variables) {
    // Only the name is trimmed: key " PORT " with value "80 " sets PORT to "80 ".
    const std::string_view name = vintrel::utf8::trim(variable.key);
    if (!name.empty()) command.set_env(name, variable.value);
  }
  const auto ran =
      world::run_command(command, {.deadline = vintrel::Deadline::after(clock, kScriptTimeout),
                                   .max_output_bytes = kMaxScriptOutputBytes});
  if (!ran && ran.error().kind == world::ProcessError::Kind::TimedOut) {
    out.log += "[warn] " + kind_text + " script ran longer than " +
               std::to_string(kScriptTimeout.count()) + " minutes and was stopped\n";
    out.log += exited_with_error(kind);
    return out;
  }
  if (!ran) {
    out.log += "[warn] failed to run " + kind_text + " script: " + ran.error().message + "\n";
    return out;
  }
  // Standard output comes whole before standard error, so the log does not show how the two were
  // interleaved.
  out.log += output_lines(ran->stdout);
  out.log += output_lines(ran->stderr);
  if (ran->stdout_truncated || ran->stderr_truncated) {
    out.log += "[warn] " + kind_text + " script output was cut at " +
               std::to_string(kMaxScriptOutputBytes) + " bytes per stream\n";
  }
  // `code` counts only for a process that exited by itself; one ended by a signal fails whatever
  // `code` holds.
  out.succeeded = ran->status.exited && ran->status.code == 0;
  out.log += out.succeeded ? "[info] " + kind_text + " script finished\n" : exited_with_error(kind);
  return out;
}

}  // namespace

std::optional<std::string> choose_script(const OsScripts& scripts) {
  const std::string& own = platform_text(scripts);
  // With default "make" and a platform entry of two spaces, the entry is blank and "make" is
  // returned.
  if (!is_blank(own)) return own;
  if (!is_blank(scripts.default_text)) return scripts.default_text;
  return std::nullopt;
}

std::string run_script(std::string_view kind, std::string_view script, std::string_view working_dir,
                       const ProjectEnvironment& environment, std::string_view project_path,
                       std::string_view worktree_path, const vintrel::Clock& clock) {
  return run(kind, script, working_dir, environment, project_path, worktree_path, clock).log;
}

void run_environment_cleanup(std::string_view environment_key, std::string_view project_path,
                             std::string_view worktree_path, const vintrel::Clock& clock) {
  const std::optional<ProjectEnvironment> environment = get(environment_key);
  if (!environment) return;
  const std::optional<std::string> script = choose_script(environment->cleanup);
  if (!script) return;
  const ScriptRun ran =
      run(kCleanupKind, *script, project_path, *environment, project_path, worktree_path, clock);
  if (ran.succeeded) return;
  vintrel::log::line(kLogTag, "cleanup script of " + std::string(environment_key) +
                                  " failed for worktree " + std::string(worktree_path));
  std::vector<std::string_view> lines;
  std::string_view rest = ran.log;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    // Without a newline left, `end` is `npos`: the line was all of `rest`, which must then be
    // emptied by hand because `end + 1` would wrap to 0 and repeat it forever. A final newline
    // adds no empty line: "a\nb\n" gives "a" and "b".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // The comparison keeps the unsigned subtraction from wrapping: 50 lines start at index 30, 5
  // lines at 0.
  const std::size_t first = lines.size() > kReportedLogLines ? lines.size() - kReportedLogLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) vintrel::log::line(kLogTag, lines[i]);
}

}  // namespace kelvane::environments
