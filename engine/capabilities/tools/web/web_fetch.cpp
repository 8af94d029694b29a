/*
 * Turns one tool call's JSON arguments into a page and that page into a single text result.
 * `execute` reads the arguments, settles the rendering, parses the URL and hands it to
 * `retrieve_page`; the first step that fails ends the call with an error result.
 * `build_fetch_result` does the rest from its two arguments alone, without network access. Its
 * order matters: status and emptiness are judged before decoding, and the character cap applies to
 * converted text, not to markup.
 */
#include "engine/capabilities/tools/web/web_fetch.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/web/body_decode.h"
#include "engine/capabilities/tools/web/html_convert.h"
#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

constexpr std::string_view kWebFetchName = "web_fetch";

constexpr std::string_view kWebFetchDescription =
    R"(Fetch a web page over http(s) and return its content (HTML is converted to clean text, )"
    R"(or to Markdown with `format:"markdown"` to keep headings/links/code). Use this tool when )"
    R"(the user provides a specific http(s) URL to read, extract, or summarize; prefer it over )"
    R"(running `curl` or `wget` through the shell because it handles page charset and )"
    R"(rendering. Also use it after `web_search` to read a specific result. Do NOT call this )"
    R"(tool if a more specific, dedicated skill (listed under AVAILABLE SKILLS in the system )"
    R"(prompt) matches the URL or domain of the page you want to fetch (e.g., platform-specific )"
    R"(issue trackers or document sites); instead, you MUST use the use_skill tool. Only )"
    R"(http/https URLs are allowed; requests to localhost / private / cloud-metadata addresses )"
    R"(are blocked. Returns the full page by default; pass `max_chars` to cap.)";

constexpr std::string_view kWebFetchExpected = R"({"url":"https://..."}.)";

// Starts with a full stop because it is appended directly to a URL that ends the error sentence.
constexpr std::string_view kNoReadableTextHint =
    ".\n\nHint: If this page belongs to a specific platform (e.g. Hollect/GitHub issues, "
    "documentation databases, API specs), check if there is a dedicated skill listed under "
    "AVAILABLE SKILLS in the system prompt that can fetch it via API.";

// The arguments as the model gave them: the URL is not yet parsed, the cap not yet limited and the
// format not yet checked.
struct WebFetchArgs {
  std::string url;
  std::optional<std::uint64_t> max_chars;
  std::optional<std::string> format;
};

// The getters hand back plain values, so `status()` has to be asked before `out` is used; it
// carries the error of a missing or mistyped argument.
Result<WebFetchArgs, std::string> read_web_fetch_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments);
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& args = *parsed;
  WebFetchArgs out;
  out.url = args.required<std::string>("url");
  out.max_chars = args.optional<std::uint64_t>("max_chars");
  out.format = args.optional<std::string>("format");
  if (auto status = args.status(); !status) return Err(std::move(status).error());
  return out;
}

// An unknown format is no error: everything except "md" and "markdown", after trimming and
// lowercasing, gives plain text. " Markdown " therefore selects Markdown.
FetchRendering rendering_of(const WebFetchArgs& args) {
  FetchRendering rendering;
  if (args.format) {
    const std::string format = text::ascii_lower(utf8::trim(*args.format));
    rendering.markdown = format == "md" || format == "markdown";
  }
  if (args.max_chars) {
    // The minimum is taken in 64 bits before narrowing, since a huge value could wrap to a small
    // one where `size_t` has 32 bits. A request for 80000 becomes 50000.
    rendering.max_chars =
        static_cast<std::size_t>(std::min<std::uint64_t>(*args.max_chars, kMaxFetchChars));
  }
  return rendering;
}

}  // namespace

kernel::ToolResult build_fetch_result(const FetchedPage& page, const FetchRendering& rendering) {
  if (page.status < 200 || page.status > 299) {
    return err("web_fetch: HTTP " + std::to_string(page.status) + " from " + page.url);
  }
  if (page.body.empty()) return err("web_fetch: empty response from " + page.url);

  DecodedBody decoded = decode_body(page.body, page.content_type);
  std::string text;
  // Only HTML is converted; other text passes through as decoded, whatever rendering was asked
  // for.
  if (!decoded.is_html) {
    text = std::move(decoded.text);
  } else if (rendering.markdown) {
    text = html_to_markdown(decoded.text);
  } else {
    text = html_to_text(decoded.text);
  }

  // Characters are counted, not bytes, so a cut never splits a UTF-8 sequence. With a cap of 100
  // and 250 characters, the first 100 are kept and "[Truncated at 100 chars, 250 total]" follows,
  // which comes on top of the cap.
  if (rendering.max_chars) {
    const std::size_t cap = *rendering.max_chars;
    const std::size_t total = utf8::char_count(text);
    if (total > cap) {
      std::string cut(utf8::take_chars(text, cap));
      cut += "\n\n[Truncated at " + std::to_string(cap) + " chars, " + std::to_string(total) +
             " total]";
      text = std::move(cut);
    }
  }

  // A body with bytes in it can still convert to nothing but whitespace, for example markup
  // without text. That is reported as an error, not as an empty success.
  if (utf8::trim(text).empty()) {
    return err("web_fetch: page fetched but no readable text at " + page.url +
               std::string(kNoReadableTextHint));
  }
  std::string output = "Content from " + page.url + ":\n\n" + text;
  // This cut happened to the raw body during retrieval and is independent of the character cap, so
  // one result can carry both notices.
  if (page.body_cut) {
    output += "\n\n[Response exceeded " + std::to_string(kMaxBodyBytes) +
              " bytes — truncated before text extraction]";
  }
  return kernel::ToolResult{.output = std::move(output)};
}

std::string WebFetchTool::name() const {
  return std::string(kWebFetchName);
}

std::string WebFetchTool::description() const {
  return std::string(kWebFetchDescription);
}

json::Json WebFetchTool::parameters_schema() const {
  json::Json url = json::Json::object();
  url["type"] = "string";
  url["description"] = "The http(s) URL to fetch";
  json::Json max_chars = json::Json::object();
  max_chars["type"] = "integer";
  max_chars["description"] =
      "Optional max characters to return. Omit to get the full page (recommended for code/docs).";
  json::Json format = json::Json::object();
  format["type"] = "string";
  // The schema offers two spellings, while `rendering_of` also takes "md" and ignores case.
  format["enum"] = json::Json::array({"text", "markdown"});
  format["description"] = "HTML rendering: 'text' (default, plain) or 'markdown' (keeps "
                          "headings/links/lists/code). Ignored for non-HTML.";

  json::Json properties = json::Json::object();
  properties["url"] = std::move(url);
  properties["max_chars"] = std::move(max_chars);
  properties["format"] = std::move(format);
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Json::array({"url"});
  return schema;
}

// The URL is parsed only after the arguments are accepted, and no request is made unless both
// succeed.
kernel::ToolResult WebFetchTool::execute(std::string_view arguments,
                                         const kernel::ToolContext& context) {
  auto args = read_web_fetch_args(arguments);
  if (!args) return invalid_arguments(kWebFetchName, args.error(), kWebFetchExpected);
  const FetchRendering rendering = rendering_of(*args);

  auto url = Url::parse(args->url);
  if (!url) return err("web_fetch: invalid URL: " + url.error());

  // The retrieval error is passed on word for word, without a prefix added here.
  auto page = retrieve_page(*url, options_, context.cancel);
  if (!page) return err(std::move(page).error());
  return build_fetch_result(*page, rendering);
}

}  // namespace vintrel::tools
