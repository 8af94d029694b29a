// LoopbackServer: a small HTTP listener on 127.0.0.1 that reads each connection once, hands the
// bytes to a handler and writes back what the handler answers (an empty answer closes the
// connection without a response). The static preview server and the preview proxy both run on it.
//
// Dropping the server closes the listener and ends every connection task; a connection still
// waiting for its request is abandoned. When an accept fails for good, the accept loop ends and
// `on_accept_failed` runs once on the accept thread, so that an owner can stop naming the port.
//
// clang-format off
//   auto server = LoopbackServer::start(0, 8192, [](std::string_view request, std::uint16_t port) {
//     return http_response_text({200, "text/plain", "hi"});
//   });
//   server->port();   // 41234
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::devserver {

// How the listener queues connections not yet accepted.
inline constexpr int kListenBacklog = 1024;

// True when the request's `Host` header names this listener: "127.0.0.1:<port>" or
// "localhost:<port>". A page of another site whose name resolves to 127.0.0.1 (DNS rebinding)
// sends its own name and is refused.
[[nodiscard]] bool is_own_loopback_host(std::string_view request, std::uint16_t port);

// The target of the request line: its second word, "/" when there is none.
[[nodiscard]] std::string request_target(std::string_view request);

// The value of the request's first `Host` header, trimmed.
[[nodiscard]] std::optional<std::string_view> host_header(std::string_view request);

class LoopbackServer {
 public:
  // The whole response for the request bytes read by the listener at `port`; empty to close
  // without one. Runs on a connection's own thread.
  using Handler = std::function<std::string(std::string_view request, std::uint16_t port)>;

  // Listens at `fixed_port` when given and free, else at a port the system picks; the error is
  // the socket's failure text.
  [[nodiscard]] static vintrel::Result<std::unique_ptr<LoopbackServer>, std::string>
  start(std::optional<std::uint16_t> fixed_port, std::size_t read_bytes, Handler handler,
        std::function<void()> on_accept_failed = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  struct State;

 private:
  explicit LoopbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::devserver
