/*
 * Runs shell commands through DevServerBashGuard and checks which ones are refused because they
 * would start a dev server. blocked_result puts one call to a new guard and gives back the
 * recorded refusal, or nothing when the call goes on. The tests build on it with a table of
 * commands, then with other tools and argument shapes, and last with the notice that the display
 * derives from the refusal text.
 */
#include "app/kernel_host/guards/dev_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/session_display/guard_notice.h"
#include "tests/support/guard_calls.h"

namespace kelvane::dev_guard {
namespace {

using kelvane::testing::bash_arguments;

// A new guard per call keeps the table rows independent. The empty `asked` list shows that the
// guard decided without putting a question to the user.
std::optional<std::string> blocked_result(std::string_view tool, std::string_view arguments) {
  DevServerBashGuard guard;
  const auto checked = kelvane::testing::check_call(guard, tool, arguments);
  EXPECT_TRUE(checked.asked.empty());
  return kelvane::testing::blocked_result(checked.outcome);
}

TEST(DevServerBashGuardTest, ShellCommandsThatStartADevServerAreRefused) {
  struct Case {
    std::string_view command;
    bool refused;
  };
  // For package managers the script name decides: `npm run dev` is refused, while `npm run build`
  // and a bare `npm run` pass. A program counts where a command begins, such as after `&&`, behind
  // `timeout 30` or inside `sh -c '...'`, but not as an argument of `echo`.
  const Case cases[] = {
      {"npm run dev", true},
      {"yarn dev", true},
      {"pnpm start", true},
      {"bun run serve", true},
      {"npx vite", true},
      {"npm run build", false},
      {"npm test", false},
      {"npm run", false},
      {"npm", false},
      {"next build", false},
      {"vite build", false},
      {"next dev", true},
      {"next start", true},
      {"ng serve", true},
      {"vite", true},
      {"webpack serve", true},
      {"webpack", false},
      {"cd app && pnpm dev", true},
      {"echo npm run dev", false},
      {"npm install && npm run 'dev' -- --port 3000", true},
      {"PORT=3000 nohup npm run dev > dev.log 2>&1 &", true},
      {"sh -c 'npm start'", true},
      {"timeout 30 npx http-server -p 8080", true},
      {"pnpm exec vite --host", true},
      {"/usr/local/bin/react-scripts start", true},
      {"Vite", false},  // program names are case-sensitive
  };
  const std::string refusal = "blocked: " + std::string(guard_notice::kDevServerGuardRefusal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(blocked_result("bash", bash_arguments(c.command)),
              c.refused ? std::optional<std::string>(refusal) : std::nullopt);
  }
}

TEST(DevServerBashGuardTest, BackgroundShellIsCheckedTheSameWay) {
  EXPECT_TRUE(blocked_result("bash_start", bash_arguments("npm run dev")).has_value());
  EXPECT_FALSE(blocked_result("bash_start", bash_arguments("npm run build")).has_value());
  // Other tools, and arguments the guard cannot read, go on.
  EXPECT_FALSE(blocked_result("dev_server", bash_arguments("npm run dev")).has_value());
  // The closing brace is missing, so the arguments are not JSON; in the next call the command is a
  // list instead of a string.
  EXPECT_FALSE(blocked_result("bash", R"({"command":"npm run dev")").has_value());
  EXPECT_FALSE(blocked_result("bash", R"({"command":["npm run dev"]})").has_value());
}

// `npm run dev` through the shell: the model is pointed to `dev_server`, and the user is shown
// that the panel's server is used, as a redirected (successful) result.
TEST(DevServerBashGuardTest, RefusalIsShownAsTheRedirectNotice) {
  const auto result = blocked_result("bash", bash_arguments("npm run dev"));
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->find("Call `dev_server` instead."), std::string::npos);
  const auto notice = guard_notice::guard_user_notice(*result, true);
  EXPECT_EQ(notice.text, guard_notice::kDevServerNotice);
  EXPECT_EQ(notice.kind, guard_notice::NoticeClass::Redirected);
}

}  // namespace
}  // namespace kelvane::dev_guard
