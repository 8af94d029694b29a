/*
 * Sends one query to one of two search services and turns the reply into text for the model.
 * `WebSearchTool::execute` reads the arguments, starts a `SearchCall`, builds a client and takes
 * either the hosted JSON-RPC path or the HTML results page; neither path falls back to the other.
 * `SearchCall` carries the call's single deadline through sending and reading, and its `fail` and
 * `succeed` mask the API key in the results that pass through them. The two parsers work on reply
 * text alone and report unusable input as an absent or empty result.
 */
#include "engine/capabilities/tools/web/web_search.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/process_secrets.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/web/page_fetch.h"
#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using http::ChunkRead;
using http::HttpClientBuilder;
using http::HttpRequest;
using http::HttpResponse;
using http::SendError;
using http::SharedHttpClient;

constexpr std::string_view kWebSearchName = "web_search";

// The default is written as a literal 8 here and in the schema, while the code uses
// `kDefaultSearchResults`; a change to that constant has to be carried to both texts.
constexpr std::string_view kWebSearchDescription =
    "Search the web for information — returns titles, URLs, and snippets. Use to find "
    "documentation, look up APIs, research libraries, or find information not available "
    "locally; then call `web_fetch` on a result URL to read it. `max_results` caps the list "
    "(default 8).";

constexpr std::string_view kWebSearchExpected = R"({"query":"..."}.)";

// Added to failures that go through `SearchCall::fail`. Argument errors do not get it, since
// another way to search would not help there.
constexpr std::string_view kWebAccessHint =
    "\n\nIf web search keeps failing here (blocked / unreachable network) and a `web-access` "
    "skill is listed under Available Skills, call it to perform this via a real browser instead "
    "of retrying web_search.";

// Both paths start with a slash and are joined to a base that `trimmed_base` has stripped of
// trailing ones.
constexpr std::string_view kHostedPath = "/mcp";
constexpr std::string_view kResultsPagePath = "/html/";
constexpr std::string_view kHostedToolName = "web_search_exa";
constexpr std::string_view kMask = "***";

// These markers are matched byte for byte. A tag whose class attribute lists a second class, or
// uses single quotes, is not found.
constexpr std::string_view kResultAttribute = R"(class="result__a")";
constexpr std::string_view kSnippetAttribute = R"(class="result__snippet")";
constexpr std::string_view kAnchorEnd = "</a>";
constexpr std::string_view kHrefStart = R"(href=")";
constexpr std::string_view kRedirectParameter = "uddg=";

// Once `read_web_search_args` has succeeded, `limit` lies between 1 and `kMaxSearchResults`.
struct WebSearchArgs {
  std::string query;
  std::uint64_t limit = kDefaultSearchResults;
};

Result<WebSearchArgs, std::string> read_web_search_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"query", "max_results"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& args = *parsed;
  WebSearchArgs out;
  out.query = args.required<std::string>("query");
  const std::optional<std::uint64_t> max_results = args.optional<std::uint64_t>("max_results");
  if (auto status = args.status(); !status) return Err(std::move(status).error());
  // An out-of-range count is adjusted, not refused: 0 becomes 1 and a value above the maximum
  // becomes the maximum. An absent one takes the default.
  out.limit =
      std::clamp<std::uint64_t>(max_results.value_or(kDefaultSearchResults), 1, kMaxSearchResults);
  return out;
}

// Returns the value 0 to 15, or -1 for a character that is not a hex digit, which lets
// `form_decode` keep a malformed escape as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%" and two hex digits a byte, any other "%" itself.
std::string form_decode(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%2" is copied unchanged. For "%2F" the
    // digits 2 and 15 combine to byte 0x2F, a slash.
    if (c == '%' && i + 2 < value.size()) {
      const int high = hex_digit(value[i + 1]);
      const int low = hex_digit(value[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // UTF-8 is repaired only after all bytes are joined, because one character may span several
  // escapes: "%C3%A9" is a single letter.
  return utf8::decode_lossy(bytes);
}

// Without this, a base ending in a slash would give a double slash when a path is appended.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Moves a position forward onto a character boundary.
std::size_t ceil_boundary(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return std::min(at, text.size());
}

// Gives the error of `read_text` a type different from its value, since both are plain strings
// underneath.
struct ReadFailure {
  std::string text;
};

// What one call works with: the tool's fixed parts and the call's own deadline.
class SearchCall {
 public:
  // The time limit starts at construction and covers everything done through this object: a slow
  // wait for headers leaves less time for the body. `options.clock` is dereferenced here and must
  // not be null.
  SearchCall(const std::optional<std::string>& key, const WebSearchOptions& options,
             const CancellationToken& cancel)
      : key_(key), clock_(*options.clock), cancel_(cancel),
        deadline_(clock_.now() + kSearchRequestTimeout) {}

  // The text with the key (as given and as escaped into the URL) masked.
  [[nodiscard]] std::string scrub(std::string text) const {
    // Without a key, or with an empty one, there is nothing to mask.
    if (!key_ || key_->empty()) return text;
    text::replace_all(text, *key_, kMask);
    const std::string escaped = text::percent_encode(*key_);
    // The escaped form differs only when the key holds characters that need escaping; in that case
    // the replacement above would miss a key quoted from the URL.
    if (escaped != *key_) text::replace_all(text, escaped, kMask);
    return text;
  }

  // The hint is added before masking, so the whole message is scrubbed. A service or transport
  // error may quote the request URL, which holds the key on the hosted path.
  [[nodiscard]] kernel::ToolResult fail(std::string message) const {
    return err(scrub(std::move(message) + std::string(kWebAccessHint)));
  }

  // Successful output is masked as well, because its text comes from the remote side and could
  // echo the key.
  [[nodiscard]] kernel::ToolResult succeed(std::string output) const {
    return kernel::ToolResult{.output = scrub(std::move(output))};
  }

  // Sends on a fresh client; the error is the client's own text.
  [[nodiscard]] Result<HttpResponse, std::string> send(HttpRequest request,
                                                       const SharedHttpClient& client) const {
    // If the deadline has already passed, the difference is negative; the client is given zero
    // instead.
    const Duration left = std::max<Duration>(deadline_ - clock_.now(), Duration::zero());
    auto response = client->send(std::move(request), left, clock_, cancel_);
    if (response) return std::move(*response);
    const SendError& failure = response.error();
    // The three outcomes are told apart so that a timeout and a cancellation get fixed wording,
    // while a transport error keeps its full chain of causes.
    if (const auto* transport = failure.get_if<SendError::Transport>()) {
      return Err(error_chain_text(transport->error));
    }
    if (failure.is<SendError::HeadersTimedOut>()) return Err(std::string("operation timed out"));
    return Err(std::string("request cancelled"));
  }

  // The body as text, up to the cap; the error holds the client's own text.
  [[nodiscard]] Result<std::string, ReadFailure> read_text(HttpResponse& response) const {
    std::string body;
    while (true) {
      ChunkRead read = response.read_chunk(clock_, deadline_, cancel_);
      if (auto* chunk = read.get_if<ChunkRead::Chunk>()) {
        // `body` is always shorter than the cap at this point, so the subtraction cannot wrap.
        // With 10 bytes of room, a chunk of 10 or more fills the body and ends the loop; a shorter
        // one is appended whole.
        if (chunk->bytes.size() >= kMaxSearchReplyBytes - body.size()) {
          // Dropping the response aborts the rest of the transfer.
          body.append(chunk->bytes, 0, kMaxSearchReplyBytes - body.size());
          break;
        }
        body += chunk->bytes;
        continue;
      }
      if (read.is<ChunkRead::End>()) break;
      if (const auto* failed = read.get_if<ChunkRead::ReadError>()) {
        return Err(ReadFailure{error_chain_text(failed->error)});
      }
      if (read.is<ChunkRead::TimedOut>()) return Err(ReadFailure{"operation timed out"});
      return Err(ReadFailure{"request cancelled"});
    }
    // Decoding waits until the end because chunks, and the cap, can fall in the middle of a
    // character; a broken sequence is replaced, not treated as an error.
    return utf8::decode_lossy(body);
  }

 private:
  // The key, the clock and the token are borrowed, so they must outlive this object. In `execute`
  // they belong to the tool and the context, which last for the whole call.
  const std::optional<std::string>& key_;
  const Clock& clock_;
  const CancellationToken& cancel_;
  TimePoint deadline_;
};

// The shared policy is applied first, so the connect timeout and user agent set afterwards take
// precedence over what it chose.
Result<SharedHttpClient, std::string> build_client() {
  HttpClientBuilder builder = http::apply_http_client_policy(HttpClientBuilder{});
  builder.connect_timeout = kSearchRequestTimeout;
  builder.user_agent = std::string(kSearchUserAgent);
  auto client = builder.build();
  if (!client) return Err("failed to build HTTP client: " + error_chain_text(client.error()));
  return std::move(*client);
}

std::string in_quotes(std::string_view query) {
  return "'" + std::string(query) + "'";
}

// Posts a JSON-RPC tool call and takes the text of the first usable event in the reply. The result
// count is left to the service: `limit` is sent along and not enforced on what comes back.
kernel::ToolResult search_hosted(const WebSearchArgs& args, const SharedHttpClient& client,
                                 const SearchCall& call, const std::optional<std::string>& key,
                                 const SearchEndpoints& endpoints) {
  const std::string base = trimmed_base(endpoints.hosted_base);
  std::string url = base + std::string(kHostedPath);
  // The key travels in the query string and is escaped so that characters such as "&" cannot split
  // the parameter. Without a key the request is sent without that parameter.
  if (key) url += "?exaApiKey=" + text::percent_encode(*key);
  auto parsed_base = Url::parse(base);
  // Used only in the error message; a base that does not parse is named in full instead.
  const std::string host = parsed_base ? parsed_base->host() : base;

  json::Json arguments = json::Json::object();
  arguments["query"] = args.query;
  arguments["numResults"] = args.limit;
  json::Json params = json::Json::object();
  params["name"] = kHostedToolName;
  params["arguments"] = std::move(arguments);
  json::Json rpc = json::Json::object();
  rpc["jsonrpc"] = "2.0";
  // A constant is enough because each call sends one request, and `parse_exa_sse` does not compare
  // the reply's id.
  rpc["id"] = 1;
  rpc["method"] = "tools/call";
  rpc["params"] = std::move(params);

  HttpRequest request = HttpRequest::post(std::move(url), json::dump(rpc));
  request.header("accept", "application/json, text/event-stream")
      .header("content-type", "application/json");
  auto response = call.send(std::move(request), client);
  if (!response) {
    return call.fail("Exa web search could not reach " + host + " for " + in_quotes(args.query) +
                     ": " + response.error());
  }

  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    // If the error body cannot be read, the empty string leaves the HTTP status as the whole
    // report instead of hiding it behind a second failure.
    const std::string body = call.read_text(*response).value_or(std::string());
    return call.fail(append_error_body(
        "Exa web search: HTTP " + std::to_string(status) + " for " + in_quotes(args.query), body));
  }
  auto body = call.read_text(*response);
  if (!body) return call.fail("Exa web search: failed to read response: " + body.error().text);
  // Absent text and whitespace-only text both fall through to the failure below, whose byte count
  // shows whether the service sent anything at all.
  if (std::optional<std::string> text = parse_exa_sse(*body)) {
    const std::string_view trimmed = utf8::trim(*text);
    if (!trimmed.empty()) {
      return call.succeed("Search results for \"" + args.query + "\":\n\n" + std::string(trimmed));
    }
  }
  return call.fail("Exa web search returned no usable results for " + in_quotes(args.query) + " (" +
                   std::to_string(body->size()) + " bytes received).");
}

// Posts the query as a form and reads the hits out of the returned HTML. This page is not told how
// many results are wanted, so `limit` is applied while parsing.
kernel::ToolResult search_results_page(const WebSearchArgs& args, const SharedHttpClient& client,
                                       const SearchCall& call, const SearchEndpoints& endpoints) {
  HttpRequest request =
      HttpRequest::post(trimmed_base(endpoints.results_page_base) + std::string(kResultsPagePath),
                        "q=" + text::form_encode(args.query));
  request.header("content-type", "application/x-www-form-urlencoded");
  auto response = call.send(std::move(request), client);
  if (!response) {
    return call.fail("web_search: request failed for " + in_quotes(args.query) + ": " +
                     response.error() + ".");
  }

  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    const std::string body = call.read_text(*response).value_or(std::string());
    return call.fail(
        append_error_body("web_search: HTTP " + std::to_string(status) + " from DuckDuckGo", body));
  }
  auto page = call.read_text(*response);
  if (!page) return call.fail("web_search: failed to read response: " + page.error().text);
  const std::vector<SearchResult> hits =
      parse_ddg_results(*page, static_cast<std::size_t>(args.limit));
  // A page without a recognised hit is reported as a failure, be it a true lack of results or
  // markup that the parser does not match. The byte count helps to tell them apart.
  if (hits.empty()) {
    return call.fail("web_search: no results for " + in_quotes(args.query) + " (" +
                     std::to_string(page->size()) + " bytes received)");
  }
  std::string output = "Search results for \"" + args.query + "\":\n\n";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // Each hit takes three lines and a blank one: "1. Title", then the URL and the snippet
    // indented by three spaces. A missing snippet leaves its line with the indent alone.
    output += std::to_string(i + 1) + ". " + hits[i].title + "\n   " + hits[i].url + "\n   " +
              hits[i].snippet + "\n\n";
  }
  return call.succeed(std::move(output));
}

}  // namespace

std::optional<std::string> exa_api_key() {
  // Taken out of the environment at start-up (take_process_secrets); the environment is read
  // only when the program did not take it, as tests and tools built on the engine do not.
  std::optional<std::string> taken = capabilities::process_secret("EXA_API_KEY");
  // Points into `taken` when that is set, so `taken` has to stay alive until the text is copied at
  // the end.
  const char* value = taken ? taken->c_str() : std::getenv("EXA_API_KEY");
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // A blank or non-UTF-8 value counts as no key. A usable one is returned untrimmed, with
  // surrounding spaces kept.
  if (!utf8::is_valid(text) || utf8::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

// Reads the body line by line and parses each "data:" line as a complete JSON document; data
// spread over several lines is not joined. Lines of other shapes are skipped, and the first event
// that yields text wins, so later events are never read.
std::optional<std::string> parse_exa_sse(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    // The last line may lack a newline: `find` then gives `npos`, the minimum turns it into the
    // body's size, and `start` moves one past the end, which stops the loop.
    const std::size_t end = std::min(body.find('\n', start), body.size());
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 5 || !line.starts_with("data:")) continue;

    const json::Json event = json::parse_or_discarded(utf8::trim(line.substr(5)));
    if (!event.is_object()) continue;
    const auto result = event.find("result");
    if (result == event.end() || !result->is_object()) continue;
    const auto content = result->find("content");
    if (content == result->end() || !content->is_array()) continue;

    // Text items of one event are joined by a blank line; items that are not objects or have no
    // string "text" are passed over.
    std::string collected;
    for (const json::Json& item : *content) {
      if (!item.is_object()) continue;
      const auto text = item.find("text");
      if (text == item.end() || !text->is_string()) continue;
      if (!collected.empty()) collected += "\n\n";
      collected += text->get_ref<const std::string&>();
    }
    if (!collected.empty()) return collected;
  }
  return std::nullopt;
}

// Scans for title links by plain text search, without an HTML parser. Each round takes one link,
// its target and a nearby snippet. Candidates that are dropped do not count towards `limit`, so
// the scan continues until enough hits are kept or no marker is left.
std::vector<SearchResult> parse_ddg_results(std::string_view page, std::size_t limit) {
  std::vector<SearchResult> hits;
  std::size_t search_from = 0;
  while (hits.size() < limit) {
    const std::size_t m = page.find(kResultAttribute, search_from);
    if (m == std::string_view::npos) break;
    // The href may stand before the class attribute, so the block has to begin at the tag's
    // opening bracket. A match at 0 has nothing before it, and `m - 1` would wrap.
    const std::size_t anchor = m == 0 ? std::string_view::npos : page.rfind('<', m - 1);
    const std::size_t anchor_start = anchor == std::string_view::npos ? m : anchor;
    const std::size_t title_start = m + kResultAttribute.size();

    const std::size_t close = page.find(kAnchorEnd, title_start);
    // Without a closing tag the span is 0; the block then ends just past the marker and the title
    // stays empty, which drops the candidate below.
    const std::size_t title_span = close == std::string_view::npos ? 0 : close - title_start;
    const std::size_t block_end =
        ceil_boundary(page, std::min(title_start + title_span + kAnchorEnd.size(), page.size()));
    // Set before any `continue`, and always beyond `m`, so a skipped candidate cannot be found
    // again and the loop must end.
    search_from = block_end;

    const std::string_view block = page.substr(anchor_start, block_end - anchor_start);
    const std::size_t href = block.find(kHrefStart);
    if (href == std::string_view::npos) continue;
    const std::size_t link_start = href + kHrefStart.size();
    const std::size_t link_end = block.find('"', link_start);
    const std::string_view link = link_end == std::string_view::npos
                                      ? std::string_view()
                                      : block.substr(link_start, link_end - link_start);

    std::string url;
    // A redirect link carries the real address in a parameter, so this test comes before the one
    // for "http", which such a link may also satisfy.
    if (const std::size_t redirect = link.find(kRedirectParameter);
        redirect != std::string_view::npos) {
      std::string_view target = link.substr(redirect + kRedirectParameter.size());
      // The cut comes before decoding, so an escaped "&" inside the target survives. "a%2Fb+c&x=1"
      // is cut to "a%2Fb+c" and decoded to "a/b c".
      target = target.substr(0, target.find('&'));
      url = form_decode(target);
    } else if (link.starts_with("http")) {
      url = std::string(link);
    } else if (link.starts_with("//")) {
      url = "https:" + std::string(link);
    } else {
      url = std::string(link);
    }

    std::string title;
    if (close != std::string_view::npos) {
      const std::size_t tag_end = page.find('>', title_start);
      // The marker sits inside the opening tag, so the title begins after that tag's ">". If none
      // comes before the closing tag, the text right after the marker is used.
      const std::size_t from =
          tag_end != std::string_view::npos && tag_end < close ? tag_end + 1 : title_start;
      title = strip_tags_and_entities(page.substr(from, close - from));
    }

    std::string snippet;
    // The window limits only where the snippet's marker may start; its text is read from the whole
    // page and may run past the window's end. Without a marker or a closing tag the snippet stays
    // empty, and the hit is still kept.
    const std::size_t window_start = title_start + title_span;
    const std::size_t window_end =
        ceil_boundary(page, std::min(window_start + kSnippetWindowBytes, page.size()));
    const std::size_t marker =
        page.substr(window_start, window_end - window_start).find(kSnippetAttribute);
    if (marker != std::string_view::npos) {
      const std::size_t q = window_start + marker;
      const std::size_t tag_end = page.find('>', q);
      const std::size_t from = tag_end == std::string_view::npos ? q : tag_end + 1;
      const std::size_t to = page.find(kAnchorEnd, from);
      if (to != std::string_view::npos)
        snippet = strip_tags_and_entities(page.substr(from, to - from));
    }

    const std::string_view kept_title = utf8::trim(title);
    // Relative links and other schemes end here, as do links whose title holds only tags or
    // spaces.
    if (kept_title.empty() || url.size() < 4 || !url.starts_with("http")) continue;
    hits.push_back(SearchResult{.title = std::string(kept_title),
                                .url = std::move(url),
                                .snippet = std::string(utf8::trim(snippet))});
  }
  return hits;
}

// Tags go first and entities are decoded afterwards, so "&lt;b&gt;" remains visible as "<b>" and
// is not removed as a tag. "<i>A</i> &gt; 1" becomes "A > 1". Entities outside this short list
// stay as written.
std::string strip_tags_and_entities(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  text::replace_all(text, "&amp;", "&");
  text::replace_all(text, "&lt;", "<");
  text::replace_all(text, "&gt;", ">");
  text::replace_all(text, "&quot;", "\"");
  text::replace_all(text, "&#x27;", "'");
  text::replace_all(text, "&nbsp;", " ");
  text::replace_all(text, "&#39;", "'");
  return text;
}

// Trimming comes before the cut, so leading blank space does not use up the excerpt. A blank body
// returns the message unchanged, without a dangling colon.
std::string append_error_body(std::string message, std::string_view body) {
  const std::string_view excerpt = utf8::take_chars(utf8::trim(body), kMaxErrorExcerptChars);
  if (excerpt.empty()) return message;
  message += ": ";
  message += excerpt;
  return message;
}

WebSearchTool::WebSearchTool(std::optional<std::string> api_key, bool results_page,
                             WebSearchOptions options)
    : api_key_(std::move(api_key)), results_page_(results_page), options_(std::move(options)) {}

std::string WebSearchTool::name() const {
  return std::string(kWebSearchName);
}

std::string WebSearchTool::description() const {
  return std::string(kWebSearchDescription);
}

// The schema names no bounds for `max_results`; `read_web_search_args` applies them.
json::Json WebSearchTool::parameters_schema() const {
  json::Json query = json::Json::object();
  query["type"] = "string";
  query["description"] = "Search query";
  json::Json max_results = json::Json::object();
  max_results["type"] = "integer";
  max_results["description"] = "Max results (default 8)";
  json::Json properties = json::Json::object();
  properties["query"] = std::move(query);
  properties["max_results"] = std::move(max_results);
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Json::array({"query"});
  return schema;
}

// Runs one search from start to finish on the calling thread. The service is fixed by
// `results_page_` when the tool is built, and the model cannot choose it.
kernel::ToolResult WebSearchTool::execute(std::string_view arguments,
                                          const kernel::ToolContext& context) {
  auto args = read_web_search_args(arguments);
  if (!args) return invalid_arguments(kWebSearchName, args.error(), kWebSearchExpected);

  // Created before the client so that the time spent building it counts against the deadline, and
  // so that a build failure can be reported through `fail`.
  const SearchCall call(api_key_, options_, context.cancel);
  auto client = build_client();
  if (!client) return call.fail("web_search: " + client.error());
  if (results_page_) return search_results_page(*args, *client, call, options_.endpoints);
  return search_hosted(*args, *client, call, api_key_, options_.endpoints);
}

}  // namespace vintrel::tools
