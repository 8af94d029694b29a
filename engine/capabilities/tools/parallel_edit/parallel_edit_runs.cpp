/*
 * Turns marker files into one shell command and runs it, and drives a single sub-agent between its
 * two progress lines. The marker lookup blocks on the file system, so find_build_check hands it to
 * the shared pool and waits only for a bounded time. Its result, command and directory together,
 * is what run_build_check later takes. No state is kept between calls: the clock, time limit and
 * cancellation token come from the caller.
 */
#include "engine/capabilities/tools/parallel_edit/parallel_edit_runs.h"

#include <array>
#include <system_error>

#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;

// The command is a whole shell line, handed unsplit to "sh -c", so redirections in it work. Both
// views point at string literals, which live as long as the program.
struct BuildMarker {
  std::string_view file;
  std::string_view command;
};

// In lookup order: a project with both package.json and Cargo.toml is checked with npm.
constexpr std::array<BuildMarker, 4> kBuildMarkers = {{
    {"package.json", "npm run build 2>&1"},
    {"Cargo.toml", "cargo check 2>&1"},
    {"pom.xml", "mvn compile -q 2>&1"},
    {"go.mod", "go build ./... 2>&1"},
}};

constexpr std::string_view kStartProgressMark = "↻ ";
constexpr std::string_view kDoneProgressMark = "✓ ";
constexpr std::string_view kFailProgressMark = "✗ ";

// The first marker present directly in `dir`; an entry that cannot be looked up is absent.
std::optional<BuildCheck> marker_in(const fs::path& dir) {
  for (const BuildMarker& marker : kBuildMarkers) {
    std::error_code error;
    // The status call follows links, so a marker that is a link counts when its target exists and
    // a dangling one does not.
    if (fs::exists(fs::status(dir / marker.file, error)) && !error) {
      return BuildCheck{std::string(marker.command), dir};
    }
  }
  return std::nullopt;
}

// Names are compared whole and case-sensitively: "target" is skipped, "targets" is searched.
bool is_searched_subdir_name(const std::string& name) {
  return !name.starts_with('.') && name != "target" && name != "node_modules";
}

}  // namespace

std::optional<BuildCheck> detect_build_check(const fs::path& project_dir) {
  if (auto found = marker_in(project_dir)) return found;

  std::error_code error;
  fs::directory_iterator entries(project_dir, error);
  if (error) return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    // The entry's own type: a link to a directory is not searched.
    std::error_code type_error;
    const fs::file_status status = entry.symlink_status(type_error);
    if (type_error || !fs::is_directory(status)) continue;
    if (!is_searched_subdir_name(entry.path().filename().string())) continue;
    if (auto found = marker_in(entry.path())) return found;
  }
  return std::nullopt;
}

std::optional<BuildCheck> find_build_check(const fs::path& project_dir, const Clock& clock) {
  // The lambda owns a copy of the path because after a timeout this function returns while the
  // lookup may still be running.
  auto lookup = BlockingPool::shared().run([project_dir]() -> std::optional<BuildCheck> {
    // The range-for in detect_build_check advances its iterator with the throwing operator, so a
    // listing that breaks off midway arrives here as an exception.
    try {
      return detect_build_check(project_dir);
    } catch (...) {
      return std::nullopt;
    }
  });
  auto found = lookup.receive_for(clock, kBuildCheckLookupTimeout);
  if (!found) return std::nullopt;
  // The outer optional says whether an answer came in time, the inner one whether a marker was
  // found.
  return std::move(*found);
}

BuildCheckRun run_build_check(const BuildCheck& check, const Clock& clock, Duration time_limit,
                              const CancellationToken& cancel) {
  // A call cancelled during the edits must not start a build at all.
  if (cancel.is_cancelled()) return BuildCheckRun{.status = BuildCheckRun::Status::Cancelled};

  world::Command command("sh");
  command.arg("-c").arg(check.command).current_dir(check.dir).stdin_from(world::Stdio::Null);
  capabilities::secret_env::strip_secret_env(command);
  // A build program that is not installed still ends as Exited, since the shell itself starts and
  // reports status 127.
  auto ran = world::run_command(command, {.deadline = Deadline::after(clock, time_limit),
                                          .cancel = cancel,
                                          .max_output_bytes = kBuildCheckMaxOutputBytes});
  if (!ran) {
    switch (ran.error().kind) {
    case world::ProcessError::Kind::TimedOut:
      return BuildCheckRun{.status = BuildCheckRun::Status::TimedOut};
    case world::ProcessError::Kind::Cancelled:
      return BuildCheckRun{.status = BuildCheckRun::Status::Cancelled};
    case world::ProcessError::Kind::Failed: break;
    }
    return BuildCheckRun{.status = BuildCheckRun::Status::NotStarted};
  }
  return BuildCheckRun{
      .status = BuildCheckRun::Status::Exited,
      .exit = ran->status,
      .output = utf8::decode_lossy(ran->stdout) + utf8::decode_lossy(ran->stderr),
  };
}

std::pair<std::string, kernel::Outcome>
run_file_agent(kernel::Agent agent, std::string path, const kernel::ProgressSink& progress,
               std::string_view prompt, kernel::AutoRespond policy, Duration time_limit) {
  progress.emit(std::string(kStartProgressMark) + path);
  kernel::Outcome outcome = std::move(agent).run_to_completion(prompt, policy, time_limit);
  const std::string_view mark =
      outcome.stop_reason == kernel::StopReason::Stopped ? kDoneProgressMark : kFailProgressMark;
  progress.emit(std::string(mark) + path);
  // The path is moved only now, after both progress lines have used it.
  return {std::move(path), std::move(outcome)};
}

}  // namespace vintrel::tools
