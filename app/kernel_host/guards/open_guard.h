// ExternalBrowserGuard: keeps the agent from opening local pages in an external browser.
//
// The host shows local HTML files and local dev servers in its own preview panel, so a call that
// would open one elsewhere is refused with `guard_notice::kExternalBrowserRefusal` (the user sees
// the short notice of `guard_notice::guard_user_notice` instead): `open_file` on an HTML file, a
// shell command (`bash` or `bash_start`) that runs a browser or an opener on a local page, and an
// MCP browser tool pointed at a local page. Real web sites are not affected.
//
//   builder.middleware(std::make_shared<ExternalBrowserGuard>());
//
// Stateless and without I/O; arguments it cannot read never cause a refusal.
#pragma once

#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/middleware.h"

namespace kelvane::open_guard {

// Programs that open a page whatever their arguments, besides the openers below.
inline constexpr std::string_view kBrowserPrograms[] = {
    "google-chrome", "google-chrome-stable", "chrome", "chromium", "chromium-browser",
    "firefox",       "firefox-bin",          "safari", "msedge",   "microsoft-edge",
    "brave",         "brave-browser",        "opera",  "vivaldi"};
inline constexpr std::string_view kOpenerPrograms[] = {"open", "start", "wslview", "xdg-open"};
// Substrings of a lower-cased MCP tool name that mark it as a browser tool.
inline constexpr std::string_view kMcpBrowserKeywords[] = {"navigate", "browser", "playwright",
                                                           "puppeteer", "goto"};

// True for a path that names an HTML file (".html" or ".htm", any case, trailing '/' and ' '
// ignored).
[[nodiscard]] bool is_html_target(std::string_view file_path);

// True when some simple command of the line opens a local page.
[[nodiscard]] bool bash_opens_browser(std::string_view command);

// True when the simple command runs a browser, an opener, `cmd ... start` or
// `python -m webbrowser` and one of its arguments is a local page.
[[nodiscard]] bool subcommand_opens_browser(std::string_view segment);

// True for an http(s) address on this machine (localhost, 127.*, 0.0.0.0, ::1, *.localhost) and
// for a path or file:// address of an HTML file. Any other web address is external: false.
[[nodiscard]] bool is_local_page_target(std::string_view text);

// True when some string anywhere in the value (object keys aside) is a local page target.
[[nodiscard]] bool json_has_local_page_target(const vintrel::json::Json& value);

class ExternalBrowserGuard final : public vintrel::kernel::ToolMiddleware {
 public:
  // Continue, or a denial with `guard_notice::kExternalBrowserRefusal`.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
};

}  // namespace kelvane::open_guard
