#include "app/devserver/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>

#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::devserver {
std::optional<std::string_view> host_header(std::string_view request) {
  std::size_t at = request.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = request.find('\n', start);
    std::string_view line = request.substr(start, at == std::string_view::npos ? at : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // the end of the head
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!vintrel::text::ascii_iequals(line.substr(0, colon), "host")) continue;
    return vintrel::utf8::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::string request_target(std::string_view request) {
  std::istringstream words{std::string(request.substr(0, request.find('\n')))};
  std::string method;
  std::string target;
  words >> method >> target;
  return target.empty() ? std::string("/") : target;
}

bool is_own_loopback_host(std::string_view request, std::uint16_t port) {
  const auto host = host_header(request);
  const std::string suffix = ":" + std::to_string(port);
  return host && (*host == "127.0.0.1" + suffix || *host == "localhost" + suffix);
}

struct LoopbackServer::State {
  vintrel::UniqueFd listener;
  vintrel::UniqueFd stopping;  // an eventfd, readable once the server is dropped
  std::uint16_t port = 0;
  std::size_t read_bytes = 0;
  Handler handler;
  std::function<void()> on_accept_failed;

  struct Connection {
    vintrel::Task task;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mutex;
  std::list<Connection> connections;
  vintrel::Task accept_task;

  // Waits until `fd` is readable or the server stops; false when it stops first.
  bool wait_readable(int fd) const {
    pollfd polled[2] = {{fd, POLLIN, 0}, {stopping.get(), POLLIN, 0}};
    while (true) {
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (polled[1].revents != 0) return false;
      if (polled[0].revents != 0) return true;
    }
  }

  void serve(vintrel::UniqueFd connection) const {
    if (!wait_readable(connection.get())) return;
    std::string request(read_bytes, '\0');
    ssize_t n = -1;
    do {
      n = ::read(connection.get(), request.data(), request.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    request.resize(static_cast<std::size_t>(n));
    const std::string response = handler(request, port);
    if (!response.empty()) (void)vintrel::write_all(connection.get(), response);
  }

  void accept_loop() {
    while (wait_readable(listener.get())) {
      vintrel::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        if (on_accept_failed) on_accept_failed();
        return;
      }
      std::lock_guard guard(mutex);
      connections.remove_if([](const Connection& c) { return c.done->load(); });
      Connection& added = connections.emplace_back();
      added.task = vintrel::Task::spawn(
          "loopback-request", [this, done = added.done,
                               fd = std::make_shared<vintrel::UniqueFd>(std::move(connection))](
                                  const vintrel::CancellationToken&) {
            serve(std::move(*fd));
            done->store(true);
          });
    }
  }
};

vintrel::Result<std::unique_ptr<LoopbackServer>, std::string>
LoopbackServer::start(std::optional<std::uint16_t> fixed_port, std::size_t read_bytes,
                      Handler handler, std::function<void()> on_accept_failed) {
  const auto listen_on = [](std::uint16_t port) -> vintrel::Result<vintrel::UniqueFd, std::string> {
    vintrel::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return vintrel::Err(std::string(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), kListenBacklog) != 0) {
      return vintrel::Err(std::string(std::strerror(errno)));
    }
    return socket;
  };
  auto state = std::make_unique<State>();
  if (fixed_port) {
    if (auto bound = listen_on(*fixed_port)) state->listener = std::move(*bound);
  }
  if (!state->listener) {
    auto bound = listen_on(0);
    if (!bound) return vintrel::Err(std::move(bound).error());
    state->listener = std::move(*bound);
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return vintrel::Err(std::string(std::strerror(errno)));
  }
  state->port = ntohs(local.sin_port);
  state->stopping = vintrel::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stopping) return vintrel::Err(std::string(std::strerror(errno)));
  state->read_bytes = read_bytes;
  state->handler = std::move(handler);
  state->on_accept_failed = std::move(on_accept_failed);
  State* raw = state.get();
  state->accept_task = vintrel::Task::spawn(
      "loopback-accept", [raw](const vintrel::CancellationToken&) { raw->accept_loop(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(state_->stopping.get(), &one, sizeof one);
  state_->accept_task.stop();
  std::list<State::Connection> connections;
  {
    std::lock_guard guard(state_->mutex);
    connections.swap(state_->connections);
  }
  connections.clear();  // each task joins as it goes
}

std::uint16_t LoopbackServer::port() const {
  return state_->port;
}

}  // namespace kelvane::devserver
