/*
 * Checks how command-line arguments become a folder to open, and what asking for a folder does.
 * The parser runs over a table of arguments against a real temporary directory. The second test
 * sends requests to a headless platform and reads back the window, the events and the pending
 * path, which is held in a slot shared by the whole process.
 */
#include "app/lib/gui/open_workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/app_config.h"
#include "app/platform/headless_platform.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;
using platform::HeadlessPlatform;
using vintrel::json::Json;

TEST(OpenWorkspaceTest, TheRequestIsTheFirstFolderTheArgumentsName) {
  TempDir dir;
  // Symbolic links in the temporary path are resolved first, so the expected strings name the
  // folder in one settled form.
  const std::string root = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(root + "/app");
  const std::optional<std::string> cwd = root;
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    std::optional<std::string> expected;
  };
  // The first candidate decides, even if it is no use: an empty argument gives no request although
  // "app" follows it. Options and links of another kind are no candidates, so the search goes on
  // past them.
  const Case cases[] = {
      {"program only", {"kelvane"}, cwd, std::nullopt},
      {"--open takes the next", {"kelvane", "--open", "app"}, cwd, root + "/app"},
      {"--open at the end", {"kelvane", "--open"}, cwd, std::nullopt},
      {"options are skipped", {"kelvane", "--automation", "-v", "app"}, cwd, root + "/app"},
      {"open link", {"kelvane", "kelvane://open?path=" + root + "/app"}, cwd, root + "/app"},
      {"other link skipped",
       {"kelvane", "kelvane://auth/callback?sid=1", "app"},
       cwd,
       root + "/app"},
      {"empty argument is the candidate", {"kelvane", "", "app"}, cwd, std::nullopt},
      {"relative without a working dir", {"kelvane", "app"}, std::nullopt, std::nullopt},
      {"file URL", {"kelvane", "file://" + root + "/app"}, std::nullopt, root + "/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_open_workspace_request(c.args, c.working_dir), c.expected);
  }
}

TEST(OpenWorkspaceTest, ARequestIsKeptShowsTheMainWindowAndGoesToEveryWindow) {
  HeadlessPlatform platform;
  context::WindowConfig main = context::main_window_config();
  main.visible = false;
  ASSERT_TRUE(platform.create_window(main));
  ASSERT_TRUE(platform.minimize_window("main"));

  request_open_workspace(platform, "/w/first");
  // The byte ff is not valid UTF-8, which JSON text requires. It is replaced by U+FFFD, the bytes
  // ef bf bd, both in the event and in the kept path.
  request_open_workspace(platform, "/w/b\xff");

  const auto window = platform.window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(window->minimized);
  const auto events = platform.events();
  // Each request sends its own event, although only the latest path is kept.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].name, "open-workspace");
  EXPECT_FALSE(events[0].window) << "to every window";
  EXPECT_EQ(events[0].payload, (Json{{"path", "/w/first"}}));
  EXPECT_EQ(events[1].payload, (Json{{"path", "/w/b\xef\xbf\xbd"}}));
  // The later request replaced the earlier one; taking empties the slot.
  EXPECT_EQ(take_pending_open_workspace(), "/w/b\xef\xbf\xbd");
  EXPECT_EQ(take_pending_open_workspace(), std::nullopt);
}

}  // namespace
}  // namespace kelvane::gui
