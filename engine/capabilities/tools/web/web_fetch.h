// web_fetch: the agent tool that reads one web page for the model.
//
// The model gives an http(s) URL, at most a character count and a rendering. The page is
// retrieved through the address guard (page_fetch.h), its body decoded to text (body_decode.h),
// HTML turned into plain text or Markdown (html_convert.h), the result capped and returned as one
// text. Every failure is an error result saying what went wrong; nothing is asked of the user,
// nothing is written and nothing is cached between calls.
//
//   registry.register_tool(std::make_shared<WebFetchTool>());
//   // {"url":"https://example.com/docs","format":"markdown","max_chars":20000}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/web/page_fetch.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The largest character cap a call may ask for.
inline constexpr std::size_t kMaxFetchChars = 50000;

// How the fetched page is to be rendered and cut.
struct FetchRendering {
  bool markdown = false;
  std::optional<std::size_t> max_chars{};  // already at most kMaxFetchChars
};

// The tool result for a retrieved page: the converted, capped text after "Content from {url}:",
// or the error for a page with a failed status, no body or no readable text.
[[nodiscard]] kernel::ToolResult build_fetch_result(const FetchedPage& page,
                                                    const FetchRendering& rendering);

class WebFetchTool final : public kernel::Tool {
 public:
  WebFetchTool() = default;
  // Retrieval with other options: tests reach their own loopback peers this way.
  explicit WebFetchTool(RetrieveOptions options) : options_(std::move(options)) {}

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Blocks while the page is retrieved; `context.cancel` abandons the request.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  RetrieveOptions options_{};
};

}  // namespace vintrel::tools
