/*
 * Delivers run events through a headless platform to the handler and checks its answer and its
 * effect on the main window, the exit flag and the pending folder. A result of true from deliver
 * means the event was held back, false that it takes its normal course. The fixture notes armed
 * budgets and counts exit sequences instead of running them.
 */
#include "app/lib/gui/run_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/context/app_config.h"
#include "app/lib/gui/open_workspace.h"
#include "app/platform/headless_platform.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

using platform::HeadlessPlatform;
using std::chrono::milliseconds;

class RunEventsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so run_ is ready although it is declared last. The
  // pending folder is shared by the process, so a leftover from an earlier test is taken out here.
  RunEventsTest() {
    EXPECT_TRUE(platform_.create_window(context::main_window_config()));
    platform_.on_run_event(
        [this](const platform::RunEvent& event) { return run_event_handler(run_, event); });
    (void)take_pending_open_workspace();
  }

  bool visible() const { return platform_.window("main")->visible; }

  HeadlessPlatform platform_;
  std::atomic<bool> exiting_{false};
  std::vector<vintrel::Duration> armed_;
  int exit_sequences_ = 0;
  RunHandlers run_{platform_, exiting_,
                   [this](vintrel::Duration budget) { armed_.push_back(budget); },
                   [this] {
                     ++exit_sequences_;
                   }};
};

TEST_F(RunEventsTest, AQuitWithoutACodeIsPreventedOnceAndComesBackWithCodeZero) {
  // This one delivery covers the round trip: the request without a code is held back, the handler
  // asks again with code 0, and that second request goes through.
  EXPECT_TRUE(platform_.deliver(platform::ExitRequested{std::nullopt}));
  EXPECT_TRUE(exiting_.load());
  EXPECT_EQ(armed_, std::vector<vintrel::Duration>{std::chrono::seconds(6)});
  EXPECT_EQ(platform_.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(platform_.exit_code(), 0) << "the request with code 0 passed";
  // Once exiting, a quit without a code passes as well, and nothing is armed again.
  EXPECT_FALSE(platform_.deliver(platform::ExitRequested{std::nullopt}));
  EXPECT_EQ(armed_.size(), 1U);

  EXPECT_FALSE(platform_.deliver(platform::ExitEvent{}));
  // The count is a total, so the quit requests and the exit event together run the sequence just
  // once.
  EXPECT_EQ(exit_sequences_, 1);
}

TEST_F(RunEventsTest, ARequestWithACodePassesUnchanged) {
  // A request that already has a code, here 3, is let through without setting the flag or arming a
  // budget.
  EXPECT_FALSE(platform_.deliver(platform::ExitRequested{3}));
  EXPECT_FALSE(exiting_.load());
  EXPECT_TRUE(armed_.empty());
}

TEST_F(RunEventsTest, ClosingTheMainWindowHidesItUntilTheExitHasBegun) {
  EXPECT_TRUE(platform_.deliver(platform::CloseRequested{"main"}));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(platform_.delayed().empty()) << "hidden at once";

  ASSERT_TRUE(platform_.show_window("main"));
  // Full screen puts the hiding off: the close leaves full screen first, and the window is hidden
  // by a task delayed by 700 ms.
  ASSERT_TRUE(platform_.set_fullscreen("main", true));
  EXPECT_TRUE(platform_.deliver(platform::CloseRequested{"main"}));
  EXPECT_FALSE(platform_.window("main")->fullscreen) << "full screen is left first";
  EXPECT_TRUE(visible());
  EXPECT_EQ(platform_.delayed(), std::vector<milliseconds>{milliseconds(700)});
  // Runs the delayed hiding directly, so the test does not sit through the 700 ms.
  platform_.run_delayed();
  EXPECT_FALSE(visible());

  // Checked before the exit flag is set, so it passes because of the window's label and not
  // because of an exit.
  EXPECT_FALSE(platform_.deliver(platform::CloseRequested{"session-1"})) << "other windows close";
  exiting_ = true;
  EXPECT_FALSE(platform_.deliver(platform::CloseRequested{"main"}));
}

TEST_F(RunEventsTest, ReopeningShowsTheMainWindowOnlyWhenNoneIsVisibleAndNotExiting) {
  struct Case {
    std::string_view name;
    bool has_visible;
    bool exiting;
    bool shown;
  };
  const Case cases[] = {
      {"nothing visible", false, false, true},
      {"a window visible", true, false, false},
      {"exiting", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The main window is hidden in every case, even where the event reports a visible one, so the
    // handler is seen to go by the event's flag.
    ASSERT_TRUE(platform_.hide_window("main"));
    exiting_ = c.exiting;
    EXPECT_FALSE(platform_.deliver(platform::Reopen{c.has_visible}));
    EXPECT_EQ(visible(), c.shown);
  }
}

TEST_F(RunEventsTest, OpenedLinksRequestTheFolderTheyName) {
  kelvane::testing::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string_view name;
    std::string url;
    std::optional<std::string> requested;
  };
  const Case cases[] = {
      {"open link", "kelvane://open?path=" + root, root},
      {"file URL", "file://" + root, root},
      {"web link", "https://example.com/", std::nullopt},
      {"login call-back", "kelvane://auth/callback?sid=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform_.deliver(platform::OpenedUrls{{c.url}}));
    // Taking empties the slot, so a row that expects nothing cannot pick up the folder of the row
    // before it.
    EXPECT_EQ(take_pending_open_workspace(), c.requested);
  }
}

}  // namespace
}  // namespace kelvane::gui
