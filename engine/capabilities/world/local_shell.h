// LocalShell and LocalProcess: shell commands run with `bash -c` on this machine.
//
// Each command runs in a new session and process group without a controlling terminal, with
// standard input from the null device, so that group signals reach everything it started
// (pipelines, subshells, background jobs) and a program that asks the terminal for input fails at
// once instead of waiting. The child gets the inherited environment without the product's own
// secrets, a UTF-8 locale and the settings that keep programs from paging or prompting (`TERM`
// "dumb", `PAGER` and `GIT_PAGER` "cat", `GIT_TERMINAL_PROMPT` "0"), then the caller's variables.
//
// Two pump threads read standard output and standard error in 64 KiB reads into one channel of
// chunks, in arrival order. The channel never makes a pump wait, and a pump whose reader has gone
// keeps reading and dropping, so the child never blocks on a full pipe.
//
// How output bytes become text is the owner's choice: it gives the shell a decoder (an encoding
// detector, say); without one the shell reads the bytes as UTF-8.
//
//   std::shared_ptr<Shell> shell = std::make_shared<LocalShell>(clock, detect_and_decode);
//   auto process = shell->spawn("make test", {.cwd = workspace});
//   if (!process) return err("bash: " + process.error());
//   auto collected = (*process)->collect_within(clock, std::chrono::seconds(60), cancel);
//   if (!collected) (*process)->kill();  // the whole group
//
// Dropping the last handle of a process that is still running kills its group. Once `wait` has
// seen the shell exit, dropping it leaves alone what the command put in the background: the
// pipes those programs still hold are drained until they close, so they never block on output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/world/world.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::world {

// How long `terminate` waits between SIGTERM and SIGKILL.
inline constexpr Duration kTerminateGrace = std::chrono::milliseconds(200);

// Bytes asked for in each read of an output pipe.
inline constexpr std::size_t kPumpReadBytes = 64 * 1024;

// The values set in every shell command's environment, after the locale.
inline constexpr std::pair<std::string_view, std::string_view> kShellEnvironment[] = {
    {"TERM", "dumb"},
    {"PAGER", "cat"},
    {"GIT_PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
};

// Turns the bytes a command printed into UTF-8 text.
using OutputDecoder = std::function<std::string(std::string_view bytes)>;

class LocalShell final : public Shell {
 public:
  // `terminate` of the processes it starts waits on `clock`; `decode` gives the shell's `decode`
  // (empty: the bytes as UTF-8, with U+FFFD for invalid sequences).
  explicit LocalShell(const Clock& clock = Clock::real(), OutputDecoder decode = {})
      : clock_(&clock), decode_(std::move(decode)) {}

  // Runs `bash -c command`; the error is "failed to spawn shell: {}" with the system's message.
  Result<std::shared_ptr<Process>, std::string> spawn(std::string_view command,
                                                      const SpawnOptions& options) override;
  // The decoder given at construction, or lossy UTF-8.
  std::string decode(std::string_view bytes) const override;

 private:
  const Clock* clock_;
  OutputDecoder decode_;
};

// Creates the process-wide drainer that takes over the pipes of finished commands. An owner of
// processes that lives until the program exits calls it before it is created itself, so that the
// drainer is destroyed after it and can still take over the pipes its processes leave.
void prepare_pipe_drainer();

}  // namespace vintrel::world
