#include "engine/capabilities/world/local_shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/capabilities/process_utils.h"
#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::world {
namespace {

constexpr std::string_view kSpawnFailed = "failed to spawn shell: ";

// An eventfd that becomes readable, for good, once `fire` is called: a wake-up that any number of
// poll loops can wait for.
class Signal {
 public:
  Signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  int fd() const { return fd_.get(); }
  bool ok() const { return static_cast<bool>(fd_); }
  void fire() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  }
  void clear() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(fd_.get(), &value, sizeof value);
  }

 private:
  UniqueFd fd_;
};

// Reads and drops what arrives on the pipes of finished commands whose background programs still
// hold them, so that those programs never block on a full pipe, until the pipes close. One thread
// for the whole process, started on first use and stopped when the process exits.
class PipeDrainer {
 public:
  static PipeDrainer& shared() {
    static PipeDrainer drainer;
    return drainer;
  }

  PipeDrainer(const PipeDrainer&) = delete;
  PipeDrainer& operator=(const PipeDrainer&) = delete;

  void adopt(UniqueFd fd) {
    {
      std::lock_guard guard(mutex_);
      incoming_.push_back(std::move(fd));
      if (!task_.joinable()) {
        task_ = Task::spawn("pipe-drainer", [this](const CancellationToken&) { run(); });
      }
    }
    wake_.fire();
  }

 private:
  PipeDrainer() = default;
  ~PipeDrainer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.fire();
    task_.join();
  }

  void run() {
    std::vector<UniqueFd> pipes;
    std::vector<char> buffer(kPumpReadBytes);
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        for (UniqueFd& fd : incoming_) pipes.push_back(std::move(fd));
        incoming_.clear();
      }
      std::vector<pollfd> polled;
      polled.push_back(pollfd{wake_.fd(), POLLIN, 0});
      for (const UniqueFd& fd : pipes) polled.push_back(pollfd{fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[0].revents != 0) wake_.clear();
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pipes[i - 1].reset();
      }
      std::erase_if(pipes, [](const UniqueFd& fd) { return !fd; });
    }
  }

  Signal wake_;
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
  bool stopping_ = false;
  Task task_;
};

// A lock that its callers wait for with a deadline and a cancellation token, held across a
// blocking wait.
class Turnstile {
 public:
  // False when the deadline passed or `cancel` fired before the lock was free.
  bool enter(const Deadline& deadline, const CancellationToken& cancel) {
    auto woken = cancel.on_cancel([this] {
      std::lock_guard guard(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    deadline.wait(lock, cv_, [&] { return !busy_ || cancel.is_cancelled(); });
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  void leave() {
    {
      std::lock_guard guard(mutex_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
};

ProcessError gave_up(const CancellationToken& cancel) {
  return cancel.is_cancelled() ? ProcessError::cancelled() : ProcessError::timed_out();
}

// One shell command started by `LocalShell`.
class LocalProcess final : public Process {
 public:
  static std::shared_ptr<LocalProcess> start(ChildProcess child, UniqueFd out, UniqueFd err,
                                             Signal stop, const Clock& clock) {
    auto [sender, receiver] = Channel<Chunk>::open();
    auto process = std::shared_ptr<LocalProcess>(new LocalProcess(std::move(child), std::move(out),
                                                                  std::move(err), std::move(stop),
                                                                  clock, std::move(receiver)));
    // Each pump holds its own sending end; the first one goes when this returns, so the channel
    // closes once both pumps have ended.
    process->start_pump(process->out_, ChunkKind::Stdout, sender);
    process->start_pump(process->err_, ChunkKind::Stderr, sender);
    return process;
  }

  LocalProcess(const LocalProcess&) = delete;
  LocalProcess& operator=(const LocalProcess&) = delete;

  ~LocalProcess() override {
    stop_.fire();
    out_.task.join();
    err_.task.join();
    // Once the shell has exited, what it left running keeps its pipes: keep draining them.
    // Otherwise the pipes close here and the child's destructor kills the group.
    if (finished_.load()) {
      for (Pump* pump : {&out_, &err_}) {
        if (!pump->ended.load() && pump->fd) PipeDrainer::shared().adopt(std::move(pump->fd));
      }
    }
  }

  Result<std::optional<Chunk>, ProcessError> next_chunk(Deadline deadline,
                                                        const CancellationToken& cancel) override {
    if (!output_lock_.enter(deadline, cancel)) return Err(gave_up(cancel));
    auto next = deadline.receive(output_, cancel);
    output_lock_.leave();
    if (next) return std::optional<Chunk>(std::move(*next));
    if (next.error() == RecvError::Closed) return std::optional<Chunk>();
    return Err(gave_up(cancel));
  }

  Result<ExitInfo, ProcessError> wait(Deadline deadline, const CancellationToken& cancel) override {
    auto status = child_.wait(deadline, cancel);
    if (status) finished_.store(true);
    return status;
  }

  void kill() override { ::kill(-pgid_, SIGKILL); }

  void terminate() override {
    ::kill(-pgid_, SIGTERM);
    clock_->sleep_for(kTerminateGrace, CancellationToken::never());
    ::kill(-pgid_, SIGKILL);
  }

 private:
  struct Pump {
    UniqueFd fd;
    std::atomic<bool> ended = false;  // end of file or a read error: nothing more will come
    Task task;
  };

  LocalProcess(ChildProcess child, UniqueFd out, UniqueFd err, Signal stop, const Clock& clock,
               Receiver<Chunk> output)
      : child_(std::move(child)), pgid_(child_.pgid()), clock_(&clock), stop_(std::move(stop)),
        output_(std::move(output)) {
    out_.fd = std::move(out);
    err_.fd = std::move(err);
  }

  void start_pump(Pump& pump, ChunkKind kind, const Sender<Chunk>& sender) {
    const int stop = stop_.fd();
    pump.task = Task::spawn(kind == ChunkKind::Stdout ? "bash-stdout" : "bash-stderr",
                            [&pump, kind, stop, sender](const CancellationToken&) mutable {
                              run_pump(pump, kind, stop, std::move(sender));
                            });
  }

  // Reads the pipe until it ends or `stop` fires. A read error ends the pump silently, as the end
  // of the pipe does.
  static void run_pump(Pump& pump, ChunkKind kind, int stop, Sender<Chunk> sender_end) {
    std::optional<Sender<Chunk>> sender(std::move(sender_end));
    std::vector<char> buffer(kPumpReadBytes);
    pollfd polled[2] = {{pump.fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polled[1].revents != 0) return;  // the process is going; its pipe is dealt with there
      const ssize_t n = ::read(pump.fd.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (!sender) continue;  // nobody receives any more: read on so the child never blocks
      if (sender->send(Chunk{kind, std::string(buffer.data(), static_cast<std::size_t>(n))})) {
        sender.reset();
      }
    }
    pump.ended.store(true);
  }

  ChildProcess child_;
  const int pgid_;
  const Clock* clock_;
  Signal stop_;  // fired when the pumps are to end
  Pump out_;
  Pump err_;
  Turnstile output_lock_;
  Receiver<Chunk> output_;
  std::atomic<bool> finished_ = false;  // `wait` has obtained the exit status
};

}  // namespace

void prepare_pipe_drainer() {
  (void)PipeDrainer::shared();
}

Result<std::shared_ptr<Process>, std::string> LocalShell::spawn(std::string_view command,
                                                                const SpawnOptions& options) {
  Command bash("bash");
  bash.arg("-c").arg(command);
  capabilities::secret_env::strip_secret_env(bash);
  capabilities::process_utils::apply_utf8_locale_env(bash);
  for (const auto& [name, value] : kShellEnvironment) bash.set_env(name, value);
  for (const auto& [name, value] : options.env) bash.set_env(name, value);
  if (options.cwd) bash.current_dir(*options.cwd);
  bash.stdin_from(Stdio::Null).stdout_to(Stdio::Pipe).stderr_to(Stdio::Pipe);

  // Made first: a process whose pumps could not be stopped could never be dropped.
  Signal stop;
  if (!stop.ok()) return Err(std::string(kSpawnFailed) + std::system_category().message(errno));
  auto child = ChildProcess::spawn(bash, OnDrop::KillGroupUntilWaited);
  if (!child) return Err(std::string(kSpawnFailed) + child.error());
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  return std::shared_ptr<Process>(LocalProcess::start(std::move(*child), std::move(out),
                                                      std::move(err), std::move(stop), *clock_));
}

std::string LocalShell::decode(std::string_view bytes) const {
  if (decode_) return decode_(bytes);
  return utf8::decode_lossy(bytes);
}

}  // namespace vintrel::world
