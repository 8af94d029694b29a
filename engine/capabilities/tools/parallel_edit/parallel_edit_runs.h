// The work a parallel edit call starts: one unattended sub-agent run per file, and the build check
// that follows them.
//
// `run_file_agent` drives one sub-agent for one file from its start to its outcome, with a
// progress line as it starts ("↻ src/a.rs") and one as it ends ("✓ src/a.rs" or "✗ src/a.rs").
// `detect_build_check` finds the command that tells whether the project still builds, from the
// marker files of npm, Cargo, Maven and Go in the project directory or one of its immediate
// subdirectories. `run_build_check` runs it with `sh -c` in its own process group, within a time
// limit and under the call's cancellation (both kill the whole group), keeping a bounded part of
// its output; its exit status alone says whether the build passed.
//
//   std::optional<BuildCheck> check = find_build_check(working_dir, clock);
//   auto [path, outcome] = run_file_agent(std::move(agent), "src/a.rs", progress, prompt,
//                                         kernel::AutoRespond::Deny, kSubAgentTimeLimit);
//   if (check) {
//     BuildCheckRun run = run_build_check(*check, clock, kBuildCheckTimeLimit, cancel);
//     if (!run.passed()) report(run.output);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/world/world.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/agent/one_shot.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The longest one sub-agent may work on its file; past it the sub-agent is shut down.
inline constexpr Duration kSubAgentTimeLimit = std::chrono::minutes(10);
// The longest the build check may run before its process group is killed.
inline constexpr Duration kBuildCheckTimeLimit = std::chrono::minutes(5);
// Bytes kept of each of the build check's output streams; the rest is read and dropped.
inline constexpr std::size_t kBuildCheckMaxOutputBytes = 64 * 1024;
// The longest `find_build_check` waits for the marker lookup.
inline constexpr Duration kBuildCheckLookupTimeout = std::chrono::seconds(3);

// A build check command and the directory it runs in.
struct BuildCheck {
  std::string command;
  std::filesystem::path dir;

  friend bool operator==(const BuildCheck&, const BuildCheck&) = default;
};

// The build check of the project in `project_dir`: the first marker ("package.json",
// "Cargo.toml", "pom.xml", "go.mod", in that order) found in the directory itself, else in the
// first immediate subdirectory (in listing order) that holds one. Subdirectories whose name begins
// with "." and those named "target" or "node_modules" are never searched, and a link to a
// directory counts as no directory. None when no marker is found; every failed lookup counts as
// no marker. Blocking.
[[nodiscard]] std::optional<BuildCheck>
detect_build_check(const std::filesystem::path& project_dir);

// `detect_build_check` on the shared blocking pool, waited for at most
// `kBuildCheckLookupTimeout` by `clock`; none when it fails or is late.
[[nodiscard]] std::optional<BuildCheck> find_build_check(const std::filesystem::path& project_dir,
                                                         const Clock& clock);

// How a run of the build check ended.
struct BuildCheckRun {
  enum class Status {
    Exited,      // it ended by itself, or by a signal; `exit` says how
    TimedOut,    // its time limit passed and its process group was killed
    Cancelled,   // the call was cancelled; its process group was killed, or it never started
    NotStarted,  // "sh" could not be started
  };

  Status status = Status::NotStarted;
  world::ExitInfo exit{};
  // Standard output followed by standard error, each decoded as UTF-8 with invalid bytes
  // replaced and cut at `kBuildCheckMaxOutputBytes`; empty unless it exited.
  std::string output{};

  // True when it exited by itself with status 0, whatever it printed.
  [[nodiscard]] bool passed() const {
    return status == Status::Exited && exit.exited && exit.code == 0;
  }
};

// Runs `check.command` with "sh" "-c" in `check.dir`, standard input from the null device and
// the product's secrets left out of its environment, until it exits, `time_limit` passes on
// `clock` or `cancel` fires.
[[nodiscard]] BuildCheckRun run_build_check(const BuildCheck& check, const Clock& clock,
                                            Duration time_limit, const CancellationToken& cancel);

// Runs `agent` (built, not started) on `prompt`, answering every host request it makes by
// `policy`, and shuts it down once its turn completes or `time_limit` passes on the agent's
// clock. Emits "↻ {path}" first and, at the end, "✓ {path}" when the outcome's stop reason is
// `Stopped`, else "✗ {path}". Never fails: whatever went wrong is in the `Outcome`.
[[nodiscard]] std::pair<std::string, kernel::Outcome>
run_file_agent(kernel::Agent agent, std::string path, const kernel::ProgressSink& progress,
               std::string_view prompt, kernel::AutoRespond policy, Duration time_limit);

}  // namespace vintrel::tools
