/*
 * Starts a program with three pipes in place of its standard streams, feeds it input and gathers
 * both outputs in one poll loop, then collects its exit status. The other functions prepare such a
 * run or digest it: one finds the program, one builds a narrow environment, one turns captured
 * output into a set that compares without regard to order.
 */
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {
namespace {

// Owns both ends of a pipe. A closed end is marked -1, so closing it early and again in the
// destructor is harmless. Copying is deleted because two owners would close the same descriptors.
class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps the raw ends out of the child, which gets just the copies made by dup2.
    // Otherwise it would hold the write end of its own input and never see end of file there.
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_one(0); }
  void close_write() { close_one(1); }

 private:
  void close_one(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

}  // namespace

// The first match in PATH order wins. For "/usr/bin::/bin" the loop tries /usr/bin, skips the
// empty entry and tries /bin.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ChildResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::string_view input, const std::filesystem::path& cwd) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in;
  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // These arrays point into the strings of `argv` and `env`, so both must stay unchanged until the
  // spawn. The closing null marks the end of each array.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  // The parent gives up the child's ends. If it kept a write end of `out` or `err`, reads would
  // never report end of file and the loop below would not finish.
  in.close_read();
  out.close_write();
  err.close_write();

  ChildResult result;
  std::size_t written = 0;
  // With no input the pipe never joins the poll set, so it is closed here to give the child its
  // end of file.
  if (input.empty()) in.close_write();
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out.read_end(), POLLIN, 0});
    if (err_open) fds.push_back({err.read_end(), POLLIN, 0});
    if (written < input.size()) fds.push_back({in.write_end(), POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == in.write_end()) {
        const ssize_t sent = ::write(fd.fd, input.data() + written, input.size() - written);
        if (sent > 0) written += static_cast<std::size_t>(sent);
        // A failed write means the child stopped reading. Setting `written` to the full size drops
        // the pipe from later polls, just as a completed write does.
        if (sent < 0 || written == input.size()) {
          in.close_write();
          written = input.size();
        }
        continue;
      }
      char chunk[65536];
      const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
      std::string& target = fd.fd == out.read_end() ? result.out : result.err;
      // Zero bytes (end of file) or a read error retires this stream; the loop goes on until both
      // are retired.
      if (got > 0) {
        target.append(chunk, static_cast<std::size_t>(got));
      } else if (fd.fd == out.read_end()) {
        out_open = false;
      } else {
        err_open = false;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> oracle_env(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  return {"HOME=" + home.string(), "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C",
          std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

std::set<std::string> output_lines(std::string_view out) {
  std::set<std::string> lines;
  // A last line without a line feed still counts, and repeats collapse: "b\na\na" gives {"a",
  // "b"}.
  for (std::size_t begin = 0; begin < out.size();) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string_view::npos) end = out.size();
    lines.insert(std::string(out.substr(begin, end - begin)));
    begin = end + 1;
  }
  return lines;
}

}  // namespace kelvane::testing
