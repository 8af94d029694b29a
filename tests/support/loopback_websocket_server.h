// LoopbackWebSocketServer: a secure WebSocket server on 127.0.0.1 (an ephemeral port) for tests of
// code that talks to a platform's WebSocket gateway; the fakes of the platforms drive it.
//
// Each client that connects and completes TLS and the upgrade becomes a `WsPeer`, taken in
// arrival order with `next_peer`. A peer records the target of its upgrade request, queues what
// the client sends (text, binary, pings, pongs and how the connection ended), and sends, pings,
// closes or drops the connection when the test says so. Waits for the client are bounded by a
// generous real-time limit, so a broken client fails the test instead of hanging it.
//
//   TestCertificateAuthority ca;
//   LoopbackWebSocketServer gateway(ca.issue({"localhost"}, {"127.0.0.1"}));
//   ... client connects to gateway.url("/ws") ...
//   std::shared_ptr<WsPeer> peer = gateway.next_peer();
//   ASSERT_TRUE(peer);
//   std::optional<std::string> frame = peer->next_text();
//   peer->send_text(R"({"errcode":0})");
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/websocket/websocket.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/task.h"
#include "tests/support/test_tls.h"

namespace kelvane::testing {

class WsPeer {
 public:
  WsPeer(std::string target, std::unique_ptr<websocket::WebSocket> socket,
         vintrel::Receiver<websocket::WsEvent> events);

  // The path and query of the upgrade request.
  [[nodiscard]] const std::string& target() const { return target_; }

  // The next thing the client sent or did; none after the real-time limit.
  [[nodiscard]] std::optional<websocket::WsEvent> next();
  // The next text message, skipping pings and pongs; none when the connection ends first.
  [[nodiscard]] std::optional<std::string> next_text();
  // True when nothing has arrived from the client and it is not gone.
  [[nodiscard]] bool quiet();

  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  bool send_ping(std::string payload);
  bool close();
  bool close(std::uint16_t code, std::string reason);
  void drop();

 private:
  std::string target_;
  std::unique_ptr<websocket::WebSocket> socket_;
  vintrel::Receiver<websocket::WsEvent> events_;
};

class LoopbackWebSocketServer {
 public:
  explicit LoopbackWebSocketServer(const ServerIdentity& identity);
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;
  ~LoopbackWebSocketServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "wss://localhost:{port}{path}".
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // The next client that completed the upgrade; none after the real-time limit.
  [[nodiscard]] std::shared_ptr<WsPeer> next_peer();
  // True when no further client has connected (checked without waiting).
  [[nodiscard]] bool no_new_peer();

 private:
  void accept_loop(const vintrel::CancellationToken& stop);

  websocket::ServerTls tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::pair<vintrel::Sender<std::shared_ptr<WsPeer>>, vintrel::Receiver<std::shared_ptr<WsPeer>>>
      queue_ = vintrel::Channel<std::shared_ptr<WsPeer>>::open();
  std::mutex mutex_;
  std::vector<std::shared_ptr<WsPeer>> all_;  // kept until the server goes
  vintrel::Task acceptor_;
};

}  // namespace kelvane::testing
