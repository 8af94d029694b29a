/*
 * Drives the application menu and the tray on a headless platform: items are chosen by id, and the
 * windows, events, edits and exit requests the platform recorded are then checked. The fixture
 * creates the main window hidden, and a derived fixture adds the exit flag and the budget callback
 * the tray needs. Expected labels are Chinese unless a scoped locale switches to English, after
 * which the tests relabel the menu or build the tray again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/context/app_config.h"
#include "app/lib/gui/menu.h"
#include "app/lib/gui/tray.h"
#include "app/platform/headless_platform.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::gui {
namespace {

using platform::HeadlessPlatform;
using platform::MenuItem;

// Gives the texts in order with each separator as "---", so one comparison covers wording, order
// and grouping. Submenus are not entered.
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> texts;
  for (const MenuItem& item : items) texts.push_back(item.is_separator() ? "---" : item.text);
  return texts;
}

class MenuTrayTest : public ::testing::Test {
 protected:
  MenuTrayTest() {
    context::WindowConfig main = context::main_window_config();
    // Hidden from the start, so a test can tell whether an action shows the window.
    main.visible = false;
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(platform_.create_window(main));
  }

  HeadlessPlatform platform_;
};

TEST_F(MenuTrayTest, CheckForUpdatesStandsSecondInTheFirstSubmenuAndEmitsThroughTheHiddenWindow) {
  std::vector<std::string> seen;
  // The callback receives the id of the chosen item and here only records it, so the event checked
  // below is emitted by the menu code itself.
  auto item = menu::setup(platform_, [&](std::string_view id) { seen.emplace_back(id); });
  ASSERT_TRUE(item) << item.error();
  const std::vector<MenuItem> menu = platform_.menu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(labels(menu.front().submenu),
            (std::vector<std::string>{"关闭窗口", "检查更新…", "---", "退出 Kelvane"}));
  EXPECT_EQ(menu.front().submenu[1].id, "kelvane:check-update");

  ASSERT_TRUE(platform_.choose_menu_item("kelvane:check-update"));
  const auto events = platform_.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].name, "menu:check-update");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_FALSE(platform_.window("main")->visible) << "the window stays hidden";
  EXPECT_EQ(seen, std::vector<std::string>{"kelvane:check-update"});

  ASSERT_TRUE(platform_.choose_menu_item("kelvane:quit"));
  EXPECT_EQ(platform_.events().size(), 1U) << "other items emit nothing";
}

TEST_F(MenuTrayTest, TheItemIsRelabelledWhileAnUpdateIsAnnouncedAndNothingHappensWithoutAMenu) {
  auto item = menu::setup(platform_, {});
  ASSERT_TRUE(item);
  // Reads the platform's menu anew on each call, so it sees the text as it stands after each
  // change.
  const auto label = [&] {
    return platform_.menu().front().submenu[1].text;
  };
  menu::set_update_available(item->get(), true);
  EXPECT_EQ(label(), "有新版本，点击更新…");
  menu::set_update_available(item->get(), false);
  EXPECT_EQ(label(), "检查更新…");
  // A null item stands for a menu that was never built; the call has to return without touching
  // anything.
  menu::set_update_available(nullptr, true);
}

TEST_F(MenuTrayTest, TheMenuTakesTheTextsOfTheInterfaceLanguageAndKeepsTheUpdateAnnounced) {
  auto item = menu::setup(platform_, {});
  ASSERT_TRUE(item);
  // Announced before the language changes, so relabelling has to pick the English text for a
  // waiting update and not the plain one.
  menu::set_update_available(item->get(), true);
  {
    const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
    menu::relabel(item->get());
    EXPECT_EQ(labels(platform_.menu().front().submenu),
              (std::vector<std::string>{"Close Window", "New Version Available, Click to Update...",
                                        "---", "Quit Kelvane"}));
    // Still inside the English scope: a change of the update state also uses the current language.
    menu::set_update_available(item->get(), false);
    EXPECT_EQ(platform_.menu().front().submenu[1].text, "Check for Updates...");
  }
  // The scope has ended, so the texts are Chinese again, and since the update was withdrawn in
  // between, the plain label comes back.
  menu::relabel(item->get());
  EXPECT_EQ(labels(platform_.menu().front().submenu),
            (std::vector<std::string>{"关闭窗口", "检查更新…", "---", "退出 Kelvane"}));
  menu::relabel(nullptr);
}

TEST_F(MenuTrayTest, TheEditMenuShowsItsKeysAndRunsEachCommandInTheMainWindowsPage) {
  // Each chosen id goes to edit_in_page. Its result can be dropped here, as it only tells whether
  // the id was an edit command; the recorded edits show the effect.
  auto item =
      menu::setup(platform_, [&](std::string_view id) { (void)menu::edit_in_page(platform_, id); });
  ASSERT_TRUE(item) << item.error();
  const std::vector<MenuItem> menu = platform_.menu();
  // The submenus are the application's own, the edit menu and the session menu, in that order; the
  // tests pick them by index.
  ASSERT_EQ(menu.size(), 3U);
  const MenuItem& edit = menu[1];
  EXPECT_EQ(edit.text, "编辑");
  EXPECT_EQ(labels(edit.submenu), (std::vector<std::string>{"撤销", "重做", "---", "剪切", "复制",
                                                            "粘贴", "---", "全选"}));
  std::vector<std::string> keys;
  for (const MenuItem& entry : edit.submenu) {
    // Separators have no key to compare, so the eight entries give six keys.
    if (!entry.is_separator()) keys.push_back(entry.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"<Control>z", "<Shift><Control>z", "<Control>x",
                                            "<Control>c", "<Control>v", "<Control>a"}));

  using platform::EditCommand;
  const std::vector<std::pair<std::string, EditCommand>> cases = {
      {"kelvane:undo", EditCommand::Undo},   {"kelvane:redo", EditCommand::Redo},
      {"kelvane:cut", EditCommand::Cut},     {"kelvane:copy", EditCommand::Copy},
      {"kelvane:paste", EditCommand::Paste}, {"kelvane:select-all", EditCommand::SelectAll},
  };
  // Grows by one command per case, so each comparison also proves that the earlier commands were
  // neither lost nor run again.
  std::vector<EditCommand> expected;
  for (const auto& [id, command] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(platform_.choose_menu_item(id));
    expected.push_back(command);
    EXPECT_EQ(platform_.window("main")->edits, expected);
  }
  EXPECT_TRUE(platform_.events().empty()) << "editing emits nothing to the page";
  // An id that is no edit command is refused, and the number of recorded edits stays as it was.
  EXPECT_FALSE(menu::edit_in_page(platform_, "kelvane:check-update"));
  EXPECT_EQ(platform_.window("main")->edits.size(), cases.size());

  {
    const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
    menu::relabel(item->get());
    EXPECT_EQ(platform_.menu()[1].text, "Edit");
    EXPECT_EQ(labels(platform_.menu()[1].submenu),
              (std::vector<std::string>{"Undo", "Redo", "---", "Cut", "Copy", "Paste", "---",
                                        "Select All"}));
  }
  menu::relabel(item->get());
  EXPECT_EQ(platform_.menu()[1].text, "编辑");
}

TEST_F(MenuTrayTest, TheSessionMenuShowsThePagesKeysAndSendsEachActionToTheMainWindow) {
  // Here each chosen id goes to send_key_action, which turns it into an event for the main window.
  auto item = menu::setup(platform_,
                          [&](std::string_view id) { (void)menu::send_key_action(platform_, id); });
  ASSERT_TRUE(item) << item.error();
  const std::vector<MenuItem> menu = platform_.menu();
  ASSERT_EQ(menu.size(), 3U);
  EXPECT_EQ(menu[2].text, "会话");
  EXPECT_EQ(labels(menu[2].submenu),
            (std::vector<std::string>{"新建会话", "搜索会话", "上一个会话", "下一个会话", "变更",
                                      "快速打开", "设置"}));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kelvane:new-session", "newSession"},
      {"kelvane:search-sessions", "searchSessions"},
      {"kelvane:previous-session", "previousSession"},
      {"kelvane:next-session", "nextSession"},
      {"kelvane:show-changes", "changes"},
      {"kelvane:quick-open", "quickOpen"},
      {"kelvane:settings", "settings"},
  };
  // The table must keep the order of the submenu, because the index also picks the item whose key
  // is checked.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [id, action] = cases[i];
    SCOPED_TRACE(id);
    EXPECT_FALSE(menu[2].submenu[i].key.empty()) << "each item shows its key";
    ASSERT_TRUE(platform_.choose_menu_item(id));
    const auto events = platform_.events();
    // Events pile up over the loop: after the first case there is one, after the seventh there are
    // seven, and the newest is last.
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().window, "main");
    EXPECT_EQ(events.back().name, "menu:key-action");
    // For kelvane:new-session the dumped payload is {"action":"newSession"}.
    EXPECT_EQ(vintrel::json::dump(events.back().payload), "{\"action\":\"" + action + "\"}");
  }
  // Paste belongs to the edit menu, so it is refused here and adds no event.
  EXPECT_FALSE(menu::send_key_action(platform_, "kelvane:paste"));
  EXPECT_EQ(platform_.events().size(), cases.size());

  const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  menu::relabel(item->get());
  EXPECT_EQ(platform_.menu()[2].text, "Session");
  EXPECT_EQ(platform_.menu()[2].submenu.back().text, "Settings");
}

TEST_F(MenuTrayTest, AMenuWithoutALeadingSubmenuIsLeftAsBuilt) {
  // The first entry has no submenu to hold the update item, so the list comes back unchanged; an
  // empty list likewise stays empty.
  const std::vector<MenuItem> flat = {MenuItem{.id = "a", .text = "A"}};
  EXPECT_EQ(labels(menu::with_check_update(flat)), std::vector<std::string>{"A"});
  EXPECT_TRUE(menu::with_check_update({}).empty());
}

class TrayTest : public MenuTrayTest {
 protected:
  std::atomic<bool> exiting_{false};
  std::vector<vintrel::Duration> armed_;
  // Declared after the members it refers to, so they exist before it is built and outlive it. The
  // callback only notes the budget and starts no timer.
  tray::TrayContext tray_{platform_, exiting_, [this](vintrel::Duration budget) {
                            armed_.push_back(budget);
                          }};
};

TEST_F(TrayTest, TheTrayOffersOpenASeparatorAndQuitWithTheWindowIconOrWithoutAnImage) {
  ASSERT_TRUE(tray::setup(tray_, nullptr));
  EXPECT_EQ(platform_.tray()->icon, nullptr) << "created without an image";
  // Setting up again replaces the earlier tray, so what is read next is the tray with the icon.
  ASSERT_TRUE(tray::setup(tray_, &context::default_window_icon()));
  const auto config = platform_.tray();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->id, "kelvane-tray");
  EXPECT_EQ(config->tooltip, "Kelvane");
  // Both sides are pointers, so this asks for the very same icon object and not merely an equal
  // one.
  EXPECT_EQ(config->icon, &context::default_window_icon());
  EXPECT_EQ(labels(config->menu),
            (std::vector<std::string>{"打开 Kelvane", "---", "退出 Kelvane"}));

  // The window is now both hidden and minimised, so opening has to undo the two and also give it
  // the focus.
  ASSERT_TRUE(platform_.minimize_window("main"));
  ASSERT_TRUE(platform_.choose_tray_item("tray:open"));
  const auto window = platform_.window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_TRUE(platform_.exit_requests().empty());
}

TEST_F(TrayTest, ATrayBuiltAgainSpeaksTheInterfaceLanguageAndStillActs) {
  ASSERT_TRUE(tray::setup(tray_, nullptr));
  const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  // The first tray was built with Chinese texts; setting it up again under the English locale
  // brings the new ones.
  ASSERT_TRUE(tray::setup(tray_, nullptr));
  EXPECT_EQ(labels(platform_.tray()->menu),
            (std::vector<std::string>{"Open Kelvane", "---", "Quit Kelvane"}));
  ASSERT_TRUE(platform_.choose_tray_item("tray:quit"));
  EXPECT_EQ(platform_.exit_requests(), std::vector<int>{0});
}

TEST_F(TrayTest, QuitStartsTheExitAtOnceWithCodeZero) {
  ASSERT_TRUE(tray::setup(tray_, nullptr));
  ASSERT_TRUE(platform_.choose_tray_item("tray:quit"));
  EXPECT_TRUE(exiting_.load());
  // One choice sets the exit flag, arms a single budget of six seconds and asks the platform once
  // to exit with code 0.
  EXPECT_EQ(armed_, std::vector<vintrel::Duration>{std::chrono::seconds(6)});
  EXPECT_EQ(platform_.exit_requests(), std::vector<int>{0});
  EXPECT_EQ(platform_.exit_code(), 0);
}

TEST_F(TrayTest, OnlyAReleasedLeftClickOnTheIconShowsTheMainWindow) {
  using Kind = tray::TrayIconEvent::Kind;
  struct Case {
    std::string_view name;
    tray::TrayIconEvent event;
    bool shown;
  };
  // Only the first row has all three parts: a click, the left button and its release. Each other
  // row differs from it in exactly one part, so each condition is tested by itself.
  const Case cases[] = {
      {"left click released", {Kind::Click, tray::MouseButton::Left, tray::ButtonState::Up}, true},
      {"left button down", {Kind::Click, tray::MouseButton::Left, tray::ButtonState::Down}, false},
      {"right click", {Kind::Click, tray::MouseButton::Right, tray::ButtonState::Up}, false},
      {"double click", {Kind::DoubleClick, tray::MouseButton::Left, tray::ButtonState::Up}, false},
      {"pointer enters", {Kind::Enter, tray::MouseButton::Left, tray::ButtonState::Up}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hidden again before each event, since the first case leaves the window showing.
    ASSERT_TRUE(platform_.hide_window("main"));
    tray::handle_tray_icon_event(platform_, c.event);
    EXPECT_EQ(platform_.window("main")->visible, c.shown);
  }
}

}  // namespace
}  // namespace kelvane::gui
