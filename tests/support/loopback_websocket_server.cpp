/*
 * Accepts TLS WebSocket clients on a loopback port and hands each to the test as a peer object. An
 * acceptor thread takes a connection, runs its handshake and queues the peer, which next_peer()
 * hands out on the test's side. Each peer has its own event channel: the socket's callback fills
 * it and the peer's reading methods empty it, while the sending methods go straight to the socket.
 */
#include "tests/support/loopback_websocket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/real_time_limit.h"

namespace kelvane::testing {

using websocket::WsEvent;

WsPeer::WsPeer(std::string target, std::unique_ptr<websocket::WebSocket> socket,
               vintrel::Receiver<WsEvent> events)
    : target_(std::move(target)), socket_(std::move(socket)), events_(std::move(events)) {}

std::optional<WsEvent> WsPeer::next() {
  auto event = events_.receive_for(vintrel::Clock::real(), kRealTimeLimit);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::optional<std::string> WsPeer::next_text() {
  for (;;) {
    auto event = next();
    // The event that ends the connection is consumed here, so a later next() does not return it.
    // Each skipped event gives the following wait a fresh limit.
    if (!event || event->is_last()) return std::nullopt;
    if (event->kind == WsEvent::Kind::Text) return std::move(event->data);
  }
}

bool WsPeer::quiet() {
  auto event = events_.try_receive();
  // An open channel with nothing queued reports TimedOut; a closed one does not, and gives false.
  // An event found here is taken off the queue and lost to next().
  return !event && event.error() == vintrel::RecvError::TimedOut;
}

bool WsPeer::send_text(std::string text) {
  return static_cast<bool>(socket_->send_text(std::move(text), vintrel::Clock::real()));
}

bool WsPeer::send_binary(std::string bytes) {
  return static_cast<bool>(socket_->send_binary(std::move(bytes), vintrel::Clock::real()));
}

bool WsPeer::send_ping(std::string payload) {
  return static_cast<bool>(socket_->send_ping(std::move(payload), vintrel::Clock::real()));
}

bool WsPeer::close() {
  return static_cast<bool>(socket_->send_close(vintrel::Clock::real()));
}

bool WsPeer::close(std::uint16_t code, std::string reason) {
  return static_cast<bool>(socket_->send_close(code, std::move(reason), vintrel::Clock::real()));
}

void WsPeer::drop() {
  socket_->drop();
}

LoopbackWebSocketServer::LoopbackWebSocketServer(const ServerIdentity& identity)
    : tls_{.certificate_pem = identity.certificate_pem,
           .private_key_pem = identity.private_key_pem} {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // port_ stays 0 and no acceptor starts, so next_peer() can only return null.
    return;
  }
  // The bind asked for port 0, so the port the kernel chose is read back from the socket.
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = vintrel::Task::spawn(
      "ws-fake-accept", [this](const vintrel::CancellationToken& stop) { accept_loop(stop); });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() {
  acceptor_.cancel();
  // Wakes the acceptor out of accept().
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.stop();
  // Closed only after the acceptor is stopped: its loop passes this number to accept4, and a
  // number freed early could be reused for another descriptor.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  all_.clear();
}

std::string LoopbackWebSocketServer::url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(path);
}

std::shared_ptr<WsPeer> LoopbackWebSocketServer::next_peer() {
  auto peer = queue_.second.receive_for(vintrel::Clock::real(), kRealTimeLimit);
  if (!peer) return nullptr;
  return std::move(*peer);
}

bool LoopbackWebSocketServer::no_new_peer() {
  auto peer = queue_.second.try_receive();
  // A client still in its handshake is not queued yet and does not count.
  return !peer;
}

void LoopbackWebSocketServer::accept_loop(const vintrel::CancellationToken& stop) {
  while (!stop.is_cancelled()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // The destructor's shutdown() ends the loop through here.
      return;
    }
    auto [events_tx, events_rx] = vintrel::Channel<WsEvent>::open();
    std::string target;
    auto socket = websocket::WebSocket::accept(
        fd, tls_, vintrel::Clock::real(), kRealTimeLimit,
        [events = events_tx](WsEvent event) { (void)events.send(std::move(event)); }, &target);
    if (!socket) continue;  // a client that gave up during TLS or the upgrade
    auto peer =
        std::make_shared<WsPeer>(std::move(target), std::move(*socket), std::move(events_rx));
    {
      std::lock_guard lock(mutex_);
      // This second reference keeps a peer alive even if the test never takes it.
      all_.push_back(peer);
    }
    (void)queue_.first.send(std::move(peer));
  }
}

}  // namespace kelvane::testing
