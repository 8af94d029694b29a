#include "app/preview_proxy/preview_proxy.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "app/devserver/loopback_server.h"
#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/tools/web/page_fetch.h"
#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

extern "C" const char kelvane_annotate_script[];
extern "C" const char kelvane_annotate_script_end[];

namespace kelvane::preview_proxy {
namespace {

using vintrel::http::ChunkRead;
using vintrel::http::HttpClientBuilder;
using vintrel::http::HttpRequest;

// How long the dev server may take to answer one request, headers and body together.
constexpr std::chrono::seconds kUpstreamTimeout{60};

constexpr std::string_view kScriptTag = R"(<script src="/__kelvane__/annotate.js"></script>)";
static_assert(kScriptTag.size() == 48);

// The first place of `needle` in `text` at or after `from`, ASCII case ignored.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle,
                               std::size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (vintrel::text::ascii_iequals(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> page_title(std::string_view page) {
  const std::size_t open = find_ignoring_case(page, "<title");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t open_end = page.find('>', open);
  if (open_end == std::string_view::npos) return std::nullopt;
  const std::size_t close = find_ignoring_case(page, "</title>", open_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return vintrel::utf8::trim(page.substr(open_end + 1, close - open_end - 1));
}

// Where the overlay's tag goes: first in the document, so that the overlay runs before any script
// of the page, yet after a leading doctype (and the blanks and comments before it), since a tag in
// front of the doctype would put the page in quirks mode.
std::size_t overlay_position(std::string_view page) {
  std::size_t at = page.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (true) {
    while (at < page.size() && (page[at] == ' ' || page[at] == '\t' || page[at] == '\r' ||
                                page[at] == '\n' || page[at] == '\f')) {
      ++at;
    }
    if (!page.substr(at).starts_with("<!--")) break;
    const std::size_t end = page.find("-->", at + 4);
    if (end == std::string_view::npos) return 0;
    at = end + 3;
  }
  if (!vintrel::text::ascii_iequals(page.substr(at, 9), "<!doctype")) return 0;
  const std::size_t close = page.find('>', at);
  return close == std::string_view::npos ? 0 : close + 1;
}

// The title as a JSON string that is safe inside a script element.
std::string script_string(std::string_view title) {
  std::string encoded =
      vintrel::json::dump(vintrel::json::Json(vintrel::utf8::decode_lossy(title)));
  vintrel::text::replace_all(encoded, "<", "\\u003c");
  return encoded;
}

std::string response_head(int status, std::string_view content_type, std::size_t length,
                          std::string_view location = {}) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " OK") +
         "\r\nContent-Type: " + std::string(content_type) +
         (location.empty() ? std::string() : "\r\nLocation: " + std::string(location)) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

std::string answer(int status, std::string_view content_type, std::string_view body,
                   std::string_view location = {}) {
  return response_head(status, content_type, body.size(), location) + std::string(body);
}

struct Fetched {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string location;  // a redirect to another origin, left to the frame
};

bool same_origin(const vintrel::tools::Url& a, const vintrel::tools::Url& b) {
  return a.scheme() == b.scheme() && vintrel::text::ascii_iequals(a.host(), b.host()) &&
         a.http_port() == b.http_port();
}

// GET `url`, following at most `kMaxRedirects` redirects within the dev server's own origin; none
// on any failure. A redirect to any other origin (another loopback port, another host) is not
// fetched here, where the page would get that service's answer as its own: it goes back to the
// frame as it came, and the browser follows it under its own origin rules.
std::optional<Fetched> fetch(std::string url) {
  const auto origin = vintrel::tools::Url::parse(url);
  if (!origin) return std::nullopt;
  HttpClientBuilder builder = vintrel::http::apply_http_client_policy(HttpClientBuilder{});
  auto client = builder.build();
  if (!client) return std::nullopt;
  const vintrel::Clock& clock = vintrel::Clock::real();
  const vintrel::TimePoint deadline = clock.now() + kUpstreamTimeout;
  const vintrel::CancellationToken cancel;
  for (int redirects = 0;; ++redirects) {
    auto response = (*client)->send(HttpRequest::get(url), kUpstreamTimeout, clock, cancel);
    if (!response) return std::nullopt;
    const int status = response->status();
    const auto location = response->headers().get("location");
    if (status >= 300 && status < 400 && location) {
      if (redirects == kMaxRedirects) return std::nullopt;
      auto base = vintrel::tools::Url::parse(url);
      if (!base) return std::nullopt;
      auto next = base->join(*location);
      if (!next || (next->scheme() != "http" && next->scheme() != "https")) return std::nullopt;
      if (!same_origin(*origin, *next)) {
        if (!vintrel::tools::is_printable_header_value(next->text())) return std::nullopt;
        return Fetched{status, {}, {}, next->text()};
      }
      url = next->text();
      continue;
    }
    Fetched fetched{status, {}, {}, {}};
    if (const auto type = response->headers().get("content-type");
        type && vintrel::tools::is_printable_header_value(*type)) {
      fetched.content_type = std::string(*type);
    }
    while (true) {
      ChunkRead read = response->read_chunk(clock, deadline, cancel);
      if (auto* chunk = read.get_if<ChunkRead::Chunk>()) {
        fetched.body += chunk->bytes;
        continue;
      }
      if (read.is<ChunkRead::End>()) return fetched;
      return std::nullopt;
    }
  }
}

}  // namespace

std::string_view annotate_script() {
  return {kelvane_annotate_script,
          static_cast<std::size_t>(kelvane_annotate_script_end - kelvane_annotate_script)};
}

std::string proxy_iframe_url(std::uint16_t port, std::string_view upstream) {
  std::string_view rest = vintrel::utf8::trim(upstream);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  const std::size_t slash = rest.find('/');
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

vintrel::Result<std::string, errors::AppError> build_upstream(std::string_view upstream,
                                                              std::string_view target) {
  const std::string_view trimmed = vintrel::utf8::trim(upstream);
  std::string_view scheme;
  if (trimmed.starts_with("https://")) {
    scheme = "https";
  } else if (trimmed.starts_with("http://")) {
    scheme = "http";
  } else {
    return vintrel::Err(errors::AppError::msg(kInvalidUrl));
  }
  std::string_view authority = trimmed.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return vintrel::Err(errors::AppError::msg(kInvalidUrl));
  std::string url = std::string(scheme) + "://" + std::string(authority);
  if (target.empty()) return url + "/";
  if (!target.starts_with('/')) url += '/';
  return url + std::string(target);
}

std::string inject_script(std::string_view page) {
  std::string hook;
  if (const auto title = page_title(page); title && !title->empty()) {
    hook = "<script>window.parent.postMessage({source:'kelvane-preview',type:'page-title',title:" +
           script_string(*title) + "},'*');</script>";
  }
  const std::size_t first = overlay_position(page);
  const std::size_t head_end = find_ignoring_case(page, "</head>");
  std::string out(page);
  if (head_end == std::string_view::npos || head_end < first) {
    out.insert(first, std::string(kScriptTag) + hook);
    return out;
  }
  out.insert(head_end, hook);
  out.insert(first, kScriptTag);
  return out;
}

std::string answer_request(std::string_view request_bytes, std::string_view upstream,
                           std::uint16_t port) {
  const std::string request = vintrel::utf8::decode_lossy(request_bytes);
  if (!devserver::is_own_loopback_host(request, port)) {
    return answer(403, "text/plain; charset=utf-8", "Forbidden");
  }
  const std::string target = devserver::request_target(request);
  if (std::string_view(target).substr(0, target.find('?')) == kAnnotateScriptPath) {
    return answer(200, kScriptContentType, annotate_script());
  }
  auto url = build_upstream(upstream, target);
  if (!url) return {};
  auto fetched = fetch(std::move(*url));
  if (!fetched) return {};
  if (fetched->status == 200 && fetched->content_type.find("text/html") != std::string::npos &&
      vintrel::utf8::is_valid(fetched->body)) {
    fetched->body = inject_script(fetched->body);
  }
  return answer(fetched->status,
                fetched->content_type.empty() ? kFallbackContentType : fetched->content_type,
                fetched->body, fetched->location);
}

struct PreviewProxy::Current {
  ProxyState state;
  std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<devserver::LoopbackServer> server;
};

PreviewProxy::PreviewProxy() = default;
PreviewProxy::~PreviewProxy() = default;

vintrel::Result<std::string, errors::AppError> PreviewProxy::url_for(std::string_view url) {
  const std::string upstream(vintrel::text::without_trailing_slashes(vintrel::utf8::trim(url)));
  if (upstream.empty()) return vintrel::Err(errors::AppError::msg(kEmptyUrl));
  std::lock_guard guard(mutex_);
  if (current_ && current_->accepting->load() && current_->state.upstream == upstream) {
    return proxy_iframe_url(current_->state.port, upstream);
  }
  auto next = std::make_unique<Current>();
  next->state.upstream = upstream;
  auto server = devserver::LoopbackServer::start(
      0, kRequestReadBytes,
      [upstream](std::string_view request, std::uint16_t port) {
        return answer_request(request, upstream, port);
      },
      [accepting = next->accepting] { accepting->store(false); });
  if (!server)
    return vintrel::Err(errors::AppError::msg(vintrel::i18n::t_format(
        vintrel::i18n::TextKey::PreviewProxyStartFailed, {server.error()})));
  next->state.port = (*server)->port();
  next->server = std::move(*server);
  // The replaced listener is closed here, its connections ended.
  current_ = std::move(next);
  return proxy_iframe_url(current_->state.port, upstream);
}

std::optional<ProxyState> PreviewProxy::state() {
  std::lock_guard guard(mutex_);
  if (!current_ || !current_->accepting->load()) return std::nullopt;
  return current_->state;
}

PreviewProxy& shared_proxy() {
  static PreviewProxy proxy;
  return proxy;
}

}  // namespace kelvane::preview_proxy
