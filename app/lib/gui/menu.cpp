/*
 * Builds the application menu from the item tables, installs it and turns chosen items into page
 * events or edit commands. `setup` hands the platform the finished menu with a handler, then
 * returns the object that later changes item texts. The builders and the relabelling read the same
 * tables, so an entry's id ties its menu item, its text and its action together. Platform failures
 * after installation are dropped.
 */
#include "app/lib/gui/menu.h"

#include <utility>

#include "app/context/app_config.h"
#include "app/frontend_events/event_names.h"
#include "engine/toolkit/json.h"

namespace kelvane::gui::menu {

void CheckUpdateItem::set_available(bool available) {
  // The lock covers both the flag and the platform call. Otherwise a concurrent `relabel` could
  // read the old flag and write its text last, leaving the item out of step with `available_`.
  std::lock_guard guard(mutex_);
  available_ = available;
  (void)platform_.set_menu_item_text(kCheckUpdateId,
                                     available ? kUpdateAvailableLabel : kCheckUpdateLabel);
}

void CheckUpdateItem::relabel() {
  // Labels are turned into strings when the menu is built, so a language change reaches the
  // installed items only through this pass. The first submenu is left out: its title is a fixed
  // string and it carries no id to address it by.
  std::lock_guard guard(mutex_);
  (void)platform_.set_menu_item_text(kCloseWindowId, kCloseWindowLabel);
  (void)platform_.set_menu_item_text(kCheckUpdateId,
                                     available_ ? kUpdateAvailableLabel : kCheckUpdateLabel);
  (void)platform_.set_menu_item_text(kQuitId, kQuitLabel);
  (void)platform_.set_menu_item_text(kEditSubmenuId, kEditLabel);
  for (const EditItem& item : kEditItems) (void)platform_.set_menu_item_text(item.id, item.label);
  (void)platform_.set_menu_item_text(kSessionSubmenuId, kSessionLabel);
  for (const KeyItem& item : kKeyItems) (void)platform_.set_menu_item_text(item.id, item.label);
}

namespace {

platform::MenuItem edit_menu() {
  using platform::MenuItem;
  MenuItem edit{.id = std::string(kEditSubmenuId), .text = std::string(kEditLabel)};
  for (const EditItem& item : kEditItems) {
    // Undo and redo, then the clipboard's three, then select all.
    if (item.command == platform::EditCommand::Cut ||
        item.command == platform::EditCommand::SelectAll) {
      // An empty item divides the groups. With the six table entries the submenu gets eight: undo,
      // redo, divider, cut, copy, paste, divider, select all. The dividers depend on the table's
      // order, since each goes in just before Cut or SelectAll.
      edit.submenu.emplace_back();
    }
    edit.submenu.push_back(MenuItem{
        .id = std::string(item.id), .text = std::string(item.label), .key = std::string(item.key)});
  }
  return edit;
}

platform::MenuItem session_menu() {
  using platform::MenuItem;
  MenuItem session{.id = std::string(kSessionSubmenuId), .text = std::string(kSessionLabel)};
  for (const KeyItem& item : kKeyItems) {
    session.submenu.push_back(MenuItem{
        .id = std::string(item.id), .text = std::string(item.label), .key = std::string(item.key)});
  }
  return session;
}

}  // namespace

std::vector<platform::MenuItem> default_menu() {
  using platform::MenuItem;
  return {MenuItem{.text = std::string(kAppSubmenuLabel),
                   .submenu =
                       {
                           MenuItem{.id = std::string(kCloseWindowId),
                                    .text = std::string(kCloseWindowLabel)},
                           MenuItem{},
                           MenuItem{.id = std::string(kQuitId), .text = std::string(kQuitLabel)},
                       }},
          edit_menu(), session_menu()};
}

std::vector<platform::MenuItem> with_check_update(std::vector<platform::MenuItem> menu) {
  if (menu.empty() || !menu.front().is_submenu()) return menu;
  auto& first = menu.front().submenu;
  // Inserting at `begin() + 1` requires the submenu to hold at least one entry. For the default
  // menu the result is close window, check for updates, divider, quit.
  first.insert(first.begin() + 1, platform::MenuItem{.id = std::string(kCheckUpdateId),
                                                     .text = std::string(kCheckUpdateLabel)});
  return menu;
}

vintrel::Result<std::unique_ptr<CheckUpdateItem>, std::string>
setup(platform::ShellPlatform& platform, platform::MenuHandler on_item) {
  auto installed =
      platform.set_menu(with_check_update(default_menu()),
                        [&platform, on_item = std::move(on_item)](std::string_view id) {
                          if (on_item) on_item(id);
                          menu_event_handler(platform, id);
                        });
  if (!installed) return vintrel::Err(std::move(installed).error());
  return std::make_unique<CheckUpdateItem>(platform);
}

void menu_event_handler(platform::ShellPlatform& platform, std::string_view id) {
  if (id != kCheckUpdateId) return;
  (void)platform.emit_to(context::kMainWindowLabel, frontend_events::kMenuCheckUpdate,
                         vintrel::json::Json());
}

bool edit_in_page(platform::ShellPlatform& platform, std::string_view id) {
  // The return value tells the caller whether the id belonged to this table, not whether the
  // command succeeded, so a caller can try one table after another.
  for (const EditItem& item : kEditItems) {
    if (item.id != id) continue;
    (void)platform.edit_page(context::kMainWindowLabel, item.command);
    return true;
  }
  return false;
}

bool send_key_action(platform::ShellPlatform& platform, std::string_view id) {
  for (const KeyItem& item : kKeyItems) {
    if (item.id != id) continue;
    vintrel::json::Json payload = vintrel::json::Json::object();
    // Choosing "kelvane:new-session", for instance, sends {"action": "newSession"}.
    payload["action"] = std::string(item.action);
    (void)platform.emit_to(context::kMainWindowLabel, frontend_events::kMenuKeyAction, payload);
    return true;
  }
  return false;
}

void set_update_available(CheckUpdateItem* item, bool available) {
  if (item != nullptr) item->set_available(available);
}

void relabel(CheckUpdateItem* item) {
  if (item != nullptr) item->relabel();
}

}  // namespace kelvane::gui::menu
