// HttpClient: the engine's HTTP(S) client for model services and other remote peers, on libcurl.
//
// A client is built once from an `HttpClientBuilder` (proxies, TLS cap, extra trust roots, connect
// time-out, user agent) and is then immutable and shared by every request that uses it. `send`
// starts one transfer on a thread of its own and waits, on the caller's clock, for the final
// response headers; the body is then read piece by piece from the `HttpResponse`. Dropping the
// response, or cancelling the token given to `send`, aborts the transfer at once.
//
// Redirects are never followed: a 3xx answer is handed back like any other status, so that a
// credential never travels to a host the caller did not name. TLS peers are always verified.
//
//   HttpClientBuilder builder = apply_http_client_policy(HttpClientBuilder{});
//   builder.user_agent = "vintrel";
//   VINTREL_TRY(SharedHttpClient client, builder.build());
//   HttpRequest request = HttpRequest::post(url, body);
//   request.header("content-type", "application/json").bearer_auth(api_key);
//   auto response = client->send(std::move(request), std::chrono::seconds(90), clock, cancel);
//   if (!response) return handle(response.error());  // transport failure, time-out, cancelled
//   for (ChunkRead read = response->read_chunk(clock, std::nullopt, cancel);
//        const auto* chunk = read.get_if<ChunkRead::Chunk>();
//        read = response->read_chunk(clock, std::nullopt, cancel)) {
//     decoder.feed(chunk->bytes);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"
#include "engine/kernel/variant_form.h"

struct x509_st;

namespace vintrel::http {

using kernel::FormAccess;
using kernel::FormOf;

// What the retry rules need to know of an operating-system I/O failure.
enum class IoErrorKind : std::uint8_t {
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  TimedOut,
  UnexpectedEof,
  Other,
};

// One error of a chain: its own text and what it says about the failure.
struct ErrorLink {
  std::string text;
  std::optional<IoErrorKind> io_kind{};
  // The connection closed before the response message was complete.
  bool incomplete_message = false;
  // The request URL this error is about, as the caller gave it.
  std::optional<std::string> url{};

  friend bool operator==(const ErrorLink&, const ErrorLink&) = default;
};

// A failure of the HTTP client: the outermost error first, then its causes in order.
struct HttpError {
  std::vector<ErrorLink> chain;
  bool timeout = false;  // a time limit of the client ran out
  bool connect = false;  // no connection to the peer could be set up
  bool proxy = false;    // the proxy in use could not be reached or refused the tunnel

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// Response header fields in arrival order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The value of the first field called `name`.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request to send. Values given as sensitive (credentials, signatures) are never shown: they
// are replaced by "***" wherever an error body echoes them.
class HttpRequest {
 public:
  struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
  };

  [[nodiscard]] static HttpRequest post(std::string url, std::string body);
  [[nodiscard]] static HttpRequest get(std::string url);
  [[nodiscard]] static HttpRequest patch(std::string url, std::string body);
  // A DELETE without a body.
  [[nodiscard]] static HttpRequest del(std::string url);

  HttpRequest& header(std::string name, std::string value);
  HttpRequest& sensitive_header(std::string name, std::string value);
  // "Authorization: Bearer {token}", sent also when the token is empty.
  HttpRequest& bearer_auth(std::string_view token);

  [[nodiscard]] const std::string& method() const { return method_; }
  // The URL as sent: the backslashes of an http(s) URL's scheme, authority and path are slashes.
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  // The texts that must not be shown: every sensitive value and bearer token.
  [[nodiscard]] const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  HttpRequest(std::string method, std::string url, std::string body)
      : method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}

  std::string method_;
  std::string url_;
  std::string body_;
  std::vector<Header> headers_;
  std::vector<std::string> secrets_;
};

// The result of waiting for the next piece of a body.
struct ChunkRead : FormAccess<ChunkRead> {
  struct Chunk {
    std::string bytes;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  // The body ended normally.
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  struct ReadError {
    HttpError error;
    friend bool operator==(const ReadError&, const ReadError&) = default;
  };
  // The deadline passed first.
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  using Form = std::variant<Chunk, End, ReadError, TimedOut, Cancelled>;

  template <FormOf<Form> F>
  ChunkRead(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const ChunkRead&, const ChunkRead&) = default;
};

namespace detail {

struct ClientCore;

// What a transfer thread reports to the request's owner, in this order: the final headers once,
// body pieces, and how the transfer ended (no error: the body ended normally).
struct TransferEvent {
  struct Headers {
    std::uint16_t status = 0;
    HttpHeaders headers;
  };
  struct Chunk {
    std::string bytes;
  };
  struct Finished {
    std::optional<HttpError> error;
  };
  std::variant<Headers, Chunk, Finished> form;
};

}  // namespace detail

// A response whose final headers have arrived. Owns the running transfer: dropping it aborts the
// transfer and waits for its thread.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
  ~HttpResponse() = default;

  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] const HttpHeaders& headers() const { return headers_; }

  // Waits for the next piece of the body until `deadline` (none: no limit) by `clock`.
  [[nodiscard]] ChunkRead read_chunk(const Clock& clock, std::optional<TimePoint> deadline,
                                     const CancellationToken& cancel);

  // Reads the rest of the body as text (invalid UTF-8 replaced) for an error message, with every
  // secret of the request replaced by "***". Fails when the body is longer than `max_bytes`, ends
  // with a read error, or does not end by `deadline`.
  [[nodiscard]] Result<std::string, HttpError> read_error_body(std::size_t max_bytes,
                                                               const Clock& clock,
                                                               std::optional<TimePoint> deadline,
                                                               const CancellationToken& cancel);

 private:
  friend class HttpClient;
  HttpResponse(std::uint16_t status, HttpHeaders headers, std::vector<std::string> secrets,
               Receiver<detail::TransferEvent> events, Task transfer);

  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  std::vector<std::string> secrets_;
  bool ended_ = false;
  // Declared before the transfer so that the transfer stops first and the events go last.
  Receiver<detail::TransferEvent> events_;
  Task transfer_;
};

// Why `send` gave no response.
struct SendError : FormAccess<SendError> {
  // The transfer failed before the final headers arrived.
  struct Transport {
    HttpError error;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The header time limit ran out.
  struct HeadersTimedOut {
    friend bool operator==(const HeadersTimedOut&, const HeadersTimedOut&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  using Form = std::variant<Transport, HeadersTimedOut, Cancelled>;

  template <FormOf<Form> F>
  SendError(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const SendError&, const SendError&) = default;
};

// A root certificate the client trusts in addition to the system's.
class RootCertificate {
 public:
  // Takes over one reference of `cert`.
  explicit RootCertificate(x509_st* cert);
  [[nodiscard]] x509_st* get() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

class HttpClient;
using SharedHttpClient = std::shared_ptr<const HttpClient>;

// The settings of a client still to be built. Every field has a working default.
struct HttpClientBuilder {
  // No proxy at all, neither from the environment nor otherwise.
  bool proxies_off = false;
  // TLS 1.2 is the highest version offered.
  bool max_tls_1_2 = false;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Connections idle for longer are closed instead of being reused.
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(90)};
  std::string user_agent = "vintrel";
  // Trusted beside the TLS layer's own root set.
  std::vector<RootCertificate> extra_roots;
  // Name-resolution overrides in libcurl's form "{host}:{port}:{address}[,{address}...]" (IPv6
  // addresses in brackets): a request to that host and port connects only to those addresses and
  // never looks the name up itself, so an address checked before the request is the one used.
  std::vector<std::string> resolve_overrides;
  // Offers every content encoding libcurl can decode and hands the body over decoded.
  bool decompress = false;

  [[nodiscard]] Result<SharedHttpClient, HttpError> build() const;
};

class HttpClient {
 public:
  // Starts `request` and waits until its final response headers arrive, the transfer fails,
  // `header_timeout` (none: no limit) passes by `clock`, or `cancel` fires.
  [[nodiscard]] Result<HttpResponse, SendError> send(HttpRequest request,
                                                     std::optional<Duration> header_timeout,
                                                     const Clock& clock,
                                                     const CancellationToken& cancel) const;

  [[nodiscard]] const HttpClientBuilder& settings() const;

  explicit HttpClient(std::shared_ptr<detail::ClientCore> core);

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace vintrel::http
