/*
 * Decides from a call's tool name and arguments whether it would show a local page outside the
 * app, and denies it if so. There are three routes: the path given to `open_file`, a shell command
 * line, and an MCP tool whose name hints at a browser; any other call goes on. The shell and MCP
 * routes end in the same target test, `is_local_page_target`, while `open_file` checks only the
 * file ending.
 */
#include "app/kernel_host/guards/open_guard.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/session_display/guard_notice.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::open_guard {
namespace {

using vintrel::kernel::BeforeOutcome;

constexpr std::string_view kMcpPrefix = "mcp__";

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Expects lower-case input, since the endings are compared exactly. "page.html/ " loses its
// trailing space and slash and matches.
bool ends_with_html(std::string_view lowered) {
  while (!lowered.empty() && (lowered.back() == '/' || lowered.back() == ' ')) {
    lowered.remove_suffix(1);
  }
  return lowered.ends_with(".html") || lowered.ends_with(".htm");
}

// None when the text does not parse, is not an object, lacks the key or holds something other than
// a string there; the caller then lets the call go on.
std::optional<std::string> string_argument(std::string_view arguments, std::string_view key) {
  auto value = vintrel::json::parse_strict(arguments);
  if (!value || !value->is_object()) return std::nullopt;
  const auto member = value->find(key);
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The host of an http(s) authority: after the last '@', inside "[...]" or before the first ':'.
std::string_view authority_host(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // For "[::1]:8080" the bracket closes at index 4, which gives "::1". Cutting at the first ':'
    // would leave nothing usable of an IPv6 address.
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// Browsers and openers qualify by name alone. `cmd` needs a "start" argument in any case, and
// Python needs "-m" directly followed by "webbrowser".
bool program_opens_page(std::string_view program, std::span<const std::string> arguments) {
  if (is_one_of(program, kBrowserPrograms) || is_one_of(program, kOpenerPrograms)) return true;
  if (program == "cmd") {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
      return vintrel::text::ascii_iequals(argument, "start");
    });
  }
  if (program == "py" || program == "python" || program == "python3") {
    // Written as `i + 1 < size` because `size() - 1` would wrap around for an empty argument list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "-m" && arguments[i + 1] == "webbrowser") return true;
    }
  }
  return false;
}

}  // namespace

bool is_html_target(std::string_view file_path) {
  return ends_with_html(vintrel::text::ascii_lower(file_path));
}

// One matching segment is enough to refuse the whole line.
bool bash_opens_browser(std::string_view command) {
  const auto segments = shell_words::split_segments(command);
  return std::any_of(segments.begin(), segments.end(),
                     [](const std::string& segment) { return subcommand_opens_browser(segment); });
}

bool subcommand_opens_browser(std::string_view segment) {
  const shell_words::SimpleCommand simple = shell_words::simple_command(segment);
  if (simple.program.empty() || !program_opens_page(simple.program, simple.arguments)) {
    return false;
  }
  return std::any_of(simple.arguments.begin(), simple.arguments.end(),
                     [](const std::string& argument) { return is_local_page_target(argument); });
}

bool is_local_page_target(std::string_view text) {
  const std::string lowered = vintrel::text::ascii_lower(shell_words::strip_quotes(text));
  std::string_view rest = lowered;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!rest.starts_with(scheme)) continue;
    rest.remove_prefix(scheme.size());
    const std::string_view host = authority_host(rest.substr(0, rest.find_first_of("/?#")));
    return host == "localhost" || host == "0.0.0.0" || host == "::1" || host.starts_with("127.") ||
           host.ends_with(".localhost");
  }
  if (rest.starts_with("file://")) rest.remove_prefix(7);
  return ends_with_html(rest);
}

// Walks nested arrays and objects, because each MCP tool names and nests its address argument in
// its own way. Numbers, booleans and null never match.
bool json_has_local_page_target(const vintrel::json::Json& value) {
  if (value.is_string()) return is_local_page_target(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    return std::any_of(value.begin(), value.end(), [](const vintrel::json::Json& member) {
      return json_has_local_page_target(member);
    });
  }
  return false;
}

BeforeOutcome ExternalBrowserGuard::before(vintrel::kernel::ToolCall& call,
                                           const vintrel::kernel::Tool& /*tool*/,
                                           const vintrel::kernel::RequestCtx& /*requests*/) {
  const auto refuse = [] {
    return BeforeOutcome::deny(std::string(guard_notice::kExternalBrowserRefusal));
  };
  if (call.name == "open_file") {
    const auto path = string_argument(call.arguments, "file_path");
    return path && is_html_target(*path) ? refuse() : BeforeOutcome::Continue{};
  }
  // The background shell runs its command just as the foreground one does.
  if (vintrel::tools::is_command_shell_tool(call.name)) {
    const auto command = shell_words::parse_bash_command(call.arguments);
    return command && bash_opens_browser(*command) ? refuse() : BeforeOutcome::Continue{};
  }
  if (call.name.starts_with(kMcpPrefix)) {
    const std::string lowered = vintrel::text::ascii_lower(call.name);
    // The name must hint at a browser before the arguments are looked at; otherwise an MCP file
    // tool given "index.html" would be refused too.
    if (std::none_of(
            std::begin(kMcpBrowserKeywords), std::end(kMcpBrowserKeywords),
            [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; })) {
      return BeforeOutcome::Continue{};
    }
    const auto arguments = vintrel::json::parse_strict(call.arguments);
    return arguments && json_has_local_page_target(*arguments) ? refuse()
                                                               : BeforeOutcome::Continue{};
  }
  return BeforeOutcome::Continue{};
}

}  // namespace kelvane::open_guard
