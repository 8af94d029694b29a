/*
 * Checks what a running application does when a second start of the program, or a list of deep
 * links, reaches it. The fixture builds a hidden main window on a headless platform; a test then
 * calls the handler and reads back the window state, the events the platform recorded and the
 * pending workspace folder. That folder is kept outside the platform, so it is drained before each
 * fixture test and taken again where a case may have set it.
 */
#include "app/lib/gui/second_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/app_config.h"
#include "app/lib/gui/open_workspace.h"
#include "app/platform/headless_platform.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;
using platform::HeadlessPlatform;
using vintrel::json::Json;

constexpr std::string_view kCallback = "kelvane://auth/callback?sid=";

// A stand-in for the account service's reader: the id after the prefix.
std::optional<std::string> read_callback(std::string_view text) {
  // Text without the prefix is no call-back at all, while the bare prefix still gives a value, the
  // empty id.
  if (!text.starts_with(kCallback)) return std::nullopt;
  return std::string(text.substr(kCallback.size()));
}

class SecondLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context::WindowConfig main = context::main_window_config();
    // Starting hidden means a later visible window can only be the work of the code under test.
    main.visible = false;
    ASSERT_TRUE(platform_.create_window(main));
    // The expected paths are compared as text, so the root has its symbolic links resolved first.
    root_ = stdfs::canonical(dir_.path()).string();
    stdfs::create_directories(root_ + "/app");
    (void)take_pending_open_workspace();
  }

  TempDir dir_;
  std::string root_;
  HeadlessPlatform platform_;
};

TEST_F(SecondLaunchTest, ShowsTheMainWindowOpensTheFolderAndForwardsLoginLinks) {
  // The first argument is the program's own name. The relative "app" is meant against root_, the
  // launch's working directory, and stands between two links to show that they do not disturb each
  // other.
  const platform::SecondLaunch launch{
      {"kelvane", std::string(kCallback) + "s1", "app", std::string(kCallback) + "s2"}, root_};
  single_instance_handler(platform_, launch, {.parse_auth_callback = read_callback});

  EXPECT_TRUE(platform_.window("main")->visible);
  EXPECT_TRUE(platform_.window("main")->focused);
  const auto events = platform_.events();
  ASSERT_EQ(events.size(), 3U);
  // The folder's event comes first although "s1" stood before "app" in the arguments; the two
  // links keep their order between themselves.
  EXPECT_EQ(events[0].name, "open-workspace");
  EXPECT_EQ(events[0].payload, (Json{{"path", root_ + "/app"}}));
  EXPECT_EQ(events[1].name, "auth-deeplink");
  EXPECT_EQ(events[1].payload, (Json{{"sid", "s1"}}));
  EXPECT_EQ(events[2].payload, (Json{{"sid", "s2"}}));
  EXPECT_EQ(take_pending_open_workspace(), root_ + "/app");
}

TEST_F(SecondLaunchTest, ALaunchNamingNothingOnlyShowsTheWindow) {
  single_instance_handler(platform_, {{"kelvane"}, root_}, {.parse_auth_callback = read_callback});
  EXPECT_TRUE(platform_.window("main")->visible);
  EXPECT_TRUE(platform_.events().empty());
  EXPECT_EQ(take_pending_open_workspace(), std::nullopt);
}

TEST_F(SecondLaunchTest, WithoutTheAccountServiceLoginLinksAreNotForwarded) {
  // With no parser given, the link is neither forwarded nor mistaken for a folder to open.
  single_instance_handler(platform_, {{"kelvane", std::string(kCallback) + "s1"}, root_}, {});
  EXPECT_TRUE(platform_.window("main")->visible);
  EXPECT_TRUE(platform_.events().empty());
}

TEST_F(SecondLaunchTest, ADeepLinkListGoesInOrderAndAnythingElseIsIgnored) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::vector<std::string> events;  // names, in order
    bool shown;
    std::optional<std::string> requested;
  };
  const std::string open_link = "kelvane://open?path=" + root_ + "/app";
  const Case cases[] = {
      {"a call-back, then an open link",
       Json::array({std::string(kCallback) + "s1", open_link}).dump(),
       {"auth-deeplink", "open-workspace"},
       true,
       root_ + "/app"},
      {"a web link", Json::array({"https://example.com/"}).dump(), {}, false, std::nullopt},
      {"not JSON", "kelvane://open?path=/", {}, false, std::nullopt},
      {"not a list", Json{{"url", open_link}}.dump(), {}, false, std::nullopt},
      {"a list of other values", Json::array({open_link, 7}).dump(), {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A platform of its own keeps one case's events and window state out of the next.
    HeadlessPlatform platform;
    context::WindowConfig main = context::main_window_config();
    main.visible = false;
    ASSERT_TRUE(platform.create_window(main));
    route_deep_link_urls(platform, c.payload, {.parse_auth_callback = read_callback});
    std::vector<std::string> names;
    for (const auto& event : platform.events()) names.push_back(event.name);
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(platform.window("main")->visible, c.shown);
    // Taking the folder also empties the slot: the first case leaves root_/app there, and the next
    // must find nothing.
    EXPECT_EQ(take_pending_open_workspace(), c.requested);
  }
}

}  // namespace
}  // namespace kelvane::gui
