/*
 * Drives the headless platform through its windows, events, dialogs, menus, notifications and
 * loop, with no display involved. Operations change or append to records held by the platform
 * object, and the tests read these back through its accessors. Each test builds its own platform,
 * so counts start from zero. Failures come back as results that test false, some with an error
 * text to compare.
 */
#include "app/platform/headless_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/context/app_config.h"
#include "engine/toolkit/json.h"

namespace kelvane::platform {
namespace {

using vintrel::json::Json;

TEST(HeadlessPlatformTest, WindowsAreRecordsCreatedFromTheirTemplate) {
  HeadlessPlatform platform;
  const context::WindowConfig main = context::main_window_config();
  ASSERT_TRUE(platform.create_window(main));
  EXPECT_FALSE(platform.create_window(main)) << "a label names one window";
  // The refused second creation must leave the list alone: still one "main", not two.
  EXPECT_EQ(platform.window_labels(), std::vector<std::string>{"main"});

  auto window = platform.window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->config.title, main.title);

  ASSERT_TRUE(platform.minimize_window("main"));
  EXPECT_EQ(platform.is_minimized("main").value(), true);
  ASSERT_TRUE(platform.unminimize_window("main"));
  ASSERT_TRUE(platform.set_fullscreen("main", true));
  EXPECT_EQ(platform.is_fullscreen("main").value(), true);
  ASSERT_TRUE(platform.hide_window("main"));
  EXPECT_FALSE(platform.window("main")->visible);
  ASSERT_TRUE(platform.show_window("main"));
  ASSERT_TRUE(platform.focus_window("main"));
  // Fetched again so that the checks see the state after the calls above and do not depend on the
  // value taken earlier.
  window = platform.window("main");
  EXPECT_TRUE(window->visible && window->focused && !window->minimized);
}

TEST(HeadlessPlatformTest, EveryWindowOperationOnAMissingWindowFails) {
  HeadlessPlatform platform;
  const std::string expected = no_window_text("session-1");
  // The braced list makes the six calls from left to right before the loop starts, so one failed
  // operation cannot keep a later one from running.
  const std::vector<Done> results = {
      platform.show_window("session-1"),       platform.hide_window("session-1"),
      platform.focus_window("session-1"),      platform.minimize_window("session-1"),
      platform.unminimize_window("session-1"), platform.set_fullscreen("session-1", true)};
  for (const Done& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
  // This tests for the absence of an answer, not for the answer "no": a result that held false
  // would still count as true here and fail the check.
  EXPECT_FALSE(platform.is_minimized("session-1"));
  EXPECT_FALSE(platform.is_fullscreen("session-1"));
  EXPECT_EQ(platform.calling_window("session-1"), nullptr);
}

TEST(HeadlessPlatformTest, EventsAreRecordedInOrderAndHandedToTheObserver) {
  HeadlessPlatform platform;
  ASSERT_TRUE(platform.create_window(context::main_window_config()));
  std::vector<std::string> observed;
  platform.observe_events(
      [&](const HeadlessPlatform::Emitted& event) { observed.push_back(event.name); });

  EXPECT_TRUE(platform.emit_to_all("open-workspace", Json{{"path", "/w"}}));
  EXPECT_TRUE(platform.emit_to("main", "agent-started", Json::object()));
  EXPECT_FALSE(platform.emit_to("session-9", "agent-started", Json::object()))
      << "no window of that label takes the event";

  const auto events = platform.events();
  // Three emits, two records: the one sent to "session-9" failed and must leave no trace.
  ASSERT_EQ(events.size(), 2U);
  // An event for all windows is recorded with no label, while one for a single window carries that
  // window's label.
  EXPECT_FALSE(events[0].window.has_value());
  EXPECT_EQ(events[0].payload, (Json{{"path", "/w"}}));
  EXPECT_EQ(events[1].window, std::optional<std::string>("main"));
  EXPECT_EQ(observed, (std::vector<std::string>{"open-workspace", "agent-started"}));
}

TEST(HeadlessPlatformTest, DialogsAreNeverConfirmedAndTheOpenerLaunchesNothing) {
  HeadlessPlatform platform;
  // The answer is false, as if the user had declined, yet the dialog is still recorded with its
  // texts for the checks below.
  EXPECT_FALSE(platform.message_dialog({.title = "重置",
                                        .message = "确定?",
                                        .kind = DialogKind::Warning,
                                        .buttons = DialogButtons::OkCancel}));
  ASSERT_EQ(platform.dialogs().size(), 1U);
  EXPECT_EQ(platform.dialogs()[0].message, "确定?");
  EXPECT_TRUE(platform.choose_paths({.title = "选择文件夹", .folder = true}).empty())
      << "nobody chooses: the chooser is cancelled";
  ASSERT_EQ(platform.file_dialogs().size(), 1U);
  EXPECT_TRUE(platform.file_dialogs()[0].folder);

  ASSERT_TRUE(platform.open_path("/tmp/report.html"));
  ASSERT_TRUE(platform.reveal_path("/tmp"));
  // Opening and revealing share one list in call order; only the kind tells them apart.
  const auto opened = platform.opened();
  ASSERT_EQ(opened.size(), 2U);
  EXPECT_EQ(opened[0].kind, HeadlessPlatform::OpenKind::Open);
  EXPECT_EQ(opened[0].path, "/tmp/report.html");
  EXPECT_EQ(opened[1].kind, HeadlessPlatform::OpenKind::Reveal);
}

TEST(HeadlessPlatformTest, PostedWorkRunsAtOnceOnThePostingThread) {
  HeadlessPlatform platform;
  int runs = 0;
  platform.post([&] { ++runs; });
  // A plain int read without waiting is enough only because the work has finished by the time post
  // returns.
  EXPECT_EQ(runs, 1);
}

TEST(HeadlessPlatformTest, MenuAndTrayItemsReachTheirHandlers) {
  HeadlessPlatform platform;
  std::vector<std::string> chosen;
  ASSERT_TRUE(platform.set_menu({{"about", "About", true}, {"", "", true}},
                                [&](std::string_view id) { chosen.emplace_back(id); }));
  ASSERT_TRUE(platform.set_tray({.tooltip = "Kelvane", .menu = {{"tray:open", "打开", true}}},
                                [&](std::string_view id) { chosen.emplace_back(id); }));
  EXPECT_TRUE(platform.choose_menu_item("about"));
  EXPECT_TRUE(platform.choose_tray_item("tray:open"));
  EXPECT_FALSE(platform.choose_menu_item("")) << "a separator is not an item";
  // Menu and tray look up ids separately, so "about", which is in the menu, is unknown to the
  // tray.
  EXPECT_FALSE(platform.choose_tray_item("about"));
  // Both handlers append to the same list, so a handler called for either refused choice would
  // show up as an extra entry.
  EXPECT_EQ(chosen, (std::vector<std::string>{"about", "tray:open"}));
  EXPECT_EQ(platform.tray()->tooltip, "Kelvane");
}

TEST(HeadlessPlatformTest, NotificationsAreKeptAndRestartIsRefused) {
  HeadlessPlatform platform;
  ASSERT_TRUE(platform.notify({"任务完成", "done"}));
  EXPECT_EQ(platform.notifications().size(), 1U);

  const Done restarted = platform.restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), kHeadlessNoRestart);
  // The refused restart is counted all the same, which lets a test see that one was asked for.
  EXPECT_EQ(platform.restart_requests(), 1);
}

TEST(HeadlessPlatformTest, RunHandsTheLoopToTheDriver) {
  int calls = 0;
  // The driver takes the place of the loop. Here run("k") passes it the key "k", the driver
  // delivers one call carrying that key, the handler raises calls to 1, and the driver's 7 becomes
  // the result of run.
  HeadlessPlatform platform([](HeadlessPlatform&, std::string_view key,
                               const CallHandler& deliver) {
    deliver(PageCall{
        .origin = "o", .invoke_key = std::string(key), .window_label = "main", .invocation = {}});
    return 7;
  });
  EXPECT_EQ(platform.run("k",
                         [&](PageCall call) {
                           ++calls;
                           // Comparing with a filled optional also fails when the call carries no
                           // key at all.
                           EXPECT_EQ(call.invoke_key, std::optional<std::string>("k"));
                         }),
            7);
  EXPECT_EQ(calls, 1);
  // Without a driver there is no loop to hand over to, and run reports that with its own fixed
  // status.
  EXPECT_EQ(HeadlessPlatform().run("k", [](PageCall) {}), HeadlessPlatform::kNoDriverExitStatus);
}

}  // namespace
}  // namespace kelvane::platform
