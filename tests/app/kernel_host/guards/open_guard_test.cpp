/*
 * Checks that calls which would open a local page in an external browser are refused, whether they
 * come through open_file, a shell command or a browser tool. blocked_result puts one call to a new
 * ExternalBrowserGuard and returns the recorded refusal, or nothing. A large table covers whole
 * calls, a smaller one tests is_local_page_target directly, and the last test follows a refusal to
 * the notice shown to the user.
 */
#include "app/kernel_host/guards/open_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/session_display/guard_notice.h"
#include "tests/support/guard_calls.h"

namespace kelvane::open_guard {
namespace {

using kelvane::testing::bash_arguments;

// The result the engine records for the call: none when the guard lets it go on.
std::optional<std::string> blocked_result(std::string_view tool, std::string_view arguments) {
  // Built anew for each call, so no row can affect a later one. The check on `asked` below makes
  // sure that the guard refuses or passes by itself, without a question to the user.
  ExternalBrowserGuard guard;
  const auto checked = kelvane::testing::check_call(guard, tool, arguments);
  EXPECT_TRUE(checked.asked.empty());
  return kelvane::testing::blocked_result(checked.outcome);
}

TEST(ExternalBrowserGuardTest, CallsThatOpenLocalPagesAreRefused) {
  struct Case {
    std::string_view tool;
    // An owned string, because some rows hold text that is built while the table is filled, and a
    // view would not keep it alive.
    std::string arguments;
    bool refused;
  };
  // A shell command is refused only when an opener and a local target come together: `open` alone
  // passes, and so does `firefox` with a remote address. For open_file the file name's ending
  // decides, in either case and despite a trailing slash or blank. Browser tools have their
  // argument values searched at any depth, as in the "steps" row, but not their keys. Arguments
  // that cannot be read, or that lack the expected member, let the call go on.
  const Case cases[] = {
      {"open_file", R"({"file_path":"Docs/INDEX.HTML/"})", true},
      {"open_file", R"({"file_path":"a.htm "})", true},
      {"open_file", R"({"file_path":"http://localhost:5173"})", false},
      {"open_file", R"({"file_path":"page.xhtml"})", false},
      {"open_file", R"({"file_path":"page.html","file_path":"x"})", false},  // unreadable
      {"open_file", R"({"path":"a.html"})", false},
      {"bash", bash_arguments("open https://example.com/page.html"), false},
      {"bash", bash_arguments("open http://127.0.0.1:8080"), true},
      {"bash", bash_arguments("open 'file:///tmp/x.htm'"), true},
      {"bash", bash_arguments("cd web && npx open index.html"), true},
      {"bash", bash_arguments("sudo env -i DISPLAY=:0 xdg-open http://[::1]:3000/"), true},
      {"bash", bash_arguments("python3 -m http.server"), false},
      {"bash", bash_arguments("python3 -m webbrowser http://app.localhost/"), true},
      {"bash", bash_arguments("cmd /c START index.html"), true},
      {"bash", bash_arguments("cmd /c dir"), false},
      {"bash", bash_arguments("echo open index.html"), false},
      {"bash", bash_arguments("open"), false},
      {"bash", bash_arguments("bash -c open index.html"), true},
      {"bash", bash_arguments("bash -c 'open index.html'"), true},
      // Behind the wrappers a model reaches for.
      {"bash", bash_arguments("nohup firefox http://localhost:3000 &"), true},
      {"bash", bash_arguments("env BROWSER=x google-chrome --new-window http://0.0.0.0:8000"),
       true},
      {"bash", bash_arguments("sh -c \"xdg-open http://user@localhost:5173/app\""), true},
      {"bash", bash_arguments("timeout 5s /usr/bin/chromium http://dev.localhost"), true},
      {"bash", bash_arguments("npm run build | wslview dist/index.html"), true},
      {"bash", bash_arguments("firefox https://docs.example.org"), false},
      {"bash", bash_arguments("open http://localhost.example.com/"), false},
      // The background shell runs the same command.
      {"bash_start", bash_arguments("nohup open http://localhost:3000"), true},
      {"bash", R"({"command":"open index.html")", false},  // not JSON: the tool reports it
      {"bash", R"({"cmd":"open index.html"})", false},
      {"mcp__pw__browser_navigate", R"({"url":"http://localhost:3000"})", true},
      {"mcp__pw__browser_navigate", R"({"url":"https://example.com"})", false},
      {"mcp__pw__Browser_Navigate", R"({"steps":[{"to":"file:///tmp/a.html"}]})", true},
      {"mcp__pw__browser_navigate", R"({"http://localhost:1":1})", false},  // keys not read
      {"mcp__pw__browser_navigate", "not json", false},
      {"mcp__files__read", R"({"url":"http://localhost:3000"})", false},
      {"web_fetch", R"({"url":"http://localhost:3000"})", false},
  };
  const std::string refusal = "blocked: " + std::string(guard_notice::kExternalBrowserRefusal);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto result = blocked_result(c.tool, c.arguments);
    if (c.refused) {
      // An optional compares with a plain string directly, and an empty one is unequal to it, so a
      // call wrongly let through fails here without being dereferenced.
      EXPECT_EQ(result, refusal);
    } else {
      EXPECT_EQ(result, std::nullopt);
    }
  }
}

TEST(ExternalBrowserGuardTest, LocalPageTargets) {
  struct Case {
    std::string_view text;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"HTTPS://LOCALHOST:8443/x", true},
      {"http://127.0.0.2:80", true},
      {"http://[::1]/", true},
      {"http://a:b@0.0.0.0:1?q", true},
      {"http://x.localhost#top", true},
      {"https://example.com/a.html", false},
      {"http://127example.com", false},
      {"'./site/index.html'", true},
      {"file:///C:/a.HTM/", true},
      {"notes.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_local_page_target(c.text), c.local);
  }
}

// The user never sees the text written for the model: the display shows the short notice and
// counts the call as redirected, not failed.
TEST(ExternalBrowserGuardTest, RefusalIsShownAsTheRedirectNotice) {
  const auto result = blocked_result("bash", bash_arguments("open http://localhost:3000"));
  // Has to be an ASSERT, since the next statement dereferences the result.
  ASSERT_TRUE(result.has_value());
  // The result goes in just as recorded, "blocked: " prefix included, so the display must
  // recognise the refusal from the same text that the model gets.
  const auto notice = guard_notice::guard_user_notice(*result, true);
  EXPECT_EQ(notice.text, guard_notice::kExternalBrowserNotice);
  EXPECT_EQ(notice.kind, guard_notice::NoticeClass::Redirected);
}

}  // namespace
}  // namespace kelvane::open_guard
