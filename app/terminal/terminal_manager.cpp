#include "app/terminal/terminal_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/user_account.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"

namespace kelvane::terminal {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::UniqueFd;
using vintrel::i18n::TextKey;
using vintrel::json::Json;
using Done = vintrel::Result<void, std::string>;

// Passes of `end_session` before it gives up on a member that will not go.
constexpr int kMaxEndSessionPasses = 200;

std::string os_text(int error) {
  return std::system_category().message(error);
}

Done fail(TextKey key, int error) {
  return Err(vintrel::i18n::t_format(key, {os_text(error)}));
}

std::uint16_t at_least_one(std::uint16_t value) {
  return std::max<std::uint16_t>(value, 1);
}

winsize window_size(std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  size.ws_col = at_least_one(cols);
  size.ws_row = at_least_one(rows);
  return size;
}

// The master side of a new pseudo-terminal (close-on-exec, not blocking) and its slave opened
// once here, so that the terminal counts as open until the shell holds it too.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
  std::string slave_path;
};

vintrel::Result<PtyPair, int> open_pty(const winsize& size) {
  PtyPair pty;
  pty.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return Err(errno);
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) return Err(errno);
  std::array<char, 128> name{};
  if (const int failed = ::ptsname_r(pty.master.get(), name.data(), name.size()); failed != 0) {
    return Err(failed);
  }
  pty.slave_path = name.data();
  const int flags = ::fcntl(pty.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Err(errno);
  if (::ioctl(pty.master.get(), TIOCSWINSZ, &size) != 0) return Err(errno);
  pty.slave = UniqueFd(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave) return Err(errno);
  return pty;
}

stdfs::path start_dir(const std::optional<std::string>& working_dir) {
  std::error_code ignored;
  if (working_dir && !working_dir->empty() && stdfs::is_directory(*working_dir, ignored)) {
    return *working_dir;
  }
  if (auto home = vintrel::capabilities::user_home_dir()) return *home;
  return "/";
}

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drain_wake(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// The text of /proc/<pid>/stat; none when the process is gone. A process that exits between the
// open and the read fails the read with ESRCH, which the stream library would throw from inside
// its buffer, so the file is read with the system calls.
std::optional<std::string> read_proc_stat(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/stat";
  const vintrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 1024> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::vector<SessionMember> session_members(int sid) {
  std::vector<SessionMember> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const std::optional<std::string> read = read_proc_stat(name);
    if (!read) continue;
    const std::string& stat = *read;
    // "pid (command) state ppid pgrp session ...": the command may hold any byte, ")" too.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (session != sid || state == 'Z' || state == 'X') continue;
    members.push_back({pid, pgrp});
  }
  ::closedir(proc);
  return members;
}

void end_session(int sid) {
  if (sid <= 0) return;
  for (int pass = 0; pass < kMaxEndSessionPasses; ++pass) {
    const std::vector<SessionMember> members = session_members(sid);
    if (members.empty()) return;
    for (const SessionMember& member : members) {
      ::kill(-member.pgid, SIGKILL);
      ::kill(member.pid, SIGKILL);
    }
  }
}

// One open terminal: the master side, the shell, and the reader and pump threads. Dropping it
// ends every process of the terminal's session, stops both threads and reaps the shell.
class TerminalManager::Terminal {
 public:
  // What the threads and the manager share, under `mutex`.
  struct Flow {
    std::mutex mutex;
    std::condition_variable cv;
    std::string pending;        // read, not yet sent
    std::size_t in_flight = 0;  // sent, not yet delivered
    std::string input;          // typed, not yet taken by the terminal
    bool ended = false;         // the terminal's output has ended
    bool stopping = false;      // the terminal is being dropped
  };

  Terminal(std::string id, UniqueFd master, UniqueFd wake, vintrel::world::ChildProcess shell)
      : id_(std::move(id)), master_(std::move(master)), wake_(std::move(wake)),
        shell_(std::move(shell)),
        // Readable once the shell has ended, reaped or not.
        shell_gone_(static_cast<int>(::syscall(SYS_pidfd_open, shell_.pid(), 0))),
        flow_(std::make_shared<Flow>()) {}

  ~Terminal() {
    // The threads stop first, so that nothing is sent after the terminal has gone but its
    // "terminal-exit".
    {
      std::lock_guard guard(flow_->mutex);
      flow_->stopping = true;
    }
    flow_->cv.notify_all();
    signal_wake(wake_.get());
    ::kill(shell_.pid(), SIGHUP);
    end_session(shell_.pid());
    reader_.stop();
    pump_.stop();
    // `shell_` goes next: it kills what is left of its group and reaps the shell.
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void start(TerminalManager& manager) {
    reader_ = vintrel::Task::spawn("term-read",
                                   [this](const vintrel::CancellationToken&) { read_loop(); });
    pump_ = vintrel::Task::spawn(
        "term-pump", [this, &manager](const vintrel::CancellationToken&) { pump_loop(manager); });
  }

  [[nodiscard]] int shell_pid() const { return shell_.pid(); }

  Done write(std::string_view data) {
    std::lock_guard guard(flow_->mutex);
    std::string_view rest = data;
    if (flow_->input.empty()) {
      while (!rest.empty()) {
        const ssize_t written = ::write(master_.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) break;
        if (written < 0) return fail(TextKey::TerminalWriteFailed, errno);
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    if (rest.empty()) return {};
    if (flow_->input.size() + rest.size() > kMaxQueuedInputBytes) {
      return fail(TextKey::TerminalWriteFailed, ENOBUFS);
    }
    flow_->input.append(rest);
    signal_wake(wake_.get());
    return {};
  }

  Done resize(std::uint16_t cols, std::uint16_t rows) const {
    const winsize size = window_size(cols, rows);
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) {
      return fail(TextKey::TerminalResizeFailed, errno);
    }
    return {};
  }

 private:
  // Writes queued input as far as the terminal takes it; the lock is held.
  void write_queued() {
    std::string& input = flow_->input;
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t written = ::write(master_.get(), input.data() + done, input.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) break;
      if (written < 0) {
        // The terminal is gone: nobody will read what was typed.
        input.clear();
        return;
      }
      done += static_cast<std::size_t>(written);
    }
    input.erase(0, done);
  }

  // The output ends when nothing holds the terminal any more, or when the shell has ended and
  // what it printed has been read: jobs it left behind may keep the terminal open, but they die
  // with it.
  void read_loop() {
    std::array<char, kReadBytes> buffer{};
    Flow& flow = *flow_;
    bool shell_ended = false;
    while (true) {
      std::size_t room = 0;
      bool has_input = false;
      {
        std::lock_guard guard(flow.mutex);
        if (flow.stopping) break;
        room = kMaxOutputEventBytes - std::min(flow.pending.size(), kMaxOutputEventBytes);
        has_input = !flow.input.empty();
      }
      // With no room the terminal is left alone (not even its hang-up is looked at) until the
      // pump has taken the buffer and wakes this loop.
      const short events = static_cast<short>((room > 0 ? POLLIN : 0) | (has_input ? POLLOUT : 0));
      std::array<pollfd, 3> fds{pollfd{events != 0 ? master_.get() : -1, events, 0},
                                pollfd{wake_.get(), POLLIN, 0},
                                pollfd{shell_ended ? -1 : shell_gone_.get(), POLLIN, 0}};
      // Once the shell has ended, the poll only looks at what is there.
      const bool draining = shell_ended && room > 0;
      const int ready = ::poll(fds.data(), fds.size(), draining ? 0 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (draining && (fds[0].revents & POLLIN) == 0) break;
      if ((fds[1].revents & POLLIN) != 0) drain_wake(wake_.get());
      if ((fds[2].revents & POLLIN) != 0) shell_ended = true;
      const short got = fds[0].revents;
      if ((got & POLLOUT) != 0) {
        std::lock_guard guard(flow.mutex);
        write_queued();
      }
      if ((got & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (room == 0) {
        std::lock_guard guard(flow.mutex);
        flow.input.clear();
        continue;
      }
      const ssize_t got_bytes = ::read(master_.get(), buffer.data(), std::min(room, kReadBytes));
      if (got_bytes < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file, or EIO once no process holds the terminal any more.
      if (got_bytes <= 0) break;
      {
        std::lock_guard guard(flow.mutex);
        flow.pending.append(buffer.data(), static_cast<std::size_t>(got_bytes));
      }
      flow.cv.notify_all();
    }
    {
      std::lock_guard guard(flow.mutex);
      flow.ended = true;
    }
    flow.cv.notify_all();
  }

  void pump_loop(TerminalManager& manager) {
    Flow& flow = *flow_;
    TerminalEvents& events = *manager.events_;
    const vintrel::Clock& clock = manager.clock_;
    bool stopped = false;
    while (true) {
      std::unique_lock lock(flow.mutex);
      flow.cv.wait(lock, [&] { return !flow.pending.empty() || flow.ended || flow.stopping; });
      if (!flow.stopping && !flow.ended && flow.pending.size() < kMaxOutputEventBytes) {
        const vintrel::TimePoint due = clock.now() + kOutputWindow;
        (void)clock.wait_until(lock, flow.cv, due, [&] {
          return flow.pending.size() >= kMaxOutputEventBytes || flow.ended || flow.stopping;
        });
      }
      flow.cv.wait(lock, [&] { return flow.in_flight < kMaxOutputInFlightBytes || flow.stopping; });
      if (flow.stopping) {
        stopped = true;
        break;
      }
      if (flow.pending.empty()) break;  // ended, and everything sent
      std::string chunk = std::move(flow.pending);
      flow.pending.clear();
      flow.in_flight += chunk.size();
      lock.unlock();
      signal_wake(wake_.get());  // there is room again
      events.emit(frontend_events::kTerminalOutput,
                  Json{{"id", id_}, {"data", vintrel::base64::encode(chunk)}});
      events.after_delivery([flow = flow_, size = chunk.size()] {
        {
          std::lock_guard guard(flow->mutex);
          flow->in_flight -= size;
        }
        flow->cv.notify_all();
      });
    }
    if (!stopped) {
      // The shell has gone; so does whatever it left running in its session.
      manager.retire(this);
      end_session(shell_.pid());
    }
    events.emit(frontend_events::kTerminalExit, Json{{"id", id_}});
  }

  const std::string id_;
  const UniqueFd master_;
  const UniqueFd wake_;
  vintrel::world::ChildProcess shell_;
  const UniqueFd shell_gone_;
  const std::shared_ptr<Flow> flow_;
  vintrel::Task reader_;
  vintrel::Task pump_;
};

TerminalManager::TerminalManager(std::shared_ptr<TerminalEvents> events,
                                 const vintrel::Clock& clock)
    : events_(std::move(events)), clock_(clock) {}

TerminalManager::~TerminalManager() {
  close_all();
}

Done TerminalManager::create(std::string_view id, const std::optional<std::string>& working_dir,
                             std::uint16_t cols, std::uint16_t rows) {
  sweep();
  {
    std::lock_guard guard(mutex_);
    if (open_.contains(id)) return {};
  }
  auto pty = open_pty(window_size(cols, rows));
  if (!pty) return fail(TextKey::TerminalPtyFailed, pty.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(TextKey::TerminalPtyFailed, errno);

  vintrel::world::Command command(vintrel::capabilities::login_shell());
  command.arg("-l")
      .set_env("TERM", "xterm-256color")
      .set_env("COLORTERM", "truecolor")
      .current_dir(start_dir(working_dir))
      .controlling_terminal(pty->slave_path);
  auto shell = vintrel::world::ChildProcess::spawn(command);
  if (!shell) return Err(vintrel::i18n::t_format(TextKey::TerminalShellFailed, {shell.error()}));
  pty->slave.reset();

  auto terminal = std::make_unique<Terminal>(std::string(id), std::move(pty->master),
                                             std::move(wake), std::move(*shell));
  Terminal* started = terminal.get();
  {
    std::lock_guard guard(mutex_);
    // Commands run one at a time, but nothing here relies on it: a terminal opened meanwhile
    // under the same id stays, and this one goes.
    if (open_.contains(id)) return {};
    open_.emplace(std::string(id), std::move(terminal));
    started->start(*this);
  }
  return {};
}

Done TerminalManager::write(std::string_view id, std::string_view data) {
  std::lock_guard guard(mutex_);
  const auto found = open_.find(id);
  if (found == open_.end()) return Err(std::string(kTerminalNotFound));
  return found->second->write(data);
}

Done TerminalManager::resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard guard(mutex_);
  const auto found = open_.find(id);
  if (found == open_.end()) return Err(std::string(kTerminalNotFound));
  return found->second->resize(cols, rows);
}

Done TerminalManager::close(std::string_view id) {
  sweep();
  std::unique_ptr<Terminal> closing;
  {
    std::lock_guard guard(mutex_);
    const auto found = open_.find(id);
    if (found == open_.end()) return {};
    closing = std::move(found->second);
    open_.erase(found);
  }
  closing.reset();  // outside the lock: its pump may be retiring itself
  return {};
}

void TerminalManager::close_all() {
  std::vector<std::unique_ptr<Terminal>> closing;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, terminal] : open_) closing.push_back(std::move(terminal));
    open_.clear();
    for (auto& terminal : ended_) closing.push_back(std::move(terminal));
    ended_.clear();
  }
  closing.clear();
}

std::optional<int> TerminalManager::shell_pid(std::string_view id) const {
  std::lock_guard guard(mutex_);
  const auto found = open_.find(id);
  if (found == open_.end()) return std::nullopt;
  return found->second->shell_pid();
}

void TerminalManager::retire(const Terminal* terminal) {
  std::lock_guard guard(mutex_);
  const auto found = std::find_if(open_.begin(), open_.end(), [terminal](const auto& entry) {
    return entry.second.get() == terminal;
  });
  if (found == open_.end()) return;
  ended_.push_back(std::move(found->second));
  open_.erase(found);
}

void TerminalManager::sweep() {
  std::vector<std::unique_ptr<Terminal>> ended;
  {
    std::lock_guard guard(mutex_);
    ended.swap(ended_);
  }
  ended.clear();
}

}  // namespace kelvane::terminal
