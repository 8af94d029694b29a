// web_search: the agent tool that searches the web and returns hits for the model to pick pages
// from (which it then reads with web_fetch).
//
// Two back ends, one chosen when the tool is built: the hosted search service, asked as an MCP
// server with a single JSON-RPC "tools/call" whose reply comes as server-sent events, and the
// plain-HTML results page of a public search engine, queried with a form post and scraped. Each
// call makes exactly one HTTP request with a client of its own; there is no retry and no fall-back
// between the back ends. The service key travels in the request URL, so every text the tool
// returns has it masked, and a reply body is read only up to a cap.
//
//   registry.register_tool(std::make_shared<WebSearchTool>(exa_api_key()));
//   // {"query":"libcurl multi interface","max_results":5}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

inline constexpr std::uint64_t kDefaultSearchResults = 8;
inline constexpr std::uint64_t kMaxSearchResults = 20;
// One request from connecting until its whole body has been read.
inline constexpr std::chrono::seconds kSearchRequestTimeout{25};
// The most of a reply body that is read; the rest is dropped unread.
inline constexpr std::size_t kMaxSearchReplyBytes = 4 * 1024 * 1024;
// The most of an error reply that a failure text quotes, in characters.
inline constexpr std::size_t kMaxErrorExcerptChars = 500;
// How far past a hit's title the results page scan looks for its snippet.
inline constexpr std::size_t kSnippetWindowBytes = 2000;

inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko)";

// Where the two back ends live: scheme, host and port, without a path.
struct SearchEndpoints {
  std::string hosted_base = "https://mcp.exa.ai";
  std::string results_page_base = "https://html.duckduckgo.com";
};

struct WebSearchOptions {
  SearchEndpoints endpoints{};
  // The request's time limit runs on this clock.
  const Clock* clock = &Clock::real();
};

// One hit of the results page.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// `EXA_API_KEY` exactly as set; none when it is absent, not valid UTF-8 or only white space.
[[nodiscard]] std::optional<std::string> exa_api_key();

// The result texts of the first "data:" line whose "/result/content" items carry text, joined by
// blank lines; none when no line does.
[[nodiscard]] std::optional<std::string> parse_exa_sse(std::string_view body);

// The hits of a results page, in page order, at most `limit` of them.
[[nodiscard]] std::vector<SearchResult> parse_ddg_results(std::string_view page, std::size_t limit);

// Drops tags and decodes the handful of entities the results page uses.
[[nodiscard]] std::string strip_tags_and_entities(std::string_view html);

// `message`, then ": " and the first characters of the trimmed `body` when there are any.
[[nodiscard]] std::string append_error_body(std::string message, std::string_view body);

class WebSearchTool final : public kernel::Tool {
 public:
  // `results_page` picks the scraped results page instead of the hosted service.
  explicit WebSearchTool(std::optional<std::string> api_key, bool results_page = false,
                         WebSearchOptions options = {});

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Blocks for the one request; `context.cancel` abandons it.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::optional<std::string> api_key_;
  bool results_page_ = false;
  WebSearchOptions options_;
};

}  // namespace vintrel::tools
