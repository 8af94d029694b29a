#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::platform {
namespace {

using vintrel::json::Json;

// The first instance may hold the lock a moment before it listens; a second launch in that
// moment tries again for about a second before it gives up.
constexpr int kConnectAttempts = 100;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);
// How long either side waits for the other's line: a peer that stalls must not hang a launch,
// nor keep the first instance from hearing the next one.
constexpr int kLineTimeoutMs = 5000;
// A hand-over is a short list of arguments; anything longer is not one of ours.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::string_view kAck = "ok\n";

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The address of the socket at `path`, and what it needs while it is in use. A Unix socket's name
// holds at most 107 bytes, which a folder under a long home folder exceeds: such a socket is named
// through a descriptor of its folder, as "/proc/self/fd/N/<name>", which the kernel resolves as it
// would the whole path.
struct SocketAddress {
  sockaddr_un address{};
  vintrel::UniqueFd folder;

  [[nodiscard]] const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&address); }
};

vintrel::Result<SocketAddress, std::string> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string name = path.native();
  if (name.size() >= sizeof(out.address.sun_path)) {
    const std::filesystem::path folder = path.parent_path();
    out.folder = vintrel::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return vintrel::Err(errno_text("cannot open " + folder.string()));
    name = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().native();
  }
  // The name must fit with its terminating zero; a cut name would be some other socket.
  if (name.size() >= sizeof(out.address.sun_path)) {
    return vintrel::Err("single-instance socket name is too long: " + path.native());
  }
  std::memcpy(out.address.sun_path, name.c_str(), name.size() + 1);
  return out;
}

// `write_all` for a socket: send(2) with MSG_NOSIGNAL, so a peer that went away fails the call
// instead of raising SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// One line up to its line feed (not included), or none on time-out, error, or an early end.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
  while (line.size() <= kMaxLineBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const auto end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.append(chunk.substr(0, end));
      return line;
    }
    line.append(chunk);
  }
  return std::nullopt;
}

vintrel::Result<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                             const SecondLaunch& self) {
  auto address = socket_address(socket_path);
  if (!address) return vintrel::Err(std::move(address).error());
  for (int attempt = 0;; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return vintrel::Err(errno_text("single-instance socket"));
    if (::connect(fd.get(), address->raw(), sizeof(sockaddr_un)) != 0) {
      if (attempt + 1 >= kConnectAttempts) {
        return vintrel::Err(
            errno_text("the running instance does not answer on " + socket_path.string()));
      }
      std::this_thread::sleep_for(kConnectRetryPause);
      continue;
    }
    if (!send_all(fd.get(), vintrel::json::dump(to_json(self)) + "\n")) {
      return vintrel::Err(errno_text("sending the launch to the running instance"));
    }
    auto ack = read_line(fd.get());
    if (!ack || *ack + "\n" != kAck) {
      return vintrel::Err(std::string("the running instance did not acknowledge the launch"));
    }
    return {};
  }
}

}  // namespace

Json to_json(const SecondLaunch& launch) {
  Json args = Json::array();
  for (const std::string& arg : launch.args) args.push_back(vintrel::utf8::decode_lossy(arg));
  return Json{{"args", std::move(args)},
              {"cwd", launch.cwd ? Json(vintrel::utf8::decode_lossy(*launch.cwd)) : Json()}};
}

vintrel::Result<SecondLaunch, std::string> second_launch_from_json(const Json& value) {
  if (!value.is_object() || !value.contains("args") || !value.at("args").is_array()) {
    return vintrel::Err(std::string("a launch needs an \"args\" array"));
  }
  SecondLaunch launch;
  for (const Json& arg : value.at("args")) {
    if (!arg.is_string()) return vintrel::Err(std::string("every launch argument is a string"));
    launch.args.push_back(arg.get<std::string>());
  }
  if (value.contains("cwd") && !value.at("cwd").is_null()) {
    if (!value.at("cwd").is_string()) {
      return vintrel::Err(std::string("a launch's \"cwd\" is a string or null"));
    }
    launch.cwd = value.at("cwd").get<std::string>();
  }
  return launch;
}

SecondLaunch this_launch(int argc, const char* const* argv) {
  SecondLaunch launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (!error) launch.cwd = cwd.string();
  return launch;
}

vintrel::Result<SingleInstance::Claim, std::string>
SingleInstance::claim(const std::filesystem::path& folder, const SecondLaunch& self,
                      Handler on_second_launch) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return vintrel::Err("cannot create " + folder.string() + ": " + error.message());

  const auto lock_path = folder / kSingleInstanceLock;
  const auto socket_path = folder / kSingleInstanceSocket;
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return vintrel::Err(errno_text("cannot open " + lock_path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return vintrel::Err(errno_text("cannot lock " + lock_path.string()));
    auto handed = hand_over(socket_path, self);
    if (!handed) return vintrel::Err(std::move(handed).error());
    return Claim{};
  }

  auto address = socket_address(socket_path);
  if (!address) return vintrel::Err(std::move(address).error());
  // Holding the lock, whatever socket lies there was left by an instance that is gone.
  ::unlink(socket_path.c_str());
  Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen_fd.get() < 0) return vintrel::Err(errno_text("single-instance socket"));
  if (::bind(listen_fd.get(), address->raw(), sizeof(sockaddr_un)) != 0) {
    return vintrel::Err(errno_text("cannot listen on " + socket_path.string()));
  }
  // Only this user's launches may hand arguments to the running instance.
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listen_fd.get(), SOMAXCONN) != 0) {
    return vintrel::Err(errno_text("cannot listen on " + socket_path.string()));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return vintrel::Err(errno_text("single-instance pipe"));
  return Claim{std::unique_ptr<SingleInstance>(
      new SingleInstance(lock.release(), listen_fd.release(), wake[0], wake[1], socket_path,
                         std::move(on_second_launch)))};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write,
                               std::filesystem::path socket_path, Handler handler)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write),
      socket_path_(std::move(socket_path)), handler_(std::move(handler)),
      listener_([this] { serve(); }) {}

SingleInstance::~SingleInstance() {
  const char stop = 1;
  // A pipe that cannot take one byte is full, and then the listener wakes anyway.
  (void)!::write(wake_write_, &stop, 1);
  listener_.join();
  // The socket goes before the lock: a launch that then finds the lock free starts afresh.
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int polled = ::poll(ready, 2, -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0 || (ready[1].revents & POLLIN) != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    auto line = read_line(client.get());
    if (!line) continue;
    auto parsed = vintrel::json::parse_strict(*line);
    if (!parsed) {
      vintrel::log::line("single-instance", "a launch that is not JSON was ignored");
      continue;
    }
    auto launch = second_launch_from_json(*parsed);
    if (!launch) {
      vintrel::log::line("single-instance", "a launch was ignored: " + launch.error());
      continue;
    }
    // Acknowledged first: the second launch may end as soon as its arguments are here.
    (void)send_all(client.get(), kAck);
    if (handler_) handler_(std::move(launch).value());
  }
}

}  // namespace kelvane::platform
