// The interface preferences that the host reads from `ui_preferences.json` in the application
// data directory.
//
// Only the reading side that other host parts rely on is here, and only for the fields they
// read: `general_workspace_root`, the base folder of the general workspace that the user chose, and
// `worktree_auto_delete`, whether deleting a worktree session also removes its worktree, and
// `worktree_root`, the folder the user chose for new worktrees, and `tool_result_cap_kib`, the
// size of one tool result a conversation keeps.
// Saving, validation and the other preference fields belong to the settings subsystem, which
// extends `UiPreferences` and this loader; nothing here writes the file.
//
//   const UiPreferences preferences = ui_preferences::load();
//   page.send(to_json(preferences));
//   if (preferences.general_workspace_root) use(*preferences.general_workspace_root);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::ui_preferences {

struct UiPreferences {
  std::optional<std::string> general_workspace_root{};  // as stored, untrimmed
  // Off unless the user turned it on: a worktree may hold work that exists nowhere else.
  bool worktree_auto_delete = false;
  std::optional<std::string> worktree_root{};  // as stored, untrimmed
  // The cap of one tool result kept in a conversation, in KiB; none: the assembly's default.
  std::optional<std::uint64_t> tool_result_cap_kib{};

  friend bool operator==(const UiPreferences&, const UiPreferences&) = default;
};

// The settings screen's object: the fields above under their file keys, in the file's order,
// an absent one as null.
[[nodiscard]] vintrel::json::Json to_json(const UiPreferences& preferences);

// `ui_preferences.json` in `app_home::app_data_dir()`.
[[nodiscard]] std::filesystem::path path();

// The stored preferences; the defaults (every field absent) when the file is missing, cannot be
// read, is not UTF-8, does not parse (a repeated key included), is not an object, or gives a field
// of the wrong type. Never fails.
[[nodiscard]] UiPreferences load();

}  // namespace kelvane::ui_preferences
