#include "engine/capabilities/world/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/task.h"

namespace vintrel::world {
namespace {

constexpr std::size_t kPipeReadBytes = 64 * 1024;

std::string os_message(int error) {
  return std::system_category().message(error);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, int> open_pipe() {
  int fds[2];
  // Close-on-exec, so that no other child started meanwhile holds an end open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Sets (`value`) or removes (none) the variable `name` in "NAME=value" entries.
void apply_env_edit(std::vector<std::string>& entries, const std::string& name,
                    const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& e) { return e.starts_with(prefix); });
  if (!value) {
    if (found != entries.end()) entries.erase(found);
  } else if (found != entries.end()) {
    *found = prefix + *value;
  } else {
    entries.push_back(prefix + *value);
  }
}

ExitInfo exit_info_of(const siginfo_t& info) {
  ExitInfo exit;
  if (info.si_code == CLD_EXITED) {
    exit.exited = true;
    exit.code = info.si_status & 0xff;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    exit.signalled = true;
    exit.signal = info.si_status;
  }
  return exit;
}

}  // namespace

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  // The overlay first, so that the command's own changes (a stripped secret, a git variable
  // cleared) still win over what the product set process-wide.
  for (const auto& [name, value] : EnvOverlay::process().snapshot()) {
    apply_env_edit(entries, name, value);
  }
  for (const auto& [name, value] : env_edits_) apply_env_edit(entries, name, value);
  return entries;
}

struct ChildProcess::State {
  pid_t pid = -1;
  OnDrop on_drop = OnDrop::KillGroup;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  std::mutex mutex;
  std::condition_variable cv;
  // Set by the watcher once the child has ended (or waiting for it failed).
  std::optional<Result<ExitInfo, std::string>> outcome;
  bool status_taken = false;  // `wait` has returned the exit status
  Task watcher;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (!state_) return;
  bool kill_group = true;
  {
    std::lock_guard guard(state_->mutex);
    kill_group = state_->on_drop == OnDrop::KillGroup || !state_->status_taken;
  }
  if (kill_group) signal_group(SIGKILL);
  // The watcher returns once the child has ended; it observes the end without reaping, so the
  // child's id (and with it the group's) stays reserved until the reaping below.
  state_->watcher.join();
  bool reapable = false;
  {
    std::lock_guard guard(state_->mutex);
    reapable = state_->outcome.has_value() && state_->outcome->has_value();
  }
  if (reapable) {
    while (::waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  state_.reset();
}

Result<ChildProcess, std::string> ChildProcess::spawn(const Command& command, OnDrop on_drop) {
  SpawnSetup setup;
  // A new session makes the child leader of a new process group with no controlling terminal,
  // so group signals reach everything it starts and nothing can wait for terminal input. The
  // signal mask and dispositions are reset: a blocked or ignored SIGPIPE, say, would otherwise be
  // inherited across exec.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setflags(setup.attr(),
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);

  auto state = std::make_unique<State>();
  state->on_drop = on_drop;
  // The child's ends; closed in the parent once the child has started.
  UniqueFd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
  UniqueFd* parent_ends[3] = {&state->stdin_pipe, &state->stdout_pipe, &state->stderr_pipe};
  for (int fd = 0; fd < 3 && !command.terminal(); ++fd) {
    if (modes[fd] == Stdio::Null) {
      ::posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
      continue;
    }
    auto pipe = open_pipe();
    if (!pipe) return Err(os_message(pipe.error()));
    if (fd == 0) {
      child_ends[fd] = std::move(pipe->read);
      *parent_ends[fd] = std::move(pipe->write);
    } else {
      child_ends[fd] = std::move(pipe->write);
      *parent_ends[fd] = std::move(pipe->read);
    }
    ::posix_spawn_file_actions_adddup2(setup.actions(), child_ends[fd].get(), fd);
  }
  if (command.terminal()) {
    // The file actions run after the new session is made, so opening the terminal without
    // O_NOCTTY makes it the session's controlling terminal.
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, command.terminal()->c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 2);
  }
  if (command.cwd()) {
    ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd()->c_str());
  }
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  std::vector<std::string> argv_text;
  argv_text.reserve(command.arguments().size() + 1);
  argv_text.push_back(command.program());
  argv_text.insert(argv_text.end(), command.arguments().begin(), command.arguments().end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment();
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = command.program().find('/') != std::string::npos;
  const int spawned =
      has_slash
          ? ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), envp.data())
          : ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), envp.data());
  if (spawned != 0) return Err(os_message(spawned));
  state->pid = pid;

  State* watched = state.get();
  state->watcher = Task::spawn("child-wait", [watched](const CancellationToken&) {
    siginfo_t info{};
    int rc = 0;
    // WNOWAIT: the child stays a zombie until the handle reaps it (see `release`).
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(watched->pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    Result<ExitInfo, std::string> outcome =
        rc == 0 ? Result<ExitInfo, std::string>(exit_info_of(info))
                : Result<ExitInfo, std::string>(Err(os_message(errno)));
    {
      std::lock_guard guard(watched->mutex);
      watched->outcome.emplace(std::move(outcome));
    }
    watched->cv.notify_all();
  });
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const {
  return state_ ? state_->pid : -1;
}

UniqueFd ChildProcess::take_stdin() {
  return std::move(state_->stdin_pipe);
}

UniqueFd ChildProcess::take_stdout() {
  return std::move(state_->stdout_pipe);
}

UniqueFd ChildProcess::take_stderr() {
  return std::move(state_->stderr_pipe);
}

Result<ExitInfo, ProcessError> ChildProcess::wait(Deadline deadline,
                                                  const CancellationToken& cancel) {
  State& state = *state_;
  auto woken = cancel.on_cancel([&state] {
    std::lock_guard guard(state.mutex);
    state.cv.notify_all();
  });
  std::unique_lock lock(state.mutex);
  deadline.wait(lock, state.cv, [&] { return state.outcome.has_value() || cancel.is_cancelled(); });
  if (state.outcome) {
    if (!*state.outcome) return Err(ProcessError::failed(state.outcome->error()));
    state.status_taken = true;
    return state.outcome->value();
  }
  if (cancel.is_cancelled()) return Err(ProcessError::cancelled());
  return Err(ProcessError::timed_out());
}

void ChildProcess::signal_group(int signal) const {
  if (state_ && state_->pid > 0) ::kill(-state_->pid, signal);
}

namespace {

// Reads the child's output and feeds its input on one thread, until both output streams have
// ended or it is woken through its wake pipe.
class IoPump {
 public:
  IoPump(UniqueFd in, std::string_view input, UniqueFd out, UniqueFd err, std::size_t limit,
         bool stop_on_stdout_overflow, CommandOutput& output)
      : in_(std::move(in)), input_(input), out_(std::move(out)), err_(std::move(err)),
        limit_(limit), stop_on_stdout_overflow_(stop_on_stdout_overflow), output_(output) {}

  // Runs until done; `wake` readable ends it early.
  void run(int wake) {
    // A child that closes its input early makes our write fail with EPIPE; the signal that comes
    // with it is blocked on this thread only, and dropped with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    if (in_ && input_.empty()) in_.reset();
    if (in_) ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);

    while (out_ || err_ || in_) {
      pollfd fds[4];
      nfds_t count = 0;
      const auto add = [&](const UniqueFd& fd, short events) {
        if (!fd) return -1;
        fds[count] = pollfd{fd.get(), events, 0};
        return static_cast<int>(count++);
      };
      const int out_at = add(out_, POLLIN);
      const int err_at = add(err_, POLLIN);
      const int in_at = add(in_, POLLOUT);
      fds[count] = pollfd{wake, POLLIN, 0};
      const nfds_t wake_at = count++;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[wake_at].revents != 0) break;
      if (out_at >= 0 && fds[out_at].revents != 0) {
        drain(out_, output_.stdout, output_.stdout_truncated);
        if (stop_on_stdout_overflow_ && output_.stdout_truncated) break;
      }
      if (err_at >= 0 && fds[err_at].revents != 0) {
        drain(err_, output_.stderr, output_.stderr_truncated);
      }
      if (in_at >= 0 && fds[in_at].revents != 0) feed();
    }
  }

 private:
  void drain(UniqueFd& fd, std::string& into, bool& truncated) {
    const ssize_t n = ::read(fd.get(), buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) fd.reset();
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    const std::size_t room = limit_ - std::min(limit_, into.size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    into.append(buffer_, keep);
    if (keep < static_cast<std::size_t>(n)) truncated = true;
  }

  void feed() {
    const std::size_t rest = input_.size() - written_;
    const ssize_t n = ::write(in_.get(), input_.data() + written_, std::min(rest, kPipeReadBytes));
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) {  // the child stopped reading
        output_.input_error = os_message(errno);
        in_.reset();
      }
      return;
    }
    written_ += static_cast<std::size_t>(n);
    if (written_ == input_.size()) in_.reset();  // end of input for the child
  }

  UniqueFd in_;
  std::string_view input_;
  std::size_t written_ = 0;
  UniqueFd out_;
  UniqueFd err_;
  std::size_t limit_;
  bool stop_on_stdout_overflow_;
  CommandOutput& output_;
  char buffer_[kPipeReadBytes];
};

// The pump's thread, woken and joined when this goes, on every path out of `run_command`.
class IoThread {
 public:
  IoThread(std::unique_ptr<IoPump> pump, Pipe wake, std::mutex& mutex, std::condition_variable& cv,
           bool& done)
      : pump_(std::move(pump)), wake_(std::move(wake)) {
    task_ = Task::spawn("child-io", [this, &mutex, &cv, &done](const CancellationToken&) {
      pump_->run(wake_.read.get());
      {
        std::lock_guard guard(mutex);
        done = true;
      }
      cv.notify_all();
    });
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.write.get(), &byte, 1);
    task_.join();
  }

 private:
  std::unique_ptr<IoPump> pump_;
  Pipe wake_;
  Task task_;
};

}  // namespace

Result<CommandOutput, ProcessError> run_command(const Command& command, const RunOptions& options) {
  auto wake = open_pipe();
  if (!wake) return Err(ProcessError::failed(os_message(wake.error())));
  auto child = ChildProcess::spawn(command, OnDrop::KillGroup);
  if (!child) return Err(ProcessError::failed(std::move(child).error()));

  CommandOutput output;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  {
    IoThread io(std::make_unique<IoPump>(child->take_stdin(), options.input, child->take_stdout(),
                                         child->take_stderr(), options.max_output_bytes,
                                         options.kill_on_stdout_overflow, output),
                std::move(*wake), mutex, cv, done);
    auto woken = options.cancel.on_cancel([&] {
      std::lock_guard guard(mutex);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    options.deadline.wait(lock, cv, [&] { return done || options.cancel.is_cancelled(); });
    if (!done) {
      lock.unlock();
      child->kill();
      return Err(options.cancel.is_cancelled() ? ProcessError::cancelled()
                                               : ProcessError::timed_out());
    }
    // Killed while its pipes are still open, so that it ends by this signal and not by a broken
    // pipe of its own.
    if (options.kill_on_stdout_overflow && output.stdout_truncated) child->kill();
  }

  auto status = child->wait(options.deadline, options.cancel);
  if (!status) {
    child->kill();
    return Err(std::move(status).error());
  }
  output.status = *status;
  return output;
}

}  // namespace vintrel::world
