/*
 * Runs a TLS WebSocket, client or server side, on an Asio loop with a thread of its own, and gives
 * callers blocking calls on top of it. An opening is a chain of asynchronous steps whose end is
 * reported through a Completion, on which the caller waits by its clock. Once open, a
 * self-renewing read turns frames into events for the sink, while sends are posted to the loop and
 * written one at a time from a queue. Stream, queue and plain flags belong to the loop thread once
 * it has started, so other threads reach them by posting. Teardown closes the socket on the loop,
 * lets the handlers drain and then joins the thread.
 */
#include "app/websocket/websocket.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/toolkit/task.h"

namespace kelvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The end of one operation, waited for by the thread that asked for it.
struct Completion {
  // The first call decides the outcome and later ones are ignored, so a teardown may report
  // "closed" on an operation that has already ended. An empty optional means success.
  void finish(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      error = std::move(failure);
    }
    cv.notify_all();
  }

  // The operation's outcome, or the time-out's or cancel's text when one comes first.
  vintrel::Result<void, std::string> wait(const vintrel::Clock& clock, vintrel::Duration timeout,
                                          const vintrel::CancellationToken& cancel,
                                          std::string_view what) {
    // The callback takes the mutex before it notifies, so a cancel cannot slip in between the
    // predicate's check and the sleep and be missed. It is registered before this thread locks the
    // mutex: std::mutex is not recursive, and a callback run on this thread under the lock would
    // deadlock.
    auto wake = cancel.on_cancel([this] {
      std::lock_guard lock(mutex);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    clock.wait_until(lock, cv, clock.now() + timeout,
                     [&] { return finished || cancel.is_cancelled(); });
    // A finished operation wins over a cancel that arrives at the same time, so a success is not
    // reported as cancelled.
    if (finished) {
      if (error) return vintrel::Err(*error);
      return {};
    }
    if (cancel.is_cancelled()) return vintrel::Err(std::string(what) + " cancelled");
    // The cast drops fractions: a timeout of 1500 ms is reported as "1 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return vintrel::Err(std::string(what) + " timed out after " + std::to_string(seconds) + " s");
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::optional<std::string> error;
};

// One queued frame. It owns its bytes because Beast's asynchronous writes borrow the buffer until
// their handler runs.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close };
  Kind kind = Kind::Text;
  std::string data;  // Close: the reason
  // Shared between the waiting sender and the queue, so it stays valid when the sender has timed
  // out and left before the frame is written.
  std::shared_ptr<Completion> done;
  std::uint16_t close_code = 1000;
};

struct Target {
  std::string host;
  std::string port;
  std::string path;  // path and query, at least "/"
};

vintrel::Result<Target, std::string> parse_wss_url(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) {
    return vintrel::Err("unsupported URL (only wss:// is accepted): " +
                        std::string(url.substr(0, url.find_first_of("?#"))));
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // A request target must start with "/", so a query that directly follows the host gets one put
  // in front.
  if (path.starts_with("?")) path.insert(0, "/");
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (authority.find('@') != std::string_view::npos) {
    return vintrel::Err(std::string("unsupported URL (user information)"));
  }
  Target target{.host = std::string(authority), .port = "443", .path = std::move(path)};
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    target.host = std::string(authority.substr(0, colon));
    target.port = std::string(authority.substr(colon + 1));
    if (target.port.empty() || target.port.find_first_not_of("0123456789") != std::string::npos) {
      return vintrel::Err("invalid port in URL: " + target.port);
    }
  }
  if (target.host.empty()) return vintrel::Err(std::string("URL without a host"));
  return target;
}

}  // namespace

// State shared by both sides of the connection. Handlers capture a raw pointer to it, which holds
// because the destructor joins the loop thread before any member goes away.
struct WebSocket::Impl {
  explicit Impl(ssl::context::method method) : tls(method), work(asio::make_work_guard(io)) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  }

  ~Impl() { stop(); }

  void start_thread() {
    // The task's cancellation token is ignored: the loop ends when the work guard is released and
    // no handler is pending. Start it only after the stream, the callbacks and the first operation
    // are set up, since the setup touches them from the caller's thread without a lock.
    thread =
        vintrel::Task::spawn("websocket", [this](const vintrel::CancellationToken&) { io.run(); });
  }

  // Closes the socket under every pending operation, lets them finish, and joins the thread.
  void stop() {
    // Only the first call does the teardown; the exchange makes a repeated call harmless.
    if (stopped.exchange(true)) return;
    // Posted, because the loop thread may be using the stream and the plain flag at this moment.
    // Setting closing first makes the aborted handlers stop instead of starting their next step,
    // and keeps their errors from reaching the sink. The resolver exists only on the client side.
    asio::post(io, [this] {
      closing = true;
      if (resolver) resolver->cancel();
      beast::error_code ignored;
      if (ws) beast::get_lowest_layer(*ws).close(ignored);
    });
    // While the guard is held, run() does not return even when idle, so the join below would wait
    // forever without this reset.
    work.reset();
    thread.stop();
  }

  // The peer's pings and pongs as events; Beast answers each ping itself.
  void control_callback_install() {
    // Beast calls this from within a read operation, so pings and pongs are noticed only while a
    // read is pending, which the loop in read() provides. Close frames are left out here because
    // they surface as the read's error.
    ws->control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::ping) {
        emit({.kind = WsEvent::Kind::Ping, .data = std::string(payload)});
      } else if (kind == bws::frame_type::pong) {
        emit({.kind = WsEvent::Kind::Pong, .data = std::string(payload)});
      }
    });
  }

  // Runs the sink on the loop thread. A sink that calls a send method would block the very thread
  // that has to complete it, and would get a time-out. Nothing is delivered after the last event
  // or once teardown has begun, so destroying the object yields no last event of its own.
  void emit(WsEvent event) {
    if (closing || ended) return;
    if (event.is_last()) {
      // Both flags are set before the sink runs, so sends from other threads are already refused
      // when it learns of the end.
      ended = true;
      dead = true;
    }
    if (on_event) on_event(std::move(event));
  }

  // Keeps one read pending by starting the next from the handler of the last. The sink returns
  // before the next read starts, which keeps events in order and makes a slow sink hold back
  // reading.
  void read() {
    ws->async_read(buffer, [this](const beast::error_code& ec, std::size_t) {
      if (ec) {
        end_with(ec);
        return;
      }
      WsEvent event{.kind = ws->got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                    .data = beast::buffers_to_string(buffer.data())};
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.consume(buffer.size());
      emit(std::move(event));
      read();
    });
  }

  // Maps the error that ended the read to the one last event: a close handshake gives Close with
  // the peer's code and reason, a stream that just stops gives End, anything else gives ReadError.
  // No new read follows.
  void end_with(const beast::error_code& ec) {
    if (ec == bws::error::closed) {
      const bws::close_reason& reason = ws->reason();
      emit({.kind = WsEvent::Kind::Close,
            .data = std::string(reason.reason.c_str()),
            .close_code = static_cast<std::uint16_t>(reason.code)});
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
               ec == http::error::end_of_stream) {
      emit({.kind = WsEvent::Kind::End, .data = ""});
    } else {
      emit({.kind = WsEvent::Kind::ReadError, .data = ec.message()});
    }
    // Senders still waiting in the queue are released at once instead of sitting out their
    // time-outs.
    fail_queue("connection closed");
  }

  void fail_queue(const std::string& why) {
    dead = true;
    // The write in progress (the front) finishes through its own handler.
    const std::size_t keep = writing ? 1 : 0;
    // With a write in progress and three entries queued, the two at the back fail here and the
    // front stays: the stream still borrows its data, and its handler will pop it.
    while (queue.size() > keep) {
      queue.back().done->finish(why);
      queue.pop_back();
    }
  }

  void enqueue(Outgoing outgoing) {
    // Checked again on the loop thread, as the connection may have ended between the sender's own
    // check and this posted call.
    if (dead || closing) {
      outgoing.done->finish("connection closed");
      return;
    }
    queue.push_back(std::move(outgoing));
    if (!writing) pump();
  }

  // Starts the front entry's operation, whose handler removes that entry and calls back here until
  // the queue is empty. Beast allows no second write while one is pending, and this chain keeps
  // pings and closes in the same single line.
  void pump() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // The reference and the buffers made from it stay valid while more entries are pushed, because
    // a deque does not move its elements when it grows or shrinks at the ends.
    Outgoing& front = queue.front();
    auto done = [this](const beast::error_code& ec) {
      Outgoing finished = std::move(queue.front());
      queue.pop_front();
      finished.done->finish(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
      if (ec) {
        // Cleared before the call below so that it keeps no entry back: the failed front is
        // already popped, and all the rest must be failed.
        writing = false;
        fail_queue("connection closed");
        return;
      }
      pump();
    };
    switch (front.kind) {
    case Outgoing::Kind::Text:
    case Outgoing::Kind::Binary:
      // The text or binary mode is a setting of the stream, not of a message, so it is set anew
      // before each write.
      ws->text(front.kind == Outgoing::Kind::Text);
      ws->async_write(asio::buffer(front.data),
                      [done](const beast::error_code& ec, std::size_t) { done(ec); });
      return;
    case Outgoing::Kind::Ping:
      ws->async_ping(bws::ping_data(front.data.c_str(), front.data.size()), done);
      return;
    case Outgoing::Kind::Close:
      // Completes after the peer's close frame has arrived and the stream is shut down, so the
      // sender waits for the whole handshake, not just for its own frame.
      ws->async_close(
          bws::close_reason(static_cast<bws::close_code>(front.close_code), front.data), done);
      return;
    }
  }

  // Hands the frame to the loop and blocks until its handler reports. Frames posted by one thread
  // keep their order. A time-out ends only the waiting: the entry stays queued and may still be
  // written later, so a timed-out send does not prove that the peer got nothing.
  vintrel::Result<void, std::string> send(Outgoing::Kind kind, std::string data,
                                          const vintrel::Clock& clock, vintrel::Duration timeout,
                                          std::uint16_t close_code = 1000) {
    auto done = std::make_shared<Completion>();
    if (dead) return vintrel::Err(std::string("connection closed"));
    asio::post(io, [this, kind, data = std::move(data), done, close_code]() mutable {
      enqueue({.kind = kind, .data = std::move(data), .done = done, .close_code = close_code});
    });
    return done->wait(clock, timeout, vintrel::CancellationToken::never(), "send");
  }

  // Declared before the stream, guard and resolver that refer to it, since members are built in
  // this order and destroyed in reverse.
  asio::io_context io;
  ssl::context tls;
  // Made once the context is set up: a TLS stream copies the context's certificate, key and
  // verify mode when it is created.
  std::optional<bws::stream<ssl::stream<tcp::socket>, false>> ws;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<tcp::resolver> resolver;
  WsEventSink on_event;
  beast::flat_buffer buffer;
  std::deque<Outgoing> queue;
  // This flag and the two below are plain because only handlers on the loop thread touch them.
  bool writing = false;
  bool closing = false;
  bool ended = false;
  // Atomic because send() reads it on the caller's thread while the loop sets it.
  std::atomic<bool> dead{false};
  std::atomic<bool> stopped{false};
  vintrel::Task thread;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it. Deleting
// Impl runs its stop().
WebSocket::~WebSocket() = default;

vintrel::Result<std::unique_ptr<WebSocket>, std::string>
WebSocket::connect(std::string_view url, const ConnectOptions& options, const vintrel::Clock& clock,
                   const vintrel::CancellationToken& cancel, WsEventSink on_event) {
  auto parsed = parse_wss_url(url);
  if (!parsed) return vintrel::Err(parsed.error());
  Target target = std::move(*parsed);

  auto impl = std::make_unique<Impl>(ssl::context::tls_client);
  beast::error_code ec;
  impl->tls.set_default_verify_paths(ec);
  if (!options.extra_root_pem.empty()) {
    impl->tls.add_certificate_authority(asio::buffer(options.extra_root_pem), ec);
    if (ec) return vintrel::Err("the extra root certificate cannot be read: " + ec.message());
  }
  impl->tls.set_verify_mode(ssl::verify_peer);
  impl->ws.emplace(impl->io, impl->tls);
  impl->on_event = std::move(on_event);
  impl->resolver.emplace(impl->io);

  auto opened = std::make_shared<Completion>();
  Impl* self = impl.get();
  // The default port is left out of the Host header: port 443 gives "h", port 8443 gives "h:8443".
  const std::string host_header =
      target.port == "443" ? target.host : target.host + ":" + target.port;
  // Beast fills this by reference during the upgrade, so the handlers share it and it lives until
  // the last of them is done.
  auto response = std::make_shared<bws::response_type>();
  self->resolver->async_resolve(
      target.host, target.port,
      [self, opened, target, host_header, response, agent = options.user_agent](
          const beast::error_code& ec, const tcp::resolver::results_type& results) {
        // Torn down meanwhile: the next step would start on a closed connection.
        if (self->closing) return opened->finish("closed");
        if (ec) return opened->finish("cannot resolve " + target.host + ": " + ec.message());
        asio::async_connect(beast::get_lowest_layer(*self->ws), results, [self, opened, target,
                                                                   host_header, response, agent](
                                                                      const beast::error_code& ec,
                                                                      const tcp::endpoint&) {
          // Torn down meanwhile: the next step would start on a closed connection.
          if (self->closing) return opened->finish("closed");
          if (ec) {
            return opened->finish("cannot connect to " + target.host + ":" + target.port + ": " +
                                  ec.message());
          }
          auto& tls_stream = self->ws->next_layer();
          // Sets the name sent in the TLS ClientHello, by which a server with several hosts picks
          // its certificate. It must be set before the handshake starts.
          if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
            return opened->finish("TLS: the server name cannot be set");
          }
          // verify_peer alone accepts a valid chain issued for any host; this also ties the
          // certificate to the host of the URL.
          tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
          tls_stream.async_handshake(ssl::stream_base::client, [self, opened, target, host_header,
                                                                response, agent](
                                                                   const beast::error_code& ec) {
            // Torn down meanwhile: the next step would start on a closed connection.
            if (self->closing) return opened->finish("closed");
            if (ec) {
              std::string text = "TLS handshake with " + target.host + " failed: " + ec.message();
              // The handshake's error code says little about a rejected certificate, so OpenSSL's
              // own verification result is added when it holds one.
              const long verify = SSL_get_verify_result(self->ws->next_layer().native_handle());
              if (verify != X509_V_OK) {
                text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
              }
              return opened->finish(text);
            }
            // Must be set before the upgrade, since the decorator runs while Beast builds the
            // request.
            self->ws->set_option(bws::stream_base::decorator([agent](bws::request_type& request) {
              request.set(http::field::user_agent, agent);
            }));
            self->ws->async_handshake(
                *response, host_header, target.path,
                [self, opened, response](const beast::error_code& ec) {
                  // Torn down meanwhile: the next step would start on a closed connection.
                  if (self->closing) return opened->finish("closed");
                  if (ec) {
                    const unsigned status = response->result_int();
                    // A refusal such as 403 is named by its status. With 101 the server did agree
                    // to switch, so the failure lies elsewhere and the error text is more use.
                    if (status != 0 && status != 101) {
                      return opened->finish("the WebSocket upgrade was refused with HTTP " +
                                            std::to_string(status));
                    }
                    return opened->finish("WebSocket upgrade failed: " + ec.message());
                  }
                  // Reading starts right after the waiter is released, so the sink can receive
                  // events before connect() has returned to its caller.
                  opened->finish(std::nullopt);
                  self->read();
                });
          });
        });
      });
  self->control_callback_install();
  impl->start_thread();
  // On failure impl goes out of scope here: its destructor closes the socket under whichever step
  // is pending and joins the thread before the error reaches the caller.
  if (auto done = opened->wait(clock, options.open_timeout, cancel, "the WebSocket opening");
      !done) {
    return vintrel::Err(done.error());
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

vintrel::Result<std::unique_ptr<WebSocket>, std::string>
WebSocket::accept(int fd, const ServerTls& tls, const vintrel::Clock& clock,
                  vintrel::Duration timeout, WsEventSink on_event, std::string* target) {
  auto impl = std::make_unique<Impl>(ssl::context::tls_server);
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(tls.certificate_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
  if (ec) {
    ::close(fd);
    return vintrel::Err("server certificate: " + ec.message());
  }
  impl->ws.emplace(impl->io, impl->tls);
  // Ownership of fd passes at this call. Failures up to here close it by hand; later ones leave it
  // to the socket, and a second close could hit an unrelated descriptor. The socket is registered
  // as IPv4.
  beast::get_lowest_layer(*impl->ws).assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return vintrel::Err("cannot take the socket: " + ec.message());
  }
  impl->on_event = std::move(on_event);

  auto opened = std::make_shared<Completion>();
  Impl* self = impl.get();
  auto request = std::make_shared<http::request<http::string_body>>();
  // Written on the loop thread before the Completion finishes and read after the wait succeeds;
  // the Completion's mutex orders the two, so no further lock is needed.
  auto seen = std::make_shared<std::string>();
  self->ws->next_layer().async_handshake(
      ssl::stream_base::server, [self, opened, request, seen](const beast::error_code& ec) {
        // Torn down meanwhile: the next step would start on a closed connection.
        if (self->closing) return opened->finish("closed");
        if (ec) return opened->finish("TLS handshake failed: " + ec.message());
        // The upgrade request is read as plain HTTP first, because its target is wanted and
        // async_accept can then work from the parsed request.
        http::async_read(
            self->ws->next_layer(), self->buffer, *request,
            [self, opened, request, seen](const beast::error_code& ec, std::size_t) {
              // Torn down meanwhile: the next step would start on a closed connection.
              if (self->closing) return opened->finish("closed");
              if (ec) return opened->finish("cannot read the upgrade request: " + ec.message());
              *seen = std::string(request->target());
              self->ws->async_accept(*request, [self, opened](const beast::error_code& ec) {
                // Torn down meanwhile: the next step would start on a closed connection.
                if (self->closing) return opened->finish("closed");
                if (ec) return opened->finish("WebSocket accept failed: " + ec.message());
                opened->finish(std::nullopt);
                self->read();
              });
            });
      });
  self->control_callback_install();
  impl->start_thread();
  if (auto done =
          opened->wait(clock, timeout, vintrel::CancellationToken::never(), "the WebSocket accept");
      !done) {
    return vintrel::Err(done.error());
  }
  if (target != nullptr) *target = *seen;
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

vintrel::Result<void, std::string>
WebSocket::send_text(std::string text, const vintrel::Clock& clock, vintrel::Duration timeout) {
  return impl_->send(Outgoing::Kind::Text, std::move(text), clock, timeout);
}

vintrel::Result<void, std::string>
WebSocket::send_binary(std::string bytes, const vintrel::Clock& clock, vintrel::Duration timeout) {
  return impl_->send(Outgoing::Kind::Binary, std::move(bytes), clock, timeout);
}

vintrel::Result<void, std::string>
WebSocket::send_ping(std::string payload, const vintrel::Clock& clock, vintrel::Duration timeout) {
  // A control frame carries at most 125 bytes.
  if (payload.size() > 125) return vintrel::Err(std::string("ping payload over 125 bytes"));
  return impl_->send(Outgoing::Kind::Ping, std::move(payload), clock, timeout);
}

vintrel::Result<void, std::string> WebSocket::send_close(const vintrel::Clock& clock,
                                                         vintrel::Duration timeout) {
  return impl_->send(Outgoing::Kind::Close, "", clock, timeout);
}

vintrel::Result<void, std::string> WebSocket::send_close(std::uint16_t code, std::string reason,
                                                         const vintrel::Clock& clock,
                                                         vintrel::Duration timeout) {
  // A close frame carries the two bytes of its code and at most 123 bytes of reason.
  if (reason.size() > 123) return vintrel::Err(std::string("close reason over 123 bytes"));
  return impl_->send(Outgoing::Kind::Close, std::move(reason), clock, timeout, code);
}

void WebSocket::drop() {
  Impl* self = impl_.get();
  // Posted and not waited for, so the call returns before the shutdown happens. Unlike teardown it
  // leaves closing unset: the pending read fails and the sink still gets its last event.
  asio::post(self->io, [self] {
    beast::error_code ignored;
    beast::get_lowest_layer(*self->ws).shutdown(tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace kelvane::websocket
