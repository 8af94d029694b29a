#include "engine/capabilities/tools/bash/bash_tool.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "engine/capabilities/tools/bash/output_text.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/world/local_shell.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

constexpr std::string_view kName = "bash";

constexpr std::string_view kDescriptionLines[] = {
    "Run a shell command in the working directory and return its combined stdout/stderr and exit "
    "code. Default timeout 60s (max 300). Destructive commands (recursive force delete, sudo, dd, "
    "history rewrites, …) are flagged risky and may require approval.",
    "Prefer the dedicated tools over bash for file operations — they are gitignore-aware, "
    "cross-platform, and cheaper: read_file to read a file (NOT cat/head/tail), grep to search "
    "file contents (NOT grep/rg), glob to find files by name (NOT find/fd), list_directory for a "
    "directory tree (NOT ls), edit_file to MODIFY a file and write_file to create/overwrite one. "
    "NEVER edit a file with a shell command (sed/awk/perl -i, or `>`/`>>`/tee redirection) — it "
    "corrupts indentation and encoding (especially on Windows) and cascades; if edit_file reports "
    "it can't find your text, RE-READ the file and copy the exact text, or rewrite the whole file "
    "with write_file — do not fall back to sed. Reserve bash for real shell work — git, builds, "
    "package managers, running commands — and for pipelines / aggregation (wc, sort, uniq, awk, "
    "git log) the dedicated tools can't do.",
    "This shell is NON-INTERACTIVE: stdin is not connected to a terminal, so a program cannot be "
    "driven with typed input once started. Do NOT launch REPLs (python/node/irb), editors "
    "(vim/nano), pagers (less/more), or full-screen/monitor programs (top/htop, the mysql/psql "
    "prompt) — they can't receive input and just block until the timeout. Run the work "
    "non-interactively instead: `python3 -c '…'` (or a script file), `git --no-pager …`, "
    "`mysql -e '…'`.",
};

constexpr std::string_view kExpectedArguments = R"({"command":"<shell command>"}.)";
constexpr std::string_view kCancelled = "bash: cancelled before completion.";

struct Args {
  std::string command;
  std::optional<std::uint64_t> timeout;  // seconds
};

Result<Args, std::string> read_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"command", "timeout"});
  if (!parsed) return Err(std::move(parsed).error());
  Args args;
  args.command = parsed->required<std::string>("command");
  args.timeout = parsed->optional<std::uint64_t>("timeout");
  VINTREL_TRY_VOID(parsed->status());
  return args;
}

std::string clamp_note(std::uint64_t limit, std::uint64_t requested) {
  return "\n\n(note: `timeout` clamped to " + std::to_string(limit) + "s — this tool allows 1–" +
         std::to_string(kMaxTimeoutSeconds) + "s; you requested " + std::to_string(requested) +
         "s.)";
}

std::string timed_out_text(std::uint64_t limit) {
  if (limit < kMaxTimeoutSeconds) {
    return "bash: timed out after " + std::to_string(limit) +
           "s — pass a larger `timeout` (up to " + std::to_string(kMaxTimeoutSeconds) +
           "s) if this command legitimately needs longer, or run it with `bash_start` to "
           "background it.";
  }
  return "bash: timed out after " + std::to_string(limit) +
         "s, which is this tool's maximum. A longer single command is not available — run it "
         "with `bash_start` (it backgrounds the command and returns immediately), then collect "
         "output with `bash_poll` and stop it with `bash_kill`.";
}

// The notice put where the middle of an overlong stream was left out.
std::string omitted_notice(std::uint64_t omitted) {
  return "[" + std::to_string(omitted) + " bytes of output omitted — only the first " +
         std::to_string(world::kCollectedHeadBytes) + " and the last " +
         std::to_string(world::kCollectedTailBytes) +
         " bytes are kept; redirect the output to a file and search or read it in parts to see "
         "the rest]";
}

// The head of a cut stream without the UTF-8 character the cut split, when that leaves UTF-8.
std::string_view without_cut_end(std::string_view head) {
  if (utf8::is_valid(head)) return head;
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const auto b = static_cast<unsigned char>(head[head.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::string_view whole = head.substr(0, head.size() - back);
    return b >= 0xC0 && utf8::is_valid(whole) ? whole : head;
  }
  return head;
}

// The tail of a cut stream without the rest of the UTF-8 character the cut split, when that
// leaves UTF-8.
std::string_view without_cut_start(std::string_view tail) {
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() &&
         (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  if (skip == 0 || !utf8::is_valid(tail.substr(skip))) return tail;
  return tail.substr(skip);
}

void end_line(std::string& text) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
}

// One collected stream as text: decoded, cleaned, and with a notice in place of the bytes that
// were left out of its middle.
std::string stream_text(const world::Shell& shell, std::string_view kept, std::uint64_t omitted) {
  const world::KeptOutput parts = world::kept_output(kept, omitted);
  if (parts.omitted == 0) return sanitize_terminal_output(shell.decode(parts.head));
  // Head and tail are decoded apart: each may need its own guess, and the notice between them
  // must not be read as part of either encoding.
  std::string text = sanitize_terminal_output(shell.decode(without_cut_end(parts.head)));
  end_line(text);
  text += omitted_notice(parts.omitted);
  text += '\n';
  text += sanitize_terminal_output(shell.decode(without_cut_start(parts.tail)));
  return text;
}

std::string result_text(const world::Shell& shell, const world::Collected& collected) {
  std::string text = stream_text(shell, collected.stdout, collected.stdout_omitted);
  const std::string errors = stream_text(shell, collected.stderr, collected.stderr_omitted);
  if (!utf8::trim(errors).empty()) {
    end_line(text);
    text += "[stderr]\n";
    text += errors;
  }
  const world::ExitInfo& status = collected.status;
  if (status.exited && status.code != 0) {
    end_line(text);
    text += "[exit code " + std::to_string(status.code) + "]";
  } else if (status.exited) {
    if (utf8::trim(text).empty()) text = "(no output)";
  } else {
    end_line(text);
    text += "[process terminated by signal]";
  }
  return text;
}

}  // namespace

BashTool::BashTool(SensitivePaths sensitive, const Clock& clock)
    : BashTool(std::move(sensitive), ShellWorkspace{}, clock) {}

BashTool::BashTool(SensitivePaths sensitive, ShellWorkspace workspace, const Clock& clock)
    : sensitive_(std::move(sensitive)), workspace_(std::move(workspace)),
      shell_(std::make_shared<world::LocalShell>(clock, decode_output)), clock_(&clock) {}

std::string BashTool::name() const {
  return std::string(kName);
}

std::string BashTool::description() const {
  std::string text;
  for (std::string_view line : kDescriptionLines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

json::Json BashTool::parameters_schema() const {
  return json::Json{
      {"type", "object"},
      {"properties",
       {
           {"command", {{"type", "string"}, {"description", "The shell command to run"}}},
           {"timeout",
            {{"type", "integer"}, {"description", "Max seconds to wait (default 60, max 300)"}}},
       }},
      {"required", json::Json::array({"command"})},
  };
}

bool BashTool::risk(std::string_view arguments) const {
  const auto args = read_args(arguments);
  return !args || shell_command_needs_approval(sensitive_, workspace_, args->command);
}

bool BashTool::read_only_hint() const {
  return false;
}

bool BashTool::self_bounds_output() const {
  return false;
}

bool BashTool::parallel_safe(std::string_view arguments) const {
  const auto args = read_args(arguments);
  return args && is_parallel_safe_command(args->command);
}

std::string BashTool::always_grant_scope(std::string_view arguments) const {
  const auto args = read_args(arguments);
  if (!args) return std::string(arguments);
  return shell_always_grant_scope(sensitive_, workspace_, arguments, args->command);
}

std::optional<std::string> BashTool::allow_all_group(std::string_view arguments) const {
  const auto args = read_args(arguments);
  return shell_allow_all_group(sensitive_, workspace_, arguments,
                               args ? std::optional<std::string_view>(args->command)
                                    : std::nullopt);
}

kernel::ToolResult BashTool::execute(std::string_view arguments,
                                     const kernel::ToolContext& context) {
  auto args = read_args(arguments);
  if (!args) return invalid_arguments(kName, args.error(), kExpectedArguments);

  const std::uint64_t requested = args->timeout.value_or(kDefaultTimeoutSeconds);
  const std::uint64_t limit = requested == 0 ? 1 : std::min(requested, kMaxTimeoutSeconds);
  const std::string note =
      args->timeout && *args->timeout != limit ? clamp_note(limit, requested) : std::string();

  world::SpawnOptions options;
  if (!context.working_dir.empty()) options.cwd = context.working_dir;
  auto spawned = shell_->spawn(args->command, options);
  if (!spawned) return err("bash: " + spawned.error());
  const std::shared_ptr<world::Process> process = std::move(*spawned);

  const auto collected = process->collect_within(
      *clock_, std::chrono::seconds(static_cast<std::chrono::seconds::rep>(limit)), context.cancel);

  // Cancellation is looked at first, so that it wins over a command that ended at the same time.
  kernel::ToolResult result;
  if (context.cancel.is_cancelled()) {
    process->kill();
    result = err(std::string(kCancelled));
  } else if (!collected && collected.error().kind == world::ProcessError::Kind::TimedOut) {
    process->kill();
    result = err(timed_out_text(limit));
  } else if (!collected) {
    result = err("bash: error running command: " + collected.error().message);
  } else {
    result.output = result_text(*shell_, *collected);
  }
  result.output += note;
  return result;
}

}  // namespace vintrel::tools::bash
