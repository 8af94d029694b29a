// WebSocket: one secure WebSocket connection (RFC 6455 over TLS), on Boost.Beast and OpenSSL.
//
// `WebSocket::connect` opens a "wss://" URL: name resolution, TCP, TLS (the peer's certificate
// verified against the system's roots, and the extra root an option names, for its host name),
// then the upgrade. The whole opening has one time-out, on the caller's clock. The connection's
// Asio loop runs on a thread of its own; whatever the peer sends arrives as `WsEvent` values
// through the callback given to `connect`, called on that thread in arrival order: text and
// binary messages, the peer's pings (answered with a pong of the same payload by the layer
// itself) and pongs, and exactly one last event that says how the connection ended (a close,
// the end of the stream, or a read failure). Sends are queued in order; each waits for its own
// completion until its time-out on the caller's clock. Dropping the connection tears it down at
// once and joins its thread.
//
// `WebSocket::accept` is the server side of the same machinery on an accepted TCP socket, for the
// loopback fakes of chat platforms that the tests run.
//
// clang-format off
//   auto ws = WebSocket::connect("wss://gateway.example/ws?ticket=t", {}, clock, cancel,
//                                [&](WsEvent event) { inbox.send(std::move(event)); });
//   if (!ws) return report("连接失败：" + ws.error());
//   if (auto sent = (*ws)->send_text(frame, clock); !sent) return report(sent.error());
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::websocket {

struct WsEvent {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    Ping,  // already answered with a pong of the same payload
    Pong,
    Close,      // the peer closed the connection (data: its reason); last event
    End,        // the stream ended without a close handshake; last event
    ReadError,  // data: the error text; last event
  };
  Kind kind = Kind::Text;
  std::string data;
  // Close: the status code of the peer's close frame; 0 when the frame carried none.
  std::uint16_t close_code = 0;

  [[nodiscard]] bool is_last() const {
    return kind == Kind::Close || kind == Kind::End || kind == Kind::ReadError;
  }
  friend bool operator==(const WsEvent&, const WsEvent&) = default;
};

using WsEventSink = std::function<void(WsEvent)>;

inline constexpr std::chrono::seconds kOpenTimeout{30};
inline constexpr std::chrono::seconds kSendTimeout{30};

struct ConnectOptions {
  // A PEM certificate trusted beside the system's roots. Empty in the product; tests set their
  // own authority here, and only here.
  std::string extra_root_pem;
  // The limit of the whole opening: resolution, TCP, TLS and the upgrade.
  vintrel::Duration open_timeout = kOpenTimeout;
  std::string user_agent = "kelvane";
};

// The server side's certificate and its private key, both PEM.
struct ServerTls {
  std::string certificate_pem;
  std::string private_key_pem;
};

class WebSocket {
 public:
  struct Impl;

  // Opens `url` ("wss://host[:port][/path][?query]"). The error text says what failed: the URL,
  // resolution, TCP, TLS, the upgrade (with the HTTP status the server answered), a time-out or
  // a cancel.
  [[nodiscard]] static vintrel::Result<std::unique_ptr<WebSocket>, std::string>
  connect(std::string_view url, const ConnectOptions& options, const vintrel::Clock& clock,
          const vintrel::CancellationToken& cancel, WsEventSink on_event);

  // Takes over the accepted TCP socket `fd`, completes TLS and the upgrade as a server, and
  // reports the request target of the upgrade through `target`.
  [[nodiscard]] static vintrel::Result<std::unique_ptr<WebSocket>, std::string>
  accept(int fd, const ServerTls& tls, const vintrel::Clock& clock, vintrel::Duration timeout,
         WsEventSink on_event, std::string* target);

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Sends one message or control frame and waits until it is written, the connection fails or
  // `timeout` passes by `clock`.
  [[nodiscard]] vintrel::Result<void, std::string>
  send_text(std::string text, const vintrel::Clock& clock,
            vintrel::Duration timeout = kSendTimeout);
  [[nodiscard]] vintrel::Result<void, std::string>
  send_binary(std::string bytes, const vintrel::Clock& clock,
              vintrel::Duration timeout = kSendTimeout);
  [[nodiscard]] vintrel::Result<void, std::string>
  send_ping(std::string payload, const vintrel::Clock& clock,
            vintrel::Duration timeout = kSendTimeout);
  // A close handshake with status 1000 (normal), started and written within `timeout`.
  [[nodiscard]] vintrel::Result<void, std::string>
  send_close(const vintrel::Clock& clock, vintrel::Duration timeout = kSendTimeout);
  // A close handshake with the status `code` and `reason` (at most 123 bytes).
  [[nodiscard]] vintrel::Result<void, std::string>
  send_close(std::uint16_t code, std::string reason, const vintrel::Clock& clock,
             vintrel::Duration timeout = kSendTimeout);
  // Ends the TCP connection without any WebSocket or TLS goodbye, as a network failure would.
  void drop();

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::websocket
