/*
 * Runs an HTTP request as a libcurl transfer on a task of its own and passes what happens to the
 * caller through a channel. Sending prepares the easy handle, starts the task and waits for the
 * first event; the header callback sends the headers, the body callback sends chunks, and the
 * transfer loop closes with a final event unless it was cancelled. The response then reads the
 * rest from the same channel. Transfers of one client share its settings and a locked pool of idle
 * multi handles, which carry reusable connections from one request to the next.
 */
#include "engine/capabilities/http/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/capabilities/http/proxy.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/url_text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::http {
namespace {

using text::ascii_iequals;
using text::ascii_lower;
using text::replace_all;

using detail::TransferEvent;

// Idle multi handles kept per client; each holds the connections of the transfers it ran.
constexpr std::size_t kMaxIdleHandles = 8;
// How long one wait of the transfer loop may last; a cancellation wakes it at once.
constexpr int kPollMillis = 1000;

// The end also loses CR and LF, so "\r\n" becomes empty, which is how `on_header` recognises the
// end of a header block. The result still points into the caller's buffer.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A header line must stay one line: a line break in a name or value would let the value write
// headers (or a whole request) of its own.
bool is_header_safe(std::string_view text) {
  // The length is given because a view made from the literal alone would stop at its NUL and leave
  // that character out of the search.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void global_init() {
  // A function-local static is initialised once even when several threads build clients at the
  // same moment; the others wait until it is done.
  static const bool done = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)done;
}

// Links run from the outermost message to the cause. An empty cause adds no second link, so code
// that marks `chain.back()` as the cause must have passed a text.
HttpError simple_error(std::string top, std::string cause) {
  HttpError error;
  error.chain.push_back(ErrorLink{.text = std::move(top)});
  if (!cause.empty()) error.chain.push_back(ErrorLink{.text = std::move(cause)});
  return error;
}

// An unlisted number gives nothing rather than `Other`, so that `classify` can tell when to use a
// fallback kind of its own.
std::optional<IoErrorKind> io_kind_of_errno(long os_errno) {
  switch (os_errno) {
  case ECONNRESET: return IoErrorKind::ConnectionReset;
  case ECONNABORTED: return IoErrorKind::ConnectionAborted;
  case ENOTCONN: return IoErrorKind::NotConnected;
  case EPIPE: return IoErrorKind::BrokenPipe;
  case ETIMEDOUT: return IoErrorKind::TimedOut;
  default: return std::nullopt;
  }
}

}  // namespace

// ---- headers and requests ----

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Gives the first match when a name occurs more than once. The view points into the stored value,
// so it must not outlive this object or a change to its fields.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (ascii_iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// libcurl would take a backslash of an http(s) URL into the user name and so contact another
// host than the one browsers, the fetch guard and the managed-endpoint check read from the URL.
HttpRequest HttpRequest::post(std::string url, std::string body) {
  return HttpRequest("POST", url_text::slashed_backslashes(url), std::move(body));
}

HttpRequest HttpRequest::patch(std::string url, std::string body) {
  return HttpRequest("PATCH", url_text::slashed_backslashes(url), std::move(body));
}

HttpRequest HttpRequest::get(std::string url) {
  return HttpRequest("GET", url_text::slashed_backslashes(url), {});
}

HttpRequest HttpRequest::del(std::string url) {
  return HttpRequest("DELETE", url_text::slashed_backslashes(url), {});
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

HttpRequest& HttpRequest::sensitive_header(std::string name, std::string value) {
  // Copied before the value is moved into the header below. The secrets go on to the response,
  // which masks them in error bodies.
  if (!value.empty()) secrets_.push_back(value);
  headers_.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

HttpRequest& HttpRequest::bearer_auth(std::string_view token) {
  // The bare token is recorded, without "Bearer ", so it is also masked where a server quotes it
  // alone.
  if (!token.empty()) secrets_.emplace_back(token);
  headers_.push_back(Header{"Authorization", "Bearer " + std::string(token), true});
  return *this;
}

// Takes over the caller's reference: the deleter passes it to X509_free, so the caller must not
// free it as well.
RootCertificate::RootCertificate(x509_st* cert) : cert_(cert, [](x509_st* c) { X509_free(c); }) {}

// ---- the client ----

namespace detail {

// Held by shared pointer from the client and from its transfers, so a running transfer keeps it
// alive after the client is gone. The settings are const and are read without the lock; `mutex`
// guards `idle` alone.
struct ClientCore {
  explicit ClientCore(HttpClientBuilder built) : settings(std::move(built)) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
  }

  // Lends out the handle returned last, whose connections are the most recently used. The caller
  // owns it until it calls `give_back` or cleans it up, and must check for null, which means
  // libcurl could not create one.
  CURLM* take() {
    {
      std::lock_guard guard(mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) {
      // Limits the connection cache of one handle to 4, so the idle handles of a client keep at
      // most 8 * 4 = 32 connections.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(4));
    }
    return multi;
  }

  void give_back(CURLM* multi) {
    {
      std::lock_guard guard(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(multi);
        return;
      }
    }
    // Reached when 8 handles are idle already. Closing connections can take time, so it happens
    // after the lock is released.
    curl_multi_cleanup(multi);
  }

  const HttpClientBuilder settings;
  std::mutex mutex;
  std::vector<CURLM*> idle;
};

}  // namespace detail

namespace {

using detail::ClientCore;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer: everything libcurl's callbacks touch lives here, on the transfer's own thread.
struct Transfer {
  std::shared_ptr<ClientCore> core;
  HttpRequest request;
  // Set by `prepare`, absent for a direct connection. `classify` needs it to blame the proxy for a
  // failure and to mask its credentials.
  std::optional<std::string> proxy;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  // libcurl keeps the address of this buffer, of the lists and of the transfer itself, so a
  // Transfer must not move once prepared; `send` holds it in a shared pointer for that reason. It
  // starts empty, which `classify` reads as no further detail.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Optional so that the task can reset it to close the channel. It must hold a sender for as long
  // as callbacks can run, since `send` does not check.
  std::optional<Sender<TransferEvent>> events;

  long status = 0;
  HttpHeaders block;
  bool headers_sent = false;

  Transfer(std::shared_ptr<ClientCore> c, HttpRequest r, Sender<TransferEvent> sender)
      : core(std::move(c)), request(std::move(r)), events(std::move(sender)) {}

  // The channel's send returns a value when it refuses the event, so the sense is turned round
  // here: true means accepted.
  bool send(TransferEvent event) const { return !events->send(std::move(event)).has_value(); }
};

bool emit_headers(Transfer& t) {
  // Set before the send, so that even a refused event is not tried again. `classify` also reads it
  // to tell a failure in the body from one before the headers.
  t.headers_sent = true;
  return t.send(TransferEvent{
      TransferEvent::Headers{static_cast<std::uint16_t>(t.status), std::move(t.block)}});
}

// libcurl passes one complete header line per call, without a terminating NUL. Returning anything
// but the full byte count makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  const std::string_view line = trim_ows(std::string_view(data, total));
  const std::string_view raw(data, total);
  if (raw.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer's block is dropped when the next one starts.
    t.block = HttpHeaders();
    t.status = 0;
    const std::size_t space = raw.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      // Stops as soon as the number passes 999, so the status is at most 9999 and fits the 16 bits
      // of the headers event: "HTTP/1.1 20000" ends at 2000.
      for (std::size_t i = space + 1; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
        status = status * 10 + (raw[i] - '0');
        if (status > 999) break;
      }
      t.status = status;
    }
    return total;
  }
  if (line.empty()) {
    // A blank line after a 103 block sends nothing, and the caller goes on waiting for the final
    // answer. Trailers of a chunked body come through this callback too; `headers_sent` keeps them
    // from causing a second headers event.
    if (t.status >= 200 && !t.headers_sent && !emit_headers(t)) return 0;
    return total;
  }
  // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "Host" and
  // "a:80". A line without a colon is skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.block.add(std::string(trim_ows(line.substr(0, colon))),
                std::string(trim_ows(line.substr(colon + 1))));
  }
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  // Makes sure the headers event precedes the first chunk, because `send` expects it first. The
  // bytes are then copied, as libcurl's buffer is valid only during this call.
  if (!t.headers_sent && !emit_headers(t)) return 0;
  // A refused send means the response was dropped: returning less than `total` aborts.
  if (!t.send(TransferEvent{TransferEvent::Chunk{std::string(data, total)}})) return 0;
  return total;
}

// libcurl calls this while it sets up a TLS connection, before the handshake. The extra roots join
// those already in the store and do not replace them. The store takes its own reference to a
// certificate, so `RootCertificate` keeps the one it has.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto& core = *static_cast<const ClientCore*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  for (const RootCertificate& root : core.settings.extra_roots) {
    // Adding a certificate the store already holds is not an error.
    X509_STORE_add_cert(store, root.get());
  }
  return CURLE_OK;
}

// Replaces the proxy's credentials wherever libcurl quoted them.
std::string scrub_proxy(std::string text, const std::optional<std::string>& proxy) {
  if (!proxy) return text;
  // The whole URL goes first: once the credentials inside it were masked, it would no longer match
  // and could not be replaced by its display form.
  replace_all(text, *proxy, proxy_display(*proxy));
  const std::size_t scheme_end = proxy->find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t at = proxy->rfind('@');
  if (at != std::string::npos && at > start) {
    replace_all(text, std::string_view(*proxy).substr(start, at - start), "***");
  }
  return text;
}

// Looks at the TLS library's wording, since libcurl's code alone does not tell damaged records
// from other failures. The order matters: "decryption failed or bad record mac" matches both tests
// and is reported as BadRecordMac.
std::optional<std::string> tls_corruption_marker(std::string_view detail) {
  const std::string lower = ascii_lower(detail);
  if (lower.find("bad record mac") != std::string::npos) {
    return "TLS record failed its integrity check (BadRecordMac)";
  }
  if (lower.find("decrypt error") != std::string::npos ||
      lower.find("decryption failed") != std::string::npos) {
    return "TLS record could not be decrypted (DecryptError)";
  }
  return std::nullopt;
}

// Builds the chain from the outside in: the phase that failed, the proxy if it is to blame,
// libcurl's error, TLS corruption, and the system error. It queries the easy handle, so it must
// run before that is cleaned up.
HttpError classify(const Transfer& t, CURLcode code) {
  CURL* easy = t.easy.get();
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  const std::string detail = scrub_proxy(t.error_buffer, t.proxy);

  HttpError error;
  error.timeout = code == CURLE_OPERATION_TIMEDOUT;
  // A proxy that answers CONNECT with 407 gives 407 / 100 = 4, a failed tunnel; 200 gives 2. Zero
  // means that there was no CONNECT answer.
  const bool tunnel_failed = t.proxy && connect_code != 0 && (connect_code / 100) != 2;
  switch (code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_PROXY: error.connect = true; break;
  // Only the connect limit is set, so a time-out before the headers is one of connecting.
  case CURLE_OPERATION_TIMEDOUT: error.connect = !t.headers_sent; break;
  // A refused tunnel can arrive under a general code such as a receive error, yet the request
  // never reached the server, so it counts as a connect failure.
  default: error.connect = tunnel_failed; break;
  }
  // With a proxy set, the connection libcurl could not open is the one to the proxy. A certificate
  // failure of the server behind a working tunnel is a connect error but is not blamed on the
  // proxy.
  const bool proxy_failed =
      t.proxy && (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
                  code == CURLE_COULDNT_CONNECT || tunnel_failed ||
                  (code == CURLE_OPERATION_TIMEDOUT && !t.headers_sent));

  if (t.headers_sent) {
    error.chain.push_back(ErrorLink{.text = "error reading response body", .url = t.request.url()});
  } else {
    error.chain.push_back(ErrorLink{
        .text = "error sending request for url (" + t.request.url() + ")", .url = t.request.url()});
  }
  error.proxy = proxy_failed;
  if (proxy_failed) {
    error.chain.push_back(
        ErrorLink{.text = "failed to create underlying connection through the proxy"});
  }

  ErrorLink curl_link{.text = curl_easy_strerror(code)};
  if (!detail.empty() && detail != curl_link.text) curl_link.text += " (" + detail + ")";
  const std::optional<std::string> corruption = tls_corruption_marker(detail);
  // Connection ends that the retry rules treat as a stale or interrupted connection.
  std::optional<IoErrorKind> fallback;
  if (code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING) curl_link.incomplete_message = true;
  if (code == CURLE_SEND_ERROR && !corruption) fallback = IoErrorKind::BrokenPipe;
  // A damaged TLS record or a refused tunnel also ends in a receive error, but neither is a
  // connection that merely closed, so they get no fallback kind.
  if (code == CURLE_RECV_ERROR && !corruption && !tunnel_failed) {
    fallback = IoErrorKind::UnexpectedEof;
  }
  const std::optional<IoErrorKind> from_errno = io_kind_of_errno(os_errno);
  // The kind goes on one link. A receive error with ECONNRESET leaves this link bare and puts
  // ConnectionReset on the system error's link; with no system error this link carries
  // UnexpectedEof.
  if (!from_errno) curl_link.io_kind = fallback;
  error.chain.push_back(std::move(curl_link));
  if (corruption) error.chain.push_back(ErrorLink{.text = *corruption});
  if (os_errno != 0) {
    error.chain.push_back(ErrorLink{.text = std::string(std::strerror(static_cast<int>(os_errno))) +
                                            " (os error " + std::to_string(os_errno) + ")",
                                    .io_kind = from_errno.value_or(IoErrorKind::Other)});
  }
  return error;
}

// Sets up the easy handle of `t`; an error when the request cannot be expressed.
std::optional<HttpError> prepare(Transfer& t) {
  const HttpClientBuilder& settings = t.core->settings;
  const HttpRequest& request = t.request;
  const auto request_error = [&](std::string cause) {
    HttpError error =
        simple_error("error building request for url (" + request.url() + ")", std::move(cause));
    error.chain.front().url = request.url();
    return error;
  };

  t.easy.reset(curl_easy_init());
  if (!t.easy) return request_error("could not create a transfer");
  CURL* easy = t.easy.get();

  curl_slist* list = nullptr;
  const auto append = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so `list` stays
    // valid and can still be freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  // A large body would otherwise wait for a "100 Continue" that many servers never send.
  bool ok = append("Expect:");
  for (const HttpRequest::Header& header : request.headers()) {
    if (header.name.empty() || !is_header_safe(header.name) || !is_header_safe(header.value)) {
      // The list has no owner until `header_list` takes it below, so this early return must free
      // it by hand.
      curl_slist_free_all(list);
      return request_error("invalid header " + (header.sensitive ? "(value hidden)" : header.name));
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    ok = ok && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  t.header_list.reset(list);
  if (!ok) return request_error("could not store the request headers");

  // Entries are handed to libcurl as they stand, in its "host:port:address" form, and answer name
  // lookups in place of DNS.
  curl_slist* pins = nullptr;
  for (const std::string& entry : settings.resolve_overrides) {
    curl_slist* next = curl_slist_append(pins, entry.c_str());
    if (next == nullptr) {
      curl_slist_free_all(pins);
      return request_error("could not store the name-resolution overrides");
    }
    pins = next;
  }
  t.resolve_list.reset(pins);

  t.proxy = settings.proxies_off ? std::nullopt : proxy_for_url(request.url());

  curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
  // Keeps other schemes that libcurl supports, such as "file", from being reached through a URL.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Transfers run on several threads, and libcurl's use of signals for time-outs is not fit for
  // that.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned to the caller as a 3xx answer, so the request's headers are not sent on
  // to another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // libcurl takes zero to mean its own default limit, so a time-out of zero is raised to 1 ms.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count())));
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(settings.pool_idle_timeout).count()));
  // The empty text turns off libcurl's own reading of the proxy variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy ? t.proxy->c_str() : "");
  // Without this the proxy's answer to CONNECT would pass through `on_header`, and its 200 would
  // be sent to the caller as the server's headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const long tls_max = settings.max_tls_1_2 ? static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)
                                            : static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
  // The option packs the lowest version and the highest into one number, so the cap is joined to
  // the default minimum with a bitwise or.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT) | tls_max);
  if (!settings.extra_roots.empty()) {
    // A cached store is shared between transfers; the extra roots must not leak into it.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.core.get());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  if (t.resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve_list.get());
  // The empty text offers every encoding this libcurl build decodes.
  if (settings.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");

  if (request.method() == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // The POST setup below makes libcurl send a body, and the custom request changes just the
    // method word. A DELETE therefore goes out with an empty body.
    if (request.method() != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method().c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so the body must stay in `t.request`
    // until the transfer ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body().data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body().size()));
  }
  return std::nullopt;
}

// Runs the transfer on the calling (transfer) thread until it ends or `cancel` fires. Each
// transfer has a multi handle of its own, so that a cancellation can wake its wait at once.
void run_transfer(Transfer& t, const CancellationToken& cancel) {
  CURLM* multi = t.core->take();
  if (multi == nullptr) {
    (void)t.send(TransferEvent{
        TransferEvent::Finished{simple_error("error sending request", "could not start")}});
    return;
  }
  curl_multi_add_handle(multi, t.easy.get());
  std::optional<CURLcode> result;
  {
    // The registration ends with this block, before the handle is given back or cleaned up. A late
    // cancellation could otherwise wake a handle that is freed or already serves another transfer.
    auto wake = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (!cancel.is_cancelled()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        // The result is copied at once because the message does not survive the removal of the
        // easy handle.
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      if (result || running == 0) break;
      // A wake-up that comes between the cancellation check and this call is not lost: libcurl
      // then lets the next poll return at once.
      if (curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // The easy handle must leave before the multi handle is reused or destroyed. The connection
  // stays behind in the multi handle's cache.
  curl_multi_remove_handle(multi, t.easy.get());
  // Only a transfer that ran to its end leaves its connection fit for another request: libcurl
  // would otherwise reuse a connection whose answer is still to come.
  if (!cancel.is_cancelled() && result.value_or(CURLE_OK) == CURLE_OK) {
    t.core->give_back(multi);
  } else {
    curl_multi_cleanup(multi);
  }
  if (cancel.is_cancelled()) return;  // nobody waits for the outcome any more

  if (result.value_or(CURLE_OK) == CURLE_OK) {
    // A clean end without headers is still a failure for the caller, which has no status to build
    // a response from.
    if (!t.headers_sent) {
      HttpError error = simple_error("error sending request for url (" + t.request.url() + ")",
                                     "connection closed before message completed");
      error.chain.front().url = t.request.url();
      error.chain.back().incomplete_message = true;
      (void)t.send(TransferEvent{TransferEvent::Finished{std::move(error)}});
      return;
    }
    (void)t.send(TransferEvent{TransferEvent::Finished{std::nullopt}});
    return;
  }
  (void)t.send(TransferEvent{TransferEvent::Finished{classify(t, *result)}});
}

std::optional<TimePoint> deadline_after(const Clock& clock, std::optional<Duration> timeout) {
  if (!timeout) return std::nullopt;
  const TimePoint now = clock.now();
  // Compared by subtraction because the sum could overflow. If 100 ticks remain before the
  // maximum, a time-out of 100 gives the maximum itself and 101 gives no deadline, which means
  // waiting without a limit.
  if (*timeout > TimePoint::max() - now) return std::nullopt;
  return now + *timeout;
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

const HttpClientBuilder& HttpClient::settings() const {
  return core_->settings;
}

// Checks what all transfers of the client have in common, so that a bad setting fails here and not
// at the first request. The core gets a copy of the builder, so later changes to the builder do
// not reach the client.
Result<SharedHttpClient, HttpError> HttpClientBuilder::build() const {
  global_init();
  if (!is_header_safe(user_agent)) {
    return Err(simple_error("builder error", "invalid user agent: it holds a line break or NUL"));
  }
  for (const RootCertificate& root : extra_roots) {
    if (root.get() == nullptr) return Err(simple_error("builder error", "empty root certificate"));
  }
  for (const std::string& entry : resolve_overrides) {
    if (entry.empty() || !is_header_safe(entry)) {
      return Err(simple_error("builder error", "invalid name-resolution override"));
    }
  }
  return SharedHttpClient(std::make_shared<const HttpClient>(std::make_shared<ClientCore>(*this)));
}

Result<HttpResponse, SendError> HttpClient::send(HttpRequest request,
                                                 std::optional<Duration> header_timeout,
                                                 const Clock& clock,
                                                 const CancellationToken& cancel) const {
  // Taken before the preparation, so that its time counts towards the header time-out. The body is
  // not covered; `read_chunk` takes a deadline of its own.
  const std::optional<TimePoint> deadline = deadline_after(clock, header_timeout);
  // Copied now because the request is moved into the transfer two lines below.
  std::vector<std::string> secrets = request.secrets();
  auto [sender, receiver] = Channel<TransferEvent>::open();
  auto transfer = std::make_shared<Transfer>(core_, std::move(request), std::move(sender));
  if (std::optional<HttpError> invalid = prepare(*transfer)) {
    return Err(SendError{SendError::Transport{std::move(*invalid)}});
  }

  Task task = Task::spawn("http-transfer", cancel, [transfer](const CancellationToken& token) {
    run_transfer(*transfer, token);
    transfer->events.reset();  // closes the channel: nothing more will come
  });

  auto first =
      deadline ? receiver.receive_until(clock, *deadline, cancel) : receiver.receive(cancel);
  if (!first) {
    switch (first.error()) {
    case RecvError::TimedOut: return Err(SendError{SendError::HeadersTimedOut{}});
    case RecvError::Cancelled: return Err(SendError{SendError::Cancelled{}});
    case RecvError::Closed: break;
    }
    // The channel closed without an event. `run_transfer` sends an outcome in every case but
    // cancellation, so that is what is reported.
    return Err(SendError{SendError::Cancelled{}});
  }
  if (auto* headers = std::get_if<TransferEvent::Headers>(&first->form)) {
    return HttpResponse(headers->status, std::move(headers->headers), std::move(secrets),
                        std::move(receiver), std::move(task));
  }
  if (auto* finished = std::get_if<TransferEvent::Finished>(&first->form);
      finished != nullptr && finished->error) {
    return Err(SendError{SendError::Transport{std::move(*finished->error)}});
  }
  HttpError error =
      simple_error("error sending request", "connection closed before message completed");
  error.chain.back().incomplete_message = true;
  return Err(SendError{SendError::Transport{std::move(error)}});
}

// ---- responses ----

HttpResponse::HttpResponse(std::uint16_t status, HttpHeaders headers,
                           std::vector<std::string> secrets, Receiver<TransferEvent> events,
                           Task transfer)
    : status_(status), headers_(std::move(headers)), secrets_(std::move(secrets)),
      events_(std::move(events)), transfer_(std::move(transfer)) {}

ChunkRead HttpResponse::read_chunk(const Clock& clock, std::optional<TimePoint> deadline,
                                   const CancellationToken& cancel) {
  // An error or a closed channel is reported once, and later calls give End. A time-out or the
  // caller's own cancellation leaves `ended_` false, so reading can go on with a later deadline.
  if (ended_) return ChunkRead::End{};
  auto next = deadline ? events_.receive_until(clock, *deadline, cancel) : events_.receive(cancel);
  if (!next) {
    switch (next.error()) {
    case RecvError::TimedOut: return ChunkRead::TimedOut{};
    case RecvError::Cancelled: return ChunkRead::Cancelled{};
    // The transfer was stopped by the request's own cancellation.
    case RecvError::Closed: ended_ = true; return ChunkRead::Cancelled{};
    }
  }
  if (auto* chunk = std::get_if<TransferEvent::Chunk>(&next->form)) {
    return ChunkRead::Chunk{std::move(chunk->bytes)};
  }
  if (auto* finished = std::get_if<TransferEvent::Finished>(&next->form)) {
    ended_ = true;
    if (finished->error) return ChunkRead::ReadError{std::move(*finished->error)};
    return ChunkRead::End{};
  }
  return read_chunk(clock, deadline, cancel);  // a second header block is not possible
}

Result<std::string, HttpError> HttpResponse::read_error_body(std::size_t max_bytes,
                                                             const Clock& clock,
                                                             std::optional<TimePoint> deadline,
                                                             const CancellationToken& cancel) {
  std::string body;
  while (true) {
    ChunkRead next = read_chunk(clock, deadline, cancel);
    if (auto* chunk = next.get_if<ChunkRead::Chunk>()) {
      // With a limit of 10 and 8 bytes held, 2 are left: a chunk of 2 is taken and one of 3 fails
      // the whole read instead of being cut. The inner minimum keeps the unsigned subtraction from
      // wrapping.
      if (chunk->bytes.size() > max_bytes - std::min(max_bytes, body.size())) {
        return Err(simple_error("error reading response body",
                                "the body is longer than " + std::to_string(max_bytes) + " bytes"));
      }
      body += chunk->bytes;
      continue;
    }
    if (next.is<ChunkRead::End>()) break;
    if (auto* failed = next.get_if<ChunkRead::ReadError>()) return Err(std::move(failed->error));
    if (next.is<ChunkRead::TimedOut>()) {
      HttpError error = simple_error("error reading response body", "timed out");
      error.timeout = true;
      return Err(std::move(error));
    }
    return Err(simple_error("error reading response body", "cancelled"));
  }
  // Decoding and masking wait for the complete body, so a character or a secret split between two
  // chunks is still recognised.
  std::string text = utf8::decode_lossy(body);
  // Longest first, so that a secret that contains another is hidden whole.
  std::vector<std::string> secrets = secrets_;
  // With "abc" and "abcdef" as secrets, the shorter one first would turn "abcdef" into "***def"
  // and show half of the longer one.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) replace_all(text, secret, "***");
  return text;
}

}  // namespace vintrel::http
