// Page retrieval of web_fetch: one guarded GET per hop, redirects followed by hand, a capped body,
// and the `curl` program as the fallback when the HTTP client cannot send at all.
//
// Every hop (the first URL and each redirect target) passes the address guard first and is then
// sent with a client of its own whose name resolution is pinned to the addresses the guard
// checked. The client never uses a proxy: a proxy would look the name up again by itself, and the
// pin would mean nothing. At most 5 redirects are followed and at most 2 MiB of the body are read.
// When the request cannot be sent (connection refused, TLS failure, time-out), the same hop is
// tried once with `curl` under the same pins, with no proxy and no redirects.
//
//   auto url = Url::parse(args.url);
//   auto page = retrieve_page(*url, RetrieveOptions{}, context.cancel);
//   if (!page) return tools::err(page.error());  // "web_fetch blocked: ...", "web_fetch: ..."
//   decode(page->body, page->content_type);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/tools/web/url.h"
#include "engine/capabilities/tools/web/url_guard.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools {

inline constexpr std::chrono::seconds kConnectTimeout{5};
// From the start of a hop's request until its body has been read.
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kMaxBodyBytes = 2097152;
inline constexpr std::size_t kInitialBodyCapacity = 16384;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/143.0.0.0 Safari/537.36";

inline constexpr std::chrono::seconds kCurlMaxTime{20};
inline constexpr std::size_t kCurlMaxFileSize = 4194304;
// The whole curl run, from start to exit.
inline constexpr std::chrono::seconds kCurlRunLimit{25};
// Standard output kept of curl: its size limit plus room for the trailer. curl checks its limit
// against the announced length only, so a longer (or decompressed) stream is stopped here.
inline constexpr std::size_t kMaxCurlOutputBytes = kCurlMaxFileSize + 4096;
// Separates the body from the trailer that curl's write-out appends.
inline constexpr std::string_view kCurlMetaMarker = "\n__VINTREL_FETCH_META__";

// A successfully retrieved page.
struct FetchedPage {
  std::string url;           // of the final hop, serialised
  std::uint16_t status = 0;  // 200 to 299
  std::optional<std::string> content_type{};
  std::string body{};     // at most kMaxBodyBytes
  bool body_cut = false;  // the body was longer and was cut to kMaxBodyBytes

  friend bool operator==(const FetchedPage&, const FetchedPage&) = default;
};

struct RetrieveOptions {
  GuardOptions guard{};
  // Every wait of retrieval (request, body, curl run) is timed on this clock.
  const Clock* clock = &Clock::real();
  // The fallback program, found on PATH unless it holds a "/".
  std::string curl_program = "curl";
};

// Retrieves `url` hop by hop; the error is the failure text ("web_fetch blocked: {reason}" or one
// beginning "web_fetch: "). Blocks the calling thread; cancelling abandons the request and kills a
// running curl.
[[nodiscard]] Result<FetchedPage, std::string>
retrieve_page(const Url& url, const RetrieveOptions& options, const CancellationToken& cancel);

// One attempt of `url` with curl, connecting `host` only to `pinned` (empty when the host is an
// address itself). None on any failure; the caller words it.
[[nodiscard]] std::optional<FetchedPage> fetch_with_curl(const Url& url, std::string_view host,
                                                         std::span<const SocketAddress> pinned,
                                                         const RetrieveOptions& options,
                                                         const CancellationToken& cancel);

// What curl's output holds: the body, and the trailer's status and content type.
struct CurlMeta {
  std::string body;
  std::uint16_t status = 0;
  std::optional<std::string> content_type{};

  friend bool operator==(const CurlMeta&, const CurlMeta&) = default;
};

// Splits curl's output at the last marker; none without a marker or a numeric status.
[[nodiscard]] std::optional<CurlMeta> parse_curl_meta(std::string_view output);

// Whether a response header's value is used at all: only plain printable ASCII (tabs allowed).
[[nodiscard]] bool is_printable_header_value(std::string_view value);

// The error's own text, then ": " and each cause's text, a cause equal to the text before it left
// out.
[[nodiscard]] std::string error_chain_text(const http::HttpError& error);

}  // namespace vintrel::tools
