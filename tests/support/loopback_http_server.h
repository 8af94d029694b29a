// LoopbackHttpServer: a scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port), plain or TLS,
// for tests of code that talks to remote services.
//
// Each accepted connection plays the next pushed `ConnectionScript`, step by step: read a request
// (recorded), write a status line and headers, body chunks (chunked transfer encoding) or a whole
// body, wait at a `Gate` until the test opens it, close cleanly or reset. A connection without a
// script is closed at once; a script that ends without closing closes cleanly. The server runs on
// threads it owns and joins when it is dropped (which also releases every gate still closed).
//
//   LoopbackHttpServer server;
//   server.push(ConnectionScript::respond(503, "busy"));
//   auto gate = std::make_shared<Gate>();
//   server.push(ConnectionScript().read_request().head(200).chunk("data: a\n\n").wait(gate)
//                   .chunk("data: b\n\n").end_chunks());
//   ... client posts to server.url("/v1/chat/completions") ...
//   ASSERT_TRUE(server.wait_for_requests(2));
//   EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer sk-test");
//   gate->open();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/task.h"
#include "tests/support/test_tls.h"

namespace kelvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A point a script waits at until the test opens it.
class Gate {
 public:
  void open();
  [[nodiscard]] bool is_open() const;
  // Blocks until the gate opens (true) or `stop` fires (false).
  bool wait(const vintrel::CancellationToken& stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection (0-based) carried it
  std::string tls_version;     // "TLSv1.2", "TLSv1.3"; empty for plain HTTP

  // The first header of that name, ignoring ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class ConnectionScript {
 public:
  struct ReadRequest {};
  struct Write {
    std::string bytes;
  };
  // Bytes written to the socket beneath TLS, as if the peer's records were corrupted.
  struct WriteRaw {
    std::string bytes;
  };
  struct Wait {
    std::shared_ptr<Gate> gate;
  };
  struct Close {};
  struct Reset {};
  using Step = std::variant<ReadRequest, Write, WriteRaw, Wait, Close, Reset>;

  // Reads one request and records it.
  ConnectionScript& read_request();
  // "HTTP/1.1 {status} {reason}" and the headers; with `chunked`, "Transfer-Encoding: chunked" is
  // added, otherwise the caller gives the length (or closes to end the body).
  ConnectionScript& head(int status, HeaderList headers = {}, bool chunked = true);
  // One chunk in chunked encoding.
  ConnectionScript& chunk(std::string_view data);
  // The last chunk ("0\r\n\r\n").
  ConnectionScript& end_chunks();
  ConnectionScript& write(std::string bytes);
  ConnectionScript& write_raw(std::string bytes);
  ConnectionScript& wait(std::shared_ptr<Gate> gate);
  // Closes cleanly (TLS close_notify, then FIN).
  ConnectionScript& close();
  // Closes with a TCP reset.
  ConnectionScript& reset();

  // Reads a request, answers `status` with `body` (Content-Length, "Connection: close") and
  // closes.
  [[nodiscard]] static ConnectionScript respond(int status, std::string_view body,
                                                HeaderList headers = {});
  // Reads a request, answers `status` with the chunks in chunked encoding and closes.
  [[nodiscard]] static ConnectionScript stream(int status, const std::vector<std::string>& chunks,
                                               HeaderList headers = {});

  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

class LoopbackHttpServer {
 public:
  // Plain HTTP.
  LoopbackHttpServer();
  // Plain HTTP on another IPv4 address of this machine, such as one that a test put on the
  // loopback device of a network namespace of its own.
  explicit LoopbackHttpServer(std::string_view ipv4_address);
  // The same on a given port (0 for an ephemeral one), such as the port of a server on another
  // address that a test wants a second peer beside.
  LoopbackHttpServer(std::string_view ipv4_address, std::uint16_t port);
  // HTTPS with `identity`'s certificate.
  explicit LoopbackHttpServer(const ServerIdentity& identity);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https for a TLS server; the address listened on).
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // The same with the host name "localhost".
  [[nodiscard]] std::string localhost_url(std::string_view path = "/") const;

  // The script of the next connection not yet given one.
  void push(ConnectionScript script);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t connections() const;
  // Blocks until `count` requests were recorded; false after a generous real-time limit.
  [[nodiscard]] bool wait_for_requests(std::size_t count) const;

 private:
  struct Connection;

  void accept_loop(const vintrel::CancellationToken& stop);
  void serve(Connection& connection, const vintrel::CancellationToken& stop);

  bool tls_ = false;
  std::string address_;
  void* ssl_context_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::deque<ConnectionScript> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> open_connections_;
  std::vector<vintrel::Task> connection_tasks_;
  std::size_t accepted_ = 0;
  vintrel::CancellationToken stop_;
  vintrel::Task acceptor_;
};

// A port on 127.0.0.1 that nothing listens on, the same one for the whole process: connections to
// it are refused, and no server of this or another program can take it.
[[nodiscard]] std::uint16_t closed_port();

// A port on 127.0.0.1 that was free at the call, for a program that must listen on a port it is
// given. Another program may still take it first.
[[nodiscard]] std::uint16_t free_port();

}  // namespace kelvane::testing
