// Child processes: started from an argument vector, each in its own session and process group,
// and stopped together with that whole group when their handle goes.
//
// A `Command` names the program and its arguments (no shell is involved unless the program is
// one), the working directory, changes to the inherited environment (on top of the process-wide
// `EnvOverlay`, env_overlay.h) and what the three standard streams are; standard input is the null device unless the caller asks for a pipe. Descriptors
// of this process never leak into the child.
//
// `ChildProcess` owns one started child. Its process-group id is its process id; because the
// child is only reaped when the handle is dropped, that id cannot be reused while the handle
// lives, so signalling the group never reaches an unrelated process. Dropping the handle sends
// SIGKILL to the group (with `OnDrop::KillGroupUntilWaited`, only while `wait` has not yet
// returned the exit status, so programs a finished command left in the background keep running).
//
// `run_command` runs a command to completion and returns its output, each stream cut at a bound
// (the rest is read and dropped, so the child never blocks on a full pipe, or the group is killed
// when the caller asks), with a deadline and a cancellation token after which the group is killed.
//
//   Command git("git");
//   git.arg("status").arg("--porcelain=v1").arg("-z").current_dir(repo);
//   auto out = run_command(git, {.deadline = Deadline::after(clock, std::chrono::seconds(30))});
//   if (out && out->status.exited && out->status.code == 0) parse(out->stdout);
//
//   auto child = ChildProcess::spawn(Command("bash").arg("-c").arg(line));
//   UniqueFd output = child->take_stdout();
#pragma once

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/world/world.h"
#include "engine/toolkit/unique_fd.h"

namespace vintrel::world {

using vintrel::UniqueFd;

// What a standard stream of the child is connected to.
enum class Stdio {
  Null,  // the null device
  Pipe,  // a pipe whose other end the parent takes from the `ChildProcess`
};

class Command {
 public:
  // `program` is looked up on this process's PATH when it holds no "/".
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string_view value) {
    args_.emplace_back(value);
    return *this;
  }
  template <class Range>
  Command& args(const Range& values) {
    for (const auto& value : values) args_.emplace_back(value);
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  // Environment changes on top of this process's environment, applied in order.
  Command& set_env(std::string_view name, std::string_view value) {
    env_edits_.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  Command& remove_env(std::string_view name) {
    env_edits_.emplace_back(std::string(name), std::nullopt);
    return *this;
  }
  Command& stdin_from(Stdio stdio) {
    stdin_ = stdio;
    return *this;
  }
  Command& stdout_to(Stdio stdio) {
    stdout_ = stdio;
    return *this;
  }
  Command& stderr_to(Stdio stdio) {
    stderr_ = stdio;
    return *this;
  }
  // Runs the child on the terminal whose device is `slave_path` (a pseudo-terminal's slave): the
  // child's new session takes it as its controlling terminal and all three standard streams are
  // on it; the `Stdio` modes above are then ignored.
  Command& controlling_terminal(std::filesystem::path slave_path) {
    terminal_ = std::move(slave_path);
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
  Stdio stdin_mode() const { return stdin_; }
  Stdio stdout_mode() const { return stdout_; }
  Stdio stderr_mode() const { return stderr_; }
  const std::optional<std::filesystem::path>& terminal() const { return terminal_; }

  // The child's environment as "NAME=value" entries: this process's, then the process-wide
  // `EnvOverlay`, then the command's own changes.
  [[nodiscard]] std::vector<std::string> environment() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_edits_;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Pipe;
  Stdio stderr_ = Stdio::Pipe;
  std::optional<std::filesystem::path> terminal_;
};

// What dropping a `ChildProcess` does to the child's process group.
enum class OnDrop {
  KillGroup,             // SIGKILL to the group, always
  KillGroupUntilWaited,  // SIGKILL to the group unless `wait` has returned the exit status
};

class ChildProcess {
 public:
  // Starts `command` in a new session (so a new process group), without a controlling terminal
  // unless the command names one.
  // The error is the operating system's text.
  [[nodiscard]] static Result<ChildProcess, std::string> spawn(const Command& command,
                                                               OnDrop on_drop = OnDrop::KillGroup);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group as `OnDrop` says, waits for the child to end and reaps it.
  ~ChildProcess();

  int pid() const;
  // The process-group id: the same number as `pid`.
  int pgid() const { return pid(); }

  // The parent's ends of the pipes asked for in the command (empty otherwise, or once taken).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // How the child ended, once it has; later calls return the same at once. Safe to call from
  // several threads. `Failed` carries the operating system's text.
  Result<ExitInfo, ProcessError> wait(Deadline deadline, const CancellationToken& cancel);

  // Sends `signal` to the whole process group; the outcome is not reported.
  void signal_group(int signal) const;
  void kill() const { signal_group(SIGKILL); }

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  void release();

  std::unique_ptr<State> state_;
};

// The bound `run_command` puts on each output stream unless told otherwise.
inline constexpr std::size_t kDefaultMaxOutputBytes = 8 * 1024 * 1024;

struct RunOptions {
  Deadline deadline = Deadline::never();
  CancellationToken cancel = CancellationToken::never();
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t max_output_bytes = kDefaultMaxOutputBytes;
  // Written to the child's standard input, which is then closed, when the command's standard
  // input is a pipe.
  std::string input{};
  // Kills the group as soon as standard output passes `max_output_bytes`, instead of reading and
  // dropping the rest: for children whose output is worthless once cut, so that an endless
  // stream costs neither time nor memory. The output then has `stdout_truncated` set.
  bool kill_on_stdout_overflow = false;
};

struct CommandOutput {
  std::string stdout{};
  std::string stderr{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // The operating system's text when `RunOptions::input` could not be written whole (the child
  // closed its standard input before reading it all); none when it was, or when there was none.
  std::optional<std::string> input_error{};
  ExitInfo status{};
};

// Runs `command` until it has exited and its output streams have ended. At the deadline or on
// cancellation the group is killed and the answer is `TimedOut` or `Cancelled`; a command that
// cannot be started gives `Failed` with the operating system's text. Programs the command left
// running in its group are killed when it returns.
[[nodiscard]] Result<CommandOutput, ProcessError> run_command(const Command& command,
                                                              const RunOptions& options = {});

}  // namespace vintrel::world
