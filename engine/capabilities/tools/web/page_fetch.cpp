#include "engine/capabilities/tools/web/page_fetch.h"

#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using http::ChunkRead;
using http::ErrorLink;
using http::HttpClientBuilder;
using http::HttpError;
using http::HttpRequest;
using http::HttpResponse;
using http::SendError;

std::string cancelled_text(const Url& url) {
  return "web_fetch: cancelled while fetching " + url.text();
}

HttpError timed_out(std::string top) {
  HttpError error;
  error.timeout = true;
  error.chain.push_back(ErrorLink{.text = std::move(top)});
  error.chain.push_back(ErrorLink{.text = "operation timed out"});
  return error;
}

// What one hop ended with: the page, the next URL, or the failure text.
struct Redirect {
  Url next;
};
using HopOutcome = std::variant<FetchedPage, Redirect, std::string>;

// Reads the body into `page`, up to the cap.
Result<FetchedPage, std::string> read_body(HttpResponse& response, FetchedPage page,
                                           TimePoint deadline, const Url& url,
                                           const RetrieveOptions& options,
                                           const CancellationToken& cancel) {
  std::string& body = page.body;
  body.reserve(kInitialBodyCapacity);
  while (true) {
    ChunkRead read = response.read_chunk(*options.clock, deadline, cancel);
    if (auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      if (chunk->bytes.size() > kMaxBodyBytes - body.size()) {
        // The rest is not drained: dropping the response aborts the transfer.
        body.append(chunk->bytes, 0, kMaxBodyBytes - body.size());
        page.body_cut = true;
        return page;
      }
      body += chunk->bytes;
      continue;
    }
    if (read.is<ChunkRead::End>()) return page;
    if (auto* failed = read.get_if<ChunkRead::ReadError>()) {
      const std::string own = failed->error.chain.empty()
                                  ? std::string("error reading response body")
                                  : failed->error.chain.front().text;
      return Err("web_fetch: failed mid-stream for " + url.text() + ": " + own);
    }
    if (read.is<ChunkRead::TimedOut>()) {
      return Err("web_fetch: failed mid-stream for " + url.text() + ": operation timed out");
    }
    return Err(cancelled_text(url));
  }
}

HopOutcome run_hop(const Url& url, int redirects, const RetrieveOptions& options,
                   const CancellationToken& cancel) {
  auto target = guard_target(url, options.guard, cancel);
  if (!target) return "web_fetch blocked: " + target.error();
  if (cancel.is_cancelled()) return cancelled_text(url);

  HttpClientBuilder builder = http::apply_http_client_policy(HttpClientBuilder{});
  // A proxy would resolve the name again by itself, out of the guard's sight.
  builder.proxies_off = true;
  builder.connect_timeout = kConnectTimeout;
  builder.user_agent = std::string(kUserAgent);
  builder.decompress = true;
  if (!target->pinned.empty()) {
    builder.resolve_overrides.push_back(client_pin(target->host, target->port, target->pinned));
  }
  auto client = builder.build();
  if (!client) return "web_fetch: failed to build HTTP client: " + error_chain_text(client.error());

  const Clock& clock = *options.clock;
  const TimePoint deadline = clock.now() + kRequestTimeout;
  auto response = (*client)->send(HttpRequest::get(url.text()), kRequestTimeout, clock, cancel);
  if (!response) {
    const SendError& failure = response.error();
    if (failure.is<SendError::Cancelled>()) return cancelled_text(url);
    const HttpError error = failure.is<SendError::Transport>()
                                ? failure.get_if<SendError::Transport>()->error
                                : timed_out("error sending request for url (" + url.text() + ")");
    if (std::optional<FetchedPage> page =
            fetch_with_curl(url, target->host, target->pinned, options, cancel)) {
      return std::move(*page);
    }
    if (cancel.is_cancelled()) return cancelled_text(url);
    return "web_fetch: failed to fetch " + url.text() + ": " + error_chain_text(error) +
           " (curl fallback also failed or curl is unavailable)";
  }

  const std::uint16_t status = response->status();
  if (status >= 300 && status <= 399) {
    // Counted before the Location is looked at: a sixth redirect fails whatever it names.
    if (redirects >= kMaxRedirects) {
      return "web_fetch: too many redirects (>" + std::to_string(kMaxRedirects) + ") from " +
             url.text();
    }
    if (const std::optional<std::string_view> location = response->headers().get("location")) {
      if (!is_printable_header_value(*location)) {
        return "web_fetch: redirect from " + url.text() + " has a non-ASCII Location header";
      }
      auto next = url.join(*location);
      if (!next) {
        return "web_fetch: bad redirect target `" + std::string(*location) + "` from " +
               url.text() + ": " + next.error();
      }
      return Redirect{std::move(*next)};
    }
  }
  if (status < 200 || status > 299) {
    return "web_fetch: HTTP " + std::to_string(status) + " from " + url.text();
  }

  FetchedPage page{.url = url.text(), .status = status};
  if (const std::optional<std::string_view> type = response->headers().get("content-type");
      type && is_printable_header_value(*type)) {
    page.content_type = std::string(*type);
  }
  auto read = read_body(*response, std::move(page), deadline, url, options, cancel);
  if (!read) return std::move(read).error();
  return std::move(*read);
}

}  // namespace

bool is_printable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

Result<FetchedPage, std::string> retrieve_page(const Url& url, const RetrieveOptions& options,
                                               const CancellationToken& cancel) {
  Url current = url;
  for (int redirects = 0;; ++redirects) {
    HopOutcome outcome = run_hop(current, redirects, options, cancel);
    if (auto* page = std::get_if<FetchedPage>(&outcome)) return std::move(*page);
    if (auto* failure = std::get_if<std::string>(&outcome)) return Err(std::move(*failure));
    // The hop's client and response are gone here; the next hop starts with the guard.
    current = std::move(std::get<Redirect>(outcome).next);
  }
}

std::optional<FetchedPage> fetch_with_curl(const Url& url, std::string_view host,
                                           std::span<const SocketAddress> pinned,
                                           const RetrieveOptions& options,
                                           const CancellationToken& cancel) {
  const std::uint16_t port = url.http_port();
  world::Command curl(options.curl_program);
  curl.arg("-sS")
      .arg("--compressed")
      .arg("--noproxy")
      .arg("*")
      .arg("--proto")
      .arg("-all,http,https")
      .arg("--max-redirs")
      .arg("0")
      .arg("--max-time")
      .arg(std::to_string(kCurlMaxTime.count()))
      .arg("--max-filesize")
      .arg(std::to_string(kCurlMaxFileSize))
      .arg("-A")
      .arg(kUserAgent)
      .arg("-w")
      .arg(std::string(kCurlMetaMarker) + "%{http_code}\t%{content_type}");
  for (const SocketAddress& address : pinned) {
    curl.arg("--resolve").arg(resolve_entry(host, port, address.address));
  }
  curl.arg("--").arg(url.text());
  curl.stderr_to(world::Stdio::Null);

  const auto output = world::run_command(
      curl, world::RunOptions{.deadline = Deadline::after(*options.clock, kCurlRunLimit),
                              .cancel = cancel,
                              .max_output_bytes = kMaxCurlOutputBytes,
                              .kill_on_stdout_overflow = true});
  if (!output || output->stdout_truncated) return std::nullopt;
  if (!output->status.exited || output->status.code != 0) return std::nullopt;
  std::optional<CurlMeta> meta = parse_curl_meta(output->stdout);
  if (!meta || meta->status < 200 || meta->status > 299 || meta->body.empty()) return std::nullopt;

  FetchedPage page{.url = url.text(), .status = meta->status, .content_type = meta->content_type};
  page.body = std::move(meta->body);
  if (page.body.size() > kMaxBodyBytes) {
    page.body.resize(kMaxBodyBytes);
    page.body_cut = true;
  }
  return page;
}

std::optional<CurlMeta> parse_curl_meta(std::string_view output) {
  const std::size_t marker = output.rfind(kCurlMetaMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string trailer_text =
      utf8::decode_lossy(output.substr(marker + kCurlMetaMarker.size()));
  const std::string_view trailer = utf8::trim(trailer_text);

  const std::size_t tab = trailer.find('\t');
  std::string_view code = utf8::trim(trailer.substr(0, tab));
  if (code.starts_with('+')) code.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (code.empty() || error != std::errc() || end != code.data() + code.size()) return std::nullopt;

  CurlMeta meta{.body = std::string(output.substr(0, marker)), .status = status};
  if (tab != std::string_view::npos) {
    const std::string_view type = utf8::trim(trailer.substr(tab + 1));
    if (!type.empty() && type != "(nil)") meta.content_type = std::string(type);
  }
  return meta;
}

std::string error_chain_text(const HttpError& error) {
  if (error.chain.empty()) return {};
  std::string text = error.chain.front().text;
  std::string_view previous = error.chain.front().text;
  for (std::size_t i = 1; i < error.chain.size(); ++i) {
    const std::string& cause = error.chain[i].text;
    if (cause == previous) continue;
    text += ": ";
    text += cause;
    previous = cause;
  }
  return text;
}

}  // namespace vintrel::tools
