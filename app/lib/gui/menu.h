// The application menu: the platform's default menu with "检查更新…" added as the second entry of
// its first submenu. Choosing it sends the front end "menu:check-update" (payload null) through the
// main window; while an update is announced the item reads "有新版本，点击更新…".
//
//   auto item = menu::setup(platform, on_shell_item);  // the setup hook; an error fails the start
//   menu::set_update_available(item->get(), true);      // `menu_set_update_available`
//
// On this platform the default menu is a submenu "Kelvane" with "关闭窗口" and "退出 Kelvane",
// a submenu "编辑" with undo, redo, cut, copy, paste and select all, and a submenu "会话" with the
// page's keys, each written beside its item; the shell itself acts on those items
// (`kCloseWindowId`, `kQuitId`, `edit_in_page`, `send_key_action`), as a desktop shell acts on
// its predefined items.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell_platform.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui::menu {

inline constexpr std::string_view kCheckUpdateId = "kelvane:check-update";
inline constexpr vintrel::i18n::UiText kCheckUpdateLabel{vintrel::i18n::TextKey::MenuCheckUpdate};
inline constexpr vintrel::i18n::UiText kUpdateAvailableLabel{
    vintrel::i18n::TextKey::MenuUpdateAvailable};
// The default menu's own items.
inline constexpr std::string_view kAppSubmenuLabel = "Kelvane";
inline constexpr std::string_view kCloseWindowId = "kelvane:close-window";
inline constexpr vintrel::i18n::UiText kCloseWindowLabel{vintrel::i18n::TextKey::MenuCloseWindow};
inline constexpr std::string_view kQuitId = "kelvane:quit";
inline constexpr vintrel::i18n::UiText kQuitLabel{vintrel::i18n::TextKey::QuitKelvane};

// The Edit submenu: each item runs its command in the main window's page, on the text field or
// selection that has the focus there. The keys are the page's own (its text fields act on them),
// written beside the items.
inline constexpr std::string_view kEditSubmenuId = "kelvane:edit";
inline constexpr vintrel::i18n::UiText kEditLabel{vintrel::i18n::TextKey::MenuEdit};
struct EditItem {
  std::string_view id;
  vintrel::i18n::UiText label;
  std::string_view key;
  platform::EditCommand command;
};
inline constexpr EditItem kEditItems[] = {
    {"kelvane:undo", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuUndo}, "<Control>z",
     platform::EditCommand::Undo},
    {"kelvane:redo", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuRedo}, "<Shift><Control>z",
     platform::EditCommand::Redo},
    {"kelvane:cut", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuCut}, "<Control>x",
     platform::EditCommand::Cut},
    {"kelvane:copy", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuCopy}, "<Control>c",
     platform::EditCommand::Copy},
    {"kelvane:paste", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuPaste}, "<Control>v",
     platform::EditCommand::Paste},
    {"kelvane:select-all", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuSelectAll},
     "<Control>a", platform::EditCommand::SelectAll},
};

// The Session submenu: the page's own keys, written beside what they do. Choosing an item sends
// the main window's page "menu:key-action" with the action's name, and the page does what the
// key does.
inline constexpr std::string_view kSessionSubmenuId = "kelvane:session";
inline constexpr vintrel::i18n::UiText kSessionLabel{vintrel::i18n::TextKey::MenuSession};
struct KeyItem {
  std::string_view id;
  vintrel::i18n::UiText label;
  std::string_view key;
  std::string_view action;
};
inline constexpr KeyItem kKeyItems[] = {
    {"kelvane:new-session", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuNewSession},
     "<Control>n", "newSession"},
    {"kelvane:search-sessions", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuSearchSessions},
     "<Control>k", "searchSessions"},
    {"kelvane:previous-session", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuPreviousSession},
     "<Alt>Up", "previousSession"},
    {"kelvane:next-session", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuNextSession},
     "<Alt>Down", "nextSession"},
    {"kelvane:show-changes", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuChanges},
     "<Shift><Control>g", "changes"},
    {"kelvane:quick-open", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuQuickOpen},
     "<Control>p", "quickOpen"},
    {"kelvane:settings", vintrel::i18n::UiText{vintrel::i18n::TextKey::MenuSettings},
     "<Control>comma", "settings"},
};

// `CheckUpdateItem`: the check-for-updates item, relabelled under its lock.
class CheckUpdateItem {
 public:
  explicit CheckUpdateItem(platform::ShellPlatform& platform) : platform_(platform) {}
  void set_available(bool available);
  // Gives the menu's items their texts in the current interface language, the update item the
  // one its last announcement chose.
  void relabel();

 private:
  std::mutex mutex_;
  platform::ShellPlatform& platform_;
  bool available_ = false;
};

// The platform's default application menu, without the check-for-updates item.
[[nodiscard]] std::vector<platform::MenuItem> default_menu();

// `menu` with the check-for-updates item at index 1 of its first entry when that is a submenu;
// unchanged otherwise.
[[nodiscard]] std::vector<platform::MenuItem>
with_check_update(std::vector<platform::MenuItem> menu);

// Installs the menu; each chosen item goes to `menu_event_handler` after `on_item` has seen it.
// Answers the check-for-updates item (kept whether or not it was inserted), or the platform's
// failure text.
[[nodiscard]] vintrel::Result<std::unique_ptr<CheckUpdateItem>, std::string>
setup(platform::ShellPlatform& platform, platform::MenuHandler on_item);

// The check-for-updates item emits "menu:check-update" with null through the main window (when
// there is one; a failed emit is ignored). Any other id: nothing. The window is not shown.
void menu_event_handler(platform::ShellPlatform& platform, std::string_view id);

// An Edit item (`id`) chosen: its command runs in the main window's page (a failure is ignored)
// and the answer is true; false for any other id.
bool edit_in_page(platform::ShellPlatform& platform, std::string_view id);

// A Session item (`id`) chosen: the main window's page is sent "menu:key-action" with the item's
// action (a failed emit is ignored) and the answer is true; false for any other id.
bool send_key_action(platform::ShellPlatform& platform, std::string_view id);

// `menu::set_update_available`: nothing when the menu was never set up (`item` null).
void set_update_available(CheckUpdateItem* item, bool available);

// The menu's texts in the current interface language; nothing without a menu (`item` null).
void relabel(CheckUpdateItem* item);

}  // namespace kelvane::gui::menu
