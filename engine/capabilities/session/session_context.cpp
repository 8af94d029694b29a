/*
 * Builds the system message that describes the session's surroundings and puts it into the
 * conversation. session_start hands the message list to place_context, which either refreshes an
 * existing context message or inserts a new one. A new one takes the plain text from
 * session_context_text and, inside a work tree, appends the results of several short git probes
 * run one after another. A refresh rebuilds only the plain text and carries the old git block
 * over, so the header and the git marker must stay recognisable in stored messages.
 */
#include "engine/capabilities/session/session_context.h"

#include <algorithm>
#include <cstdlib>

#include "engine/capabilities/instructions.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogComponent = "session_context";
constexpr std::string_view kSlowProbeMessage = "slow session context probe";
// Must match how session_context_with_git joins the blocks: two newlines, then the start of
// kGitStatusHeader. If either changes alone, a resumed session loses its git snapshot.
constexpr std::string_view kGitMarker = "\n\n=== GIT STATUS";
constexpr std::string_view kDetached = "(detached HEAD)";
constexpr std::string_view kClean = "(working tree clean)";
constexpr std::string_view kSnapshotNote =
    "(This is a session-start snapshot \xE2\x80\x94 run `git status` for live state.)";
// Only the first lines of the status are shown; this bounds what is read of a huge one.
constexpr std::size_t kMaxProbeOutputBytes = 4 * 1024 * 1024;

#if defined(__APPLE__)
constexpr std::string_view kPlatform = "macos";
#elif defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#else
constexpr std::string_view kPlatform = "linux";
#endif

// Falls back to "sh" when SHELL is unset or is not valid UTF-8, so the context text never takes in
// malformed bytes from it.
std::string shell_name() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || !utf8::is_valid(shell)) return "sh";
  return shell;
}

// Keeps the first kMaxStatusLines lines and counts the rest: 23 lines give 20 lines followed by
// "... and 3 more line(s)". Exactly 20 lines get no such note.
std::string status_block(std::string_view status) {
  const std::vector<std::string_view> lines = text::split_lines(status);
  std::string shown;
  const std::size_t kept = std::min(lines.size(), kMaxStatusLines);
  for (std::size_t i = 0; i < kept; ++i) {
    if (i > 0) shown += '\n';
    shown += lines[i];
  }
  if (lines.size() > kMaxStatusLines) {
    shown += "\n... and " + std::to_string(lines.size() - kMaxStatusLines) + " more line(s)";
  }
  if (utf8::trim(shown).empty()) return std::string(kClean);
  return shown;
}

}  // namespace

std::string session_context_text(const stdfs::path& project_dir, const stdfs::path& data_dir) {
  // The header has to come first, because place_context recognises the message by its opening
  // text.
  std::string text(kSessionContextHeader);
  text += "\n\nWorking directory: " + capabilities::pathnorm::to_display(project_dir);
  text += "\nPlatform: ";
  text += kPlatform;
  text += "\nShell: " + shell_name();
  const std::string instructions =
      capabilities::instructions::render_instructions(data_dir, project_dir);
  if (!instructions.empty()) text += "\n\n" + instructions;
  return text;
}

std::optional<std::string> run_git_probe(const stdfs::path& project_dir,
                                         const std::vector<std::string>& args, const Clock& clock) {
  world::Command git = git_command();
  // The repository's configuration must not run anything: a configured fsmonitor is a program.
  git.arg("-c").arg("core.fsmonitor=false").arg("--no-pager").arg("--no-optional-locks");
  // The caller's arguments go last, since git accepts global options such as -c only before the
  // subcommand. With a null stdin the child cannot wait for input.
  git.args(args).current_dir(project_dir).stdin_from(world::Stdio::Null);
  const TimePoint started = clock.now();
  // The deadline and the run use the same clock, so run_git_child can compare the two limits; the
  // 10 seconds here win over its 10 minutes.
  auto output =
      run_git_child(git,
                    world::RunOptions{.deadline = Deadline::after(clock, kGitProbeTimeout),
                                      .max_output_bytes = kMaxProbeOutputBytes},
                    clock);
  const bool success = output && output->status.exited && output->status.code == 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  // Checked before the failure return, so probes that timed out or failed are reported too. A
  // probe of exactly 100 ms counts as slow.
  if (elapsed >= kSlowProbe) {
    log::line(kLogComponent, std::string(kSlowProbeMessage) + " phase=git_snapshot operation=" +
                                 (args.empty() ? std::string() : args.front()) +
                                 " elapsed_ms=" + std::to_string(elapsed.count()) +
                                 " success=" + (success ? "true" : "false"));
  }
  if (!success) return std::nullopt;
  // Commit subjects and branch names may hold bytes that are not UTF-8, hence the lossy decoding.
  return utf8::decode_lossy(output->stdout);
}

std::string session_context_with_git(const stdfs::path& project_dir, const stdfs::path& data_dir,
                                     const Clock& clock) {
  std::string text = session_context_text(project_dir, data_dir);
  const auto inside = run_git_probe(project_dir, {"rev-parse", "--is-inside-work-tree"}, clock);
  // The printed word matters as well as the exit code: inside a .git directory git exits with 0
  // but prints "false", and the context then stays without a git block.
  if (!inside || utf8::trim(*inside) != "true") return text;

  const auto branch_out = run_git_probe(project_dir, {"branch", "--show-current"}, clock);
  std::string branch(branch_out ? utf8::trim(*branch_out) : std::string_view());
  if (branch.empty()) branch = kDetached;
  const auto head_out = run_git_probe(project_dir, {"log", "-1", "--format=%h %s"}, clock);
  // Stays empty when the probe fails, as in a repository without commits, where git log exits with
  // an error; the HEAD line is then blank.
  const std::string head(head_out ? utf8::trim(*head_out) : std::string_view());
  const auto status_out = run_git_probe(project_dir, {"status", "--short"}, clock);

  text += "\n\n";
  text += kGitStatusHeader;
  text += "\nBranch: " + branch + "\nHEAD: " + head + "\n";
  text += status_block(status_out.value_or(std::string()));
  text += "\n";
  text += kSnapshotNote;
  return text;
}

void SessionContextHook::place_context(std::vector<kernel::Message>& messages, bool resumed) const {
  // Finds the end of the unbroken run of System messages at the front. Both the search for an old
  // context and the insertion use this bound, so System messages later in the conversation are
  // left alone.
  const auto leading_end =
      std::find_if(messages.begin(), messages.end(),
                   [](const kernel::Message& m) { return m.role != kernel::Role::System; });
  if (resumed) {
    const auto found = std::find_if(messages.begin(), leading_end, [](const kernel::Message& m) {
      return m.text.starts_with(kSessionContextHeader);
    });
    if (found != leading_end) {
      std::string fresh = session_context_text(project_dir_, data_dir_);
      // Everything from the marker to the end of the old message is kept. A message without the
      // marker, from a session started outside a work tree, gets no git block now either.
      if (const std::size_t git = found->text.find(kGitMarker); git != std::string::npos) {
        fresh += found->text.substr(git);
      }
      *found = kernel::Message::system(std::move(fresh));
      return;
    }
  }
  // Reached by fresh sessions and by resumed ones that hold no context message among the leading
  // ones; the latter therefore do run the git probes.
  const auto index = leading_end - messages.begin();
  messages.insert(messages.begin() + index, kernel::Message::system(session_context_with_git(
                                                project_dir_, data_dir_, *clock_)));
}

void SessionContextHook::session_start(kernel::Conversation& conversation, bool resumed) {
  place_context(conversation.messages, resumed);
}

}  // namespace vintrel::session
