// The front end's lasting settings: `ui_preferences.json` in the application data directory.
//
// The record holds the theme, pane widths, font size and zoom, notification switches, the last
// model choice, the last opened conversation, the folders for worktrees and for general chats, a
// cap on tool results and a few flags. The host itself reads only `worktree_root`,
// `worktree_auto_delete`, `tool_result_cap_kib` and `general_workspace_root`; every other field is
// the front end's.
//
// Reading never fails: a missing or unreadable file gives the defaults, a readable one is
// normalised (numbers clamped, unknown words replaced, texts trimmed). A patch is checked field by
// field, the first rule it breaks is its answer and nothing is written; otherwise the whole file
// is replaced atomically (a file that could not be read is first kept aside as
// "ui_preferences.json.corrupt"), one patch at a time.
//
//   const UiPreferences preferences = ui_preferences::load();
//   auto saved = ui_preferences::save(UiPreferencesPatch{.theme = "dark"});
//   if (!saved) return Err(saved.error());  // "无效主题：Dark"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::ui_preferences {

inline constexpr std::string_view kFileName = "ui_preferences.json";

// The rule texts; "{}" stands for the value received.
inline constexpr std::string_view kInvalidTheme = "无效主题：{}";
inline constexpr std::string_view kInvalidTextSize = "无效界面字号：{}";
inline constexpr std::string_view kInvalidToolResultCap =
    "无效工具结果上限：{} KiB（可选 64 / 128 / 256 / 512）";
inline constexpr std::string_view kModelRequired = "model 不能为空";
inline constexpr std::string_view kWorktreeRootNotAbsolute = "工作树根目录须为绝对路径";
inline constexpr std::string_view kGeneralRootNotAbsolute = "普通对话文件目录须为绝对路径";
inline constexpr std::string_view kGeneralRootIsHome = "不能使用用户主目录本身作为普通对话文件目录";
inline constexpr std::string_view kSceneIncomplete =
    "现场指针的 session_id 与 working_dir 均不能为空";

[[nodiscard]] std::string default_interface_text_size();  // "default"

// A field rule that a value breaks: the rule's text with the value in it.
struct RuleError {
  std::string message;

  friend bool operator==(const RuleError&, const RuleError&) = default;
};

struct LastModelSelection {
  std::string model;
  std::optional<std::string> provider{};
  std::optional<std::string> tier{};
  std::optional<std::string> slot{};
  std::optional<std::string> reasoning_effort{};

  friend bool operator==(const LastModelSelection&, const LastModelSelection&) = default;
};

struct LastScene {
  std::string session_id;
  std::string working_dir;

  friend bool operator==(const LastScene&, const LastScene&) = default;
};

// The fields in the order of the file; the initialisers are the defaults.
struct UiPreferences {
  std::string theme = "light";
  std::uint32_t sidebar_width = 260;
  std::optional<LastModelSelection> last_model_selection{};
  bool local_storage_migrated = false;
  bool notify_on_turn_complete = true;
  bool notify_popup = true;
  bool notify_taskbar_flash = true;
  bool notify_sound = true;
  bool auto_preview_enabled = true;
  std::optional<std::uint32_t> right_pane_width{};
  std::optional<std::string> general_workspace_root{};
  std::optional<std::string> worktree_root{};
  // Off unless the user turned it on: a worktree may hold work that exists nowhere else.
  bool worktree_auto_delete = false;
  std::uint32_t worktree_limit = 0;
  // The cap of one tool result kept in a conversation, in KiB; none: the assembly's default.
  std::optional<std::uint32_t> tool_result_cap_kib{};
  bool developer_options_enabled = false;
  std::string interface_text_size = default_interface_text_size();
  std::optional<std::uint32_t> interface_zoom_percent{};
  std::uint32_t code_font_size = 14;
  std::optional<LastScene> last_scene{};
  std::vector<std::string> sidebar_expanded_projects{};
  bool tray_close_hint_shown = false;
  // The user's switch for sending usage telemetry; while it is off the exporter sends nothing.
  bool telemetry_enabled = true;

  friend bool operator==(const UiPreferences&, const UiPreferences&) = default;
};

// A partial update: an absent field is left as it is. `last_scene` alone can be cleared: absent
// leaves it, an inner none clears it, a scene sets it. `tray_close_hint_shown` is not patched.
struct UiPreferencesPatch {
  std::optional<std::string> theme{};
  std::optional<std::uint32_t> sidebar_width{};
  std::optional<LastModelSelection> last_model_selection{};
  std::optional<bool> local_storage_migrated{};
  std::optional<bool> notify_on_turn_complete{};
  std::optional<bool> notify_popup{};
  std::optional<bool> notify_taskbar_flash{};
  std::optional<bool> notify_sound{};
  std::optional<bool> auto_preview_enabled{};
  std::optional<std::uint32_t> right_pane_width{};
  std::optional<std::string> general_workspace_root{};
  std::optional<std::string> worktree_root{};
  std::optional<bool> worktree_auto_delete{};
  std::optional<std::uint32_t> worktree_limit{};
  std::optional<std::uint32_t> tool_result_cap_kib{};
  std::optional<bool> developer_options_enabled{};
  std::optional<std::string> interface_text_size{};
  std::optional<std::uint32_t> interface_zoom_percent{};
  std::optional<std::uint32_t> code_font_size{};
  std::optional<std::optional<LastScene>> last_scene{};
  std::optional<std::vector<std::string>> sidebar_expanded_projects{};
  std::optional<bool> telemetry_enabled{};
};

// `ui_preferences.json` in `app_home::app_data_dir()`. Creates nothing.
[[nodiscard]] std::filesystem::path path();

// The object of the file: every key in record order, an absent field as null.
[[nodiscard]] vintrel::json::Json to_json(const UiPreferences& preferences);
// The stored text as a record, not normalised: unknown keys are skipped and missing ones take
// their defaults, but a repeated key, a value of the wrong type anywhere or text that is not one
// JSON object fails.
[[nodiscard]] vintrel::Result<UiPreferences, std::string> parse(std::string_view text);

// The stored preferences, normalised; the defaults (not normalised) when the file is missing or
// fails `parse`. Never writes.
[[nodiscard]] UiPreferences load();

// Every field rule applied as a fallback: clamped numbers, a known theme and text size, a zoom
// always present, trimmed texts, absent where a rule fails. Never fails.
[[nodiscard]] UiPreferences normalize(UiPreferences preferences);

// `theme` when it is exactly "light", "dark" or "system"; otherwise the theme rule's text.
[[nodiscard]] vintrel::Result<std::string, RuleError> validate_theme(std::string_view theme);

// Applies `patch` to the stored preferences and writes the normalised result; answers the patched
// record (before normalisation), the first rule error (nothing written), or the operating
// system's error text when the file cannot be written. Saves run one at a time.
[[nodiscard]] vintrel::Result<UiPreferences, std::string> save(const UiPreferencesPatch& patch);

}  // namespace kelvane::ui_preferences

// A patch as the front end sends it: the file's snake_case keys; null leaves a field (but clears
// `last_scene`); unknown keys are ignored.
template <>
struct vintrel::json::Decoder<kelvane::ui_preferences::UiPreferencesPatch> {
  static vintrel::Result<kelvane::ui_preferences::UiPreferencesPatch, JsonError>
  decode(const Json& value, std::string_view path);
};
