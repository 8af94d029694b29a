/*
 * Runs a real TCP server, with or without TLS, that plays a prepared script on each connection.
 * The accept loop gives the connection the oldest script still queued and starts a task for it,
 * which carries out the script's steps in order: read a request, write bytes, wait for a gate,
 * close or reset. Scripts must therefore be pushed before the client connects; a connection that
 * finds none is closed without an answer. Parsed requests, queued scripts and open connections are
 * shared between the test and the server's threads under one mutex. Shutdown cancels first, then
 * wakes whatever is blocked, and only then frees what the threads used.
 */
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "tests/support/openssl_bio.h"

namespace kelvane::testing {
namespace {

// Checked before each further read while the blank line is still missing, so the buffer can pass
// the limit by one read. Bodies are not held to it.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 may have.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 307: return "Temporary Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 429: return "Too Many Requests";
  case 500: return "Internal Server Error";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 529: return "Overloaded";
  // Lets a script send a status that is not listed: 418 gives the line "HTTP/1.1 418 Status".
  default: return "Status";
  }
}

// Takes digits from the low end and puts each in front: 26 gives "a", then "1a". The loop body
// runs before the test so that 0 gives "0" and not an empty string.
std::string hex(std::size_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

}  // namespace

// ---- gates ----

void Gate::open() {
  {
    std::lock_guard guard(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard guard(mutex_);
  return open_;
}

// True when the gate is open, even if `stop` was cancelled as well; false when only the
// cancellation ended the wait.
bool Gate::wait(const vintrel::CancellationToken& stop) const {
  // The callback takes the mutex so that a cancellation cannot fall between the waiter's check and
  // its sleep, where the wake-up would be lost. It is registered before the lock below is taken,
  // since a callback run while this thread held the mutex would block on it.
  auto wake = stop.on_cancel([this] {
    std::lock_guard guard(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_ || stop.is_cancelled(); });
  return open_;
}

// The name matches in either case; of a repeated header the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

// ---- scripts ----

ConnectionScript& ConnectionScript::read_request() {
  steps_.emplace_back(ReadRequest{});
  return *this;
}

// Adds no Content-Length: the caller gives one, uses chunks, or lets the close end the body. The
// head is a single write step.
ConnectionScript& ConnectionScript::head(int status, HeaderList headers, bool chunked) {
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (chunked) text += "Transfer-Encoding: chunked\r\n";
  text += "\r\n";
  return write(std::move(text));
}

// The size line counts bytes in hexadecimal, so 26 bytes are announced as "1a". Empty data yields
// exactly the bytes of `end_chunks` and so ends the body.
ConnectionScript& ConnectionScript::chunk(std::string_view data) {
  return write(hex(data.size()) + "\r\n" + std::string(data) + "\r\n");
}

ConnectionScript& ConnectionScript::end_chunks() {
  return write("0\r\n\r\n");
}

ConnectionScript& ConnectionScript::write(std::string bytes) {
  steps_.emplace_back(Write{std::move(bytes)});
  return *this;
}

// These bytes go to the socket beneath TLS, unencrypted; on a plain connection the effect is that
// of `write`.
ConnectionScript& ConnectionScript::write_raw(std::string bytes) {
  steps_.emplace_back(WriteRaw{std::move(bytes)});
  return *this;
}

ConnectionScript& ConnectionScript::wait(std::shared_ptr<Gate> gate) {
  steps_.emplace_back(Wait{std::move(gate)});
  return *this;
}

ConnectionScript& ConnectionScript::close() {
  steps_.emplace_back(Close{});
  return *this;
}

ConnectionScript& ConnectionScript::reset() {
  steps_.emplace_back(Reset{});
  return *this;
}

ConnectionScript ConnectionScript::respond(int status, std::string_view body, HeaderList headers) {
  // Counted from the body and added after the caller's headers, so a Content-Length in `headers`
  // would be sent twice.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  ConnectionScript script;
  script.read_request().head(status, std::move(headers), false).write(std::string(body)).close();
  return script;
}

ConnectionScript ConnectionScript::stream(int status, const std::vector<std::string>& chunks,
                                          HeaderList headers) {
  headers.emplace_back("Connection", "close");
  ConnectionScript script;
  script.read_request().head(status, std::move(headers), true);
  // Each piece becomes a write step of its own, sent separately from the head and the other
  // pieces.
  for (const std::string& piece : chunks) script.chunk(piece);
  script.end_chunks().close();
  return script;
}

// ---- the server ----

struct LoopbackHttpServer::Connection {
  std::mutex mutex;  // guards `fd` against a concurrent shutdown by the server
  // -1 once closed; both ways of closing set it so that the destructor does not close the number
  // again.
  int fd = -1;
  SSL* ssl = nullptr;
  std::size_t index = 0;
  std::optional<ConnectionScript> script;
  std::string buffer;  // bytes read but not yet used
  std::string tls_version;

  ~Connection() {
    // The TLS object goes first, while its descriptor is still open; SSL_set_fd leaves closing the
    // descriptor to this struct.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Reads more bytes into `buffer`; false at the end of the stream or on an error.
  bool fill() {
    char data[16384];
    long got = 0;
    if (ssl != nullptr) {
      got = SSL_read(ssl, data, sizeof data);
    } else {
      do {
        got = ::recv(fd, data, sizeof data, 0);
      } while (got < 0 && errno == EINTR);
    }
    if (got <= 0) return false;
    buffer.append(data, static_cast<std::size_t>(got));
    return true;
  }

  // Repeats until everything is sent, because one call may take only part of the bytes. False as
  // soon as a send fails.
  bool write_all(std::string_view bytes, bool beneath_tls) {
    while (!bytes.empty()) {
      long sent = 0;
      if (ssl != nullptr && !beneath_tls) {
        sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        // With this flag a vanished peer shows up as a failed send and not as a signal. SSL_write
        // offers no such flag, which is why the constructor ignores SIGPIPE.
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Only the serving thread closes the descriptor; `interrupt` may shut it down meanwhile, which
  // ends the drain below.
  void close_clean() {
    if (fd < 0) return;
    // Sends the TLS closing alert before the TCP end of stream, so that the client can tell a
    // finished stream from a truncated one.
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    // Closing with unread bytes would send a reset: read until the peer closes its side too.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    // Taken only after the drain: held during it, the mutex would keep `interrupt` from ending a
    // drain whose peer never closes.
    std::lock_guard guard(mutex);
    ::close(fd);
    fd = -1;
  }

  void close_reset() {
    std::lock_guard guard(mutex);
    if (fd < 0) return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    fd = -1;
  }

  // Wakes a thread blocked on this connection (server shutdown).
  void interrupt() {
    // Under the mutex the descriptor cannot be closed between the check and the call, when its
    // number might already belong to another file.
    std::lock_guard guard(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Reads and parses one request; none when the peer closed first.
  std::optional<RecordedRequest> read_request() {
    // Also none when the head grows too large, the request line lacks its two spaces, or the
    // stream ends within the body. Bytes beyond this request stay in `buffer` for the next read
    // step.
    std::size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !fill()) return std::nullopt;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 characters.
    // Without a first space, `sp1 + 1` wraps to 0 and this search finds nothing either, so both
    // can be tested together.
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    std::optional<std::size_t> length;
    bool chunked = false;
    while (pos < head.size()) {
      line_end = head.find("\r\n", pos);
      // The last header line has no line break after it, as the head was cut before the blank
      // line; the oversized count is then clipped to the end of the string.
      const std::string line = head.substr(pos, line_end - pos);
      pos = line_end == std::string::npos ? head.size() : line_end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (iequals(name, "content-length")) length = std::stoull(value);
      if (iequals(name, "transfer-encoding") && iequals(value, "chunked")) chunked = true;
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Chunked framing wins over a Content-Length, as HTTP requires. With neither, the body stays
    // empty.
    if (chunked) {
      while (true) {
        std::size_t size_end = 0;
        while ((size_end = buffer.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        // The number is hexadecimal and parsing stops at the first other character, so an
        // extension is ignored: "1a;x=1" gives 26.
        const std::size_t size = std::stoull(buffer.substr(0, size_end), nullptr, 16);
        buffer.erase(0, size_end + 2);
        // The two extra bytes are the line break that follows the chunk's data.
        while (buffer.size() < size + 2) {
          if (!fill()) return std::nullopt;
        }
        request.body += buffer.substr(0, size);
        buffer.erase(0, size + 2);
        // Tested after the erase, so that the line break closing the final chunk is used up and
        // not taken for the start of the next request.
        if (size == 0) break;
      }
    } else if (length) {
      while (buffer.size() < *length) {
        if (!fill()) return std::nullopt;
      }
      request.body = buffer.substr(0, *length);
      buffer.erase(0, *length);
    }
    request.connection = index;
    request.tls_version = tls_version;
    return request;
  }
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer("127.0.0.1") {}

// Port 0 asks the kernel to choose a free one.
LoopbackHttpServer::LoopbackHttpServer(std::string_view ipv4_address)
    : LoopbackHttpServer(ipv4_address, 0) {}

LoopbackHttpServer::LoopbackHttpServer(std::string_view ipv4_address, std::uint16_t port)
    : address_(ipv4_address) {
  // A peer that goes away while the server writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
  // Lets a given port be bound again while old connections to it linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The destructor does not run for a constructor that throws, so each failure from here on closes
  // the socket itself.
  if (::inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: not an IPv4 address: " + address_);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: bind failed");
  }
  // Reads back the port the kernel chose when 0 was asked for; `url` needs the real one.
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and the port is known.
  acceptor_ =
      vintrel::Task::spawn("test-http-accept", stop_,
                           [this](const vintrel::CancellationToken& stop) { accept_loop(stop); });
}

LoopbackHttpServer::LoopbackHttpServer(const ServerIdentity& identity) : LoopbackHttpServer() {
  // The acceptor already runs; it reads the TLS context only under the mutex.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // The delegated constructor has finished, so a throw from here on does run the destructor, which
  // stops the acceptor and closes the listening socket.
  if (context == nullptr) throw std::runtime_error("loopback server: SSL_CTX_new failed");
  // The BIO reads the PEM text in place without copying it, so `identity` must outlive the parsing
  // below.
  std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new_mem_buf(
      identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size())));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new_mem_buf(
      identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size())));
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(context, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context holds its own references to both, and both functions accept null, so this is right
  // after success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(context);
    throw std::runtime_error("loopback server: bad server identity");
  }
  // Both fields change under one lock, so the accept loop never sees TLS on without its context.
  std::lock_guard guard(mutex_);
  tls_ = true;
  ssl_context_ = context;
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Cancelled before the sockets are shut down, so that threads woken by the shutdown find the
  // token already set. It also releases scripts waiting at a gate.
  stop_.cancel();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor ends before the lists are read, so no connection can be added after the
  // interrupts below.
  acceptor_.stop();
  std::vector<vintrel::Task> tasks;
  {
    std::lock_guard guard(mutex_);
    for (const auto& connection : open_connections_) connection->interrupt();
    // Moved out so that the tasks are stopped without the mutex, which a serving thread may still
    // need to record its request.
    tasks = std::move(connection_tasks_);
  }
  for (vintrel::Task& task : tasks) task.stop();
  ::close(listen_fd_);
  if (ssl_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
}

// The path is appended as it stands: an empty one gives the bare origin, without a final slash.
std::string LoopbackHttpServer::url(std::string_view path) const {
  std::lock_guard guard(mutex_);
  return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
         std::string(path);
}

// Names the host whatever address was bound, so it reaches this server only if localhost resolves
// to that address.
std::string LoopbackHttpServer::localhost_url(std::string_view path) const {
  std::lock_guard guard(mutex_);
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path);
}

void LoopbackHttpServer::push(ConnectionScript script) {
  std::lock_guard guard(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

// Counts accepted connections, including those without a script or with a failed TLS handshake.
std::size_t LoopbackHttpServer::connections() const {
  std::lock_guard guard(mutex_);
  return accepted_;
}

// Returns at once when enough requests are already recorded, and false when the time limit passes
// first.
bool LoopbackHttpServer::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, kRealTimeLimit, [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::accept_loop(const vintrel::CancellationToken& stop) {
  while (!stop.is_cancelled()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted does not end the
      // server. Other errors do, among them the one caused by the destructor's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Sends small writes at once instead of holding them back to be merged, so a chunk written
    // before a gate reaches the client while the gate is closed.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // Held to the end of the pass, so that the index, the script, the list entry and the task are
    // registered as one step.
    std::lock_guard guard(mutex_);
    if (stop.is_cancelled()) return;  // `connection` closes the descriptor
    connection->index = accepted_++;
    if (!scripts_.empty()) {
      connection->script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (tls_) connection->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_context_));
    open_connections_.push_back(connection);
    // The task shares ownership of the connection, which therefore lives as long as `serve` uses
    // it.
    connection_tasks_.push_back(vintrel::Task::spawn(
        "test-http-conn", stop_, [this, connection](const vintrel::CancellationToken& token) {
          serve(*connection, token);
        }));
  }
}

void LoopbackHttpServer::serve(Connection& connection, const vintrel::CancellationToken& stop) {
  if (connection.ssl != nullptr) {
    // The handshake runs in the connection's own task, so a slow client does not hold up the
    // accept loop.
    SSL_set_fd(connection.ssl, connection.fd);
    if (SSL_accept(connection.ssl) != 1) {
      // OpenSSL keeps errors in a queue per thread; emptied here so that they do not colour a
      // later call. The connection's script was taken when it was accepted and is spent.
      ERR_clear_error();
      connection.close_reset();
      return;
    }
    connection.tls_version = SSL_get_version(connection.ssl);
  }
  if (!connection.script) {
    connection.close_clean();
    return;
  }
  for (const ConnectionScript::Step& step : connection.script->steps()) {
    // Looked at between steps; a step that is blocked is woken by the gate's cancellation or by
    // `interrupt`.
    if (stop.is_cancelled()) break;
    if (std::holds_alternative<ConnectionScript::ReadRequest>(step)) {
      std::optional<RecordedRequest> request = connection.read_request();
      // A failed step abandons the rest of the script and falls through to the orderly close at
      // the end.
      if (!request) break;
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(std::move(*request));
      }
      // Notified after the request is stored and the lock released, so a waiter in
      // `wait_for_requests` can check the count straight away.
      recorded_.notify_all();
    } else if (const auto* write = std::get_if<ConnectionScript::Write>(&step)) {
      if (!connection.write_all(write->bytes, false)) break;
    } else if (const auto* raw = std::get_if<ConnectionScript::WriteRaw>(&step)) {
      if (!connection.write_all(raw->bytes, true)) break;
    } else if (const auto* wait = std::get_if<ConnectionScript::Wait>(&step)) {
      if (!wait->gate->wait(stop)) break;
    } else if (std::holds_alternative<ConnectionScript::Close>(step)) {
      connection.close_clean();
      return;
    } else if (std::holds_alternative<ConnectionScript::Reset>(step)) {
      connection.close_reset();
      return;
    }
  }
  // Reached when the script ran out without a close or reset of its own, when a step failed, or
  // when the server is stopping.
  connection.close_clean();
}

namespace {

// A socket bound to a port of 127.0.0.1 that the kernel chose; -1 when that failed.
int bind_any_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is left at 0, which makes bind choose one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port in host byte order, or 0 when the socket's address cannot be read.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t closed_port() {
  // The port stays bound, and never listens, for the life of the process. A port that was only
  // free when it was chosen can be taken a moment later by a server of another test program
  // running beside this one, whose first script a connection meant to be refused would consume.
  // Bound without SO_REUSEADDR, no other socket can take it.
  static const std::uint16_t port = [] {
    const int fd = bind_any_port();
    // A throw leaves the static uninitialised, so the next call tries again; after a success,
    // later calls return the same port.
    if (fd < 0) throw std::runtime_error("loopback server: no port to hold closed");
    return port_of(fd);  // the descriptor is kept open until the process ends
  }();
  return port;
}

// The port is released before it is returned, so it is free only at that moment and another
// process may take it. Where it must stay refused, `closed_port` holds on to it.
std::uint16_t free_port() {
  const int fd = bind_any_port();
  if (fd < 0) throw std::runtime_error("loopback server: no free port");
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return port;
}

}  // namespace kelvane::testing
