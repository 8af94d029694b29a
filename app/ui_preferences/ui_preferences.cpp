/*
 * Keeps one settings record in a JSON file and guards it with one set of field rules. Loading runs
 * the text through parse and then normalize, which turns a broken rule into a fallback; saving
 * loads the record again, lets apply_patch use the same rules but stop at the first one broken,
 * and writes the normalised copy through to_json. The small rule helpers carry those checks, so
 * both paths agree on what a valid value is. No record is cached between calls: the file is the
 * shared state, and the mutex in save covers the whole load, change and write.
 */
#include "app/ui_preferences/ui_preferences.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::ui_preferences {
namespace {

namespace json = vintrel::json;
namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;

// Both ends of each range are allowed values. Numbers outside are pulled to the nearer end rather
// than refused, on load and in a patch alike. The record's defaults (sidebar 260, code font 14)
// lie inside their ranges and should stay there if these change.
constexpr std::uint32_t kMinSidebar = 220, kMaxSidebar = 420;
constexpr std::uint32_t kMinRightPane = 420, kMaxRightPane = 1600;
constexpr std::uint32_t kMinCodeFont = 10, kMaxCodeFont = 24;
constexpr std::uint32_t kMinZoom = 50, kMaxZoom = 200;

// The five text sizes with the zoom each gives, and the lowest patched zoom that selects each.
struct TextSize {
  std::string_view name;
  std::uint32_t zoom;
  std::uint32_t from;
};
// Must stay in ascending order of `from`, with the first entry at 0: size_of_zoom takes the last
// entry it reaches. Each threshold lies midway between two neighbouring zooms, for example 95
// between 90 and 100, so a zoom picks the nearest size and a tie goes to the larger one.
constexpr TextSize kTextSizes[] = {
    {"extra_small", 80, 0}, {"small", 90, 85},         {"default", 100, 95},
    {"large", 110, 105},    {"extra_large", 120, 115},
};

// Fills only the first "{}" and does not scan the inserted value, so a value that itself contains
// "{}" is shown as received. A rule text without the slot comes back unchanged.
std::string with_value(std::string_view rule, std::string_view value) {
  std::string text(rule);
  const std::size_t slot = text.find("{}");
  if (slot != std::string::npos) text.replace(slot, 2, value);
  return text;
}

std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

// Folds blank text into none, so the callers have a single form of "not set" to handle: "  " gives
// none and " a " gives "a".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string kept = trimmed(*text);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Returns by value, whereas std::clamp returns a reference to one of its arguments. `low` must not
// exceed `high`, or std::clamp has undefined behaviour.
std::uint32_t clamp(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return std::clamp(value, low, high);
}

// The comparison is exact, without trimming or case folding: "large" passes, "Large" is an error
// that quotes the word.
Result<std::string, RuleError> text_size_rule(std::string_view size) {
  for (const TextSize& known : kTextSizes) {
    if (size == known.name) return std::string(size);
  }
  return Err(RuleError{with_value(kInvalidTextSize, size)});
}

std::uint32_t zoom_of_size(std::string_view size) {
  for (const TextSize& known : kTextSizes) {
    if (size == known.name) return known.zoom;
  }
  // The same zoom as the "default" entry. normalize replaces an unknown size before it calls this,
  // so the two must be kept equal if the table changes.
  return 100;
}

// Walks the whole table and keeps the last entry whose threshold is reached. For 104 the
// thresholds 0, 85 and 95 pass and 105 does not, so the answer is "default"; 105 gives "large".
// Starting from the first name means that there is an answer for every zoom.
std::string size_of_zoom(std::uint32_t zoom) {
  std::string_view chosen = kTextSizes[0].name;
  for (const TextSize& known : kTextSizes) {
    if (zoom >= known.from) chosen = known.name;
  }
  return std::string(chosen);
}

// Zero counts as no cap. That gives a patch a way to remove a stored cap, because an absent field
// leaves the old one in place. Other numbers are refused rather than rounded: 128 passes, 100 is
// an error.
Result<std::optional<std::uint32_t>, RuleError> cap_rule(std::optional<std::uint32_t> cap) {
  if (!cap || *cap == 0) return std::optional<std::uint32_t>();
  if (*cap == 64 || *cap == 128 || *cap == 256 || *cap == 512) return cap;
  return Err(RuleError{with_value(kInvalidToolResultCap, std::to_string(*cap))});
}

// Builds a trimmed copy, then tests the model name, so a name made only of spaces is refused too.
// The other texts may be missing; blank ones become none instead of failing the selection.
Result<LastModelSelection, RuleError> model_rule(const LastModelSelection& selection) {
  LastModelSelection kept{.model = trimmed(selection.model),
                          .provider = trimmed_or_none(selection.provider),
                          .tier = trimmed_or_none(selection.tier),
                          .slot = trimmed_or_none(selection.slot),
                          .reasoning_effort = trimmed_or_none(selection.reasoning_effort)};
  if (kept.model.empty()) return Err(RuleError{std::string(kModelRequired)});
  return kept;
}

// Shared by both folder settings, each passing its own error text. Blank text succeeds as none,
// which is how a patch clears a folder. The test looks only at the leading "/" after trimming; it
// does not ask whether the folder exists.
Result<std::optional<std::string>, RuleError>
absolute_rule(const std::optional<std::string>& folder, std::string_view not_absolute) {
  std::optional<std::string> kept = trimmed_or_none(folder);
  if (kept && !kept->starts_with('/')) return Err(RuleError{std::string(not_absolute)});
  return kept;
}

Result<std::optional<std::string>, RuleError>
worktree_rule(const std::optional<std::string>& root) {
  return absolute_rule(root, kWorktreeRootNotAbsolute);
}

// `path` resolved when it can be, as written otherwise.
stdfs::path resolved(const stdfs::path& path) {
  std::error_code failed;
  stdfs::path canonical = stdfs::canonical(path, failed);
  return failed ? path : canonical;
}

// The path's names without the empty one a trailing "/" leaves.
std::vector<stdfs::path> components(const stdfs::path& path) {
  std::vector<stdfs::path> names;
  for (const stdfs::path& name : path) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Adds to the absolute-path rule that the folder may not be the home directory itself; a folder
// below it passes. Both sides are resolved first, so a symbolic link that leads to the home
// directory is caught as well. The value kept is the trimmed text, not the resolved path.
Result<std::optional<std::string>, RuleError>
general_root_rule(const std::optional<std::string>& root) {
  auto kept = absolute_rule(root, kGeneralRootNotAbsolute);
  // Leaves early both on an error and on none, so the double dereference below reads a real path.
  if (!kept || !*kept) return kept;
  const std::optional<stdfs::path> home = app_home::home_dir();
  // Compares name by name because a path that cannot be resolved keeps its trailing slash:
  // "/home/a/" and "/home/a" differ as paths but have equal components. When the home directory is
  // unknown, this test is skipped.
  if (home && components(resolved(*home)) == components(resolved(**kept))) {
    return Err(RuleError{std::string(kGeneralRootIsHome)});
  }
  return kept;
}

// A scene needs both parts, so one blank text refuses the whole of it. A patch stores the trimmed
// copy returned here, while normalize uses only the verdict.
Result<LastScene, RuleError> scene_rule(const LastScene& scene) {
  LastScene kept{.session_id = trimmed(scene.session_id),
                 .working_dir = trimmed(scene.working_dir)};
  if (kept.session_id.empty() || kept.working_dir.empty()) {
    return Err(RuleError{std::string(kSceneIncomplete)});
  }
  return kept;
}

// Keeps the first occurrence of each name and the order of the list, comparing after the trim: ["
// a", "b", "a", ""] becomes ["a", "b"]. It has no failing case; blank names are dropped. Each name
// is searched for in the list built so far, which suits short lists.
std::vector<std::string> projects_rule(const std::vector<std::string>& projects) {
  std::vector<std::string> kept;
  for (const std::string& project : projects) {
    std::string name = trimmed(project);
    if (name.empty() || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    kept.push_back(std::move(name));
  }
  return kept;
}

// Turns a broken rule into an absent value and drops its message; this is the step that lets
// normalize reuse rules which report errors. When T is itself optional the result is nested twice,
// and the callers flatten it with value_or(std::nullopt).
template <class T>
std::optional<T> or_none(Result<T, RuleError> ruled) {
  if (!ruled) return std::nullopt;
  return std::move(ruled).value();
}

}  // namespace
}  // namespace kelvane::ui_preferences

namespace vintrel::json {

// An explicit specialisation has to be declared before the first use that would instantiate it, so
// this one and the next stand above the patch decoder and parse. It checks shape and types only;
// an empty model name decodes and is left to model_rule.
template <>
struct Decoder<kelvane::ui_preferences::LastModelSelection> {
  static Result<kelvane::ui_preferences::LastModelSelection, JsonError>
  decode(const Json& value, std::string_view path) {
    if (!value.is_object()) return Err(invalid_type(path, "an object", value));
    ObjectReader object(value, std::string(path));
    kelvane::ui_preferences::LastModelSelection selection;
    selection.model = object.required<std::string>("model");
    selection.provider = object.optional<std::string>("provider");
    selection.tier = object.optional<std::string>("tier");
    selection.slot = object.optional<std::string>("slot");
    selection.reasoning_effort = object.optional<std::string>("reasoning_effort");
    // The reads above hand back plain values, so a missing or mistyped key is reported here, by
    // finish, and not at the line that read it.
    return object.finish(std::move(selection));
  }
};

// Both keys must be present, unlike the optional ones of a model selection. Blank texts still
// decode; scene_rule judges them afterwards.
template <>
struct Decoder<kelvane::ui_preferences::LastScene> {
  static Result<kelvane::ui_preferences::LastScene, JsonError> decode(const Json& value,
                                                                      std::string_view path) {
    if (!value.is_object()) return Err(invalid_type(path, "an object", value));
    ObjectReader object(value, std::string(path));
    kelvane::ui_preferences::LastScene scene;
    scene.session_id = object.required<std::string>("session_id");
    scene.working_dir = object.required<std::string>("working_dir");
    return object.finish(std::move(scene));
  }
};

// Decides only which fields are present and of the right type. Ranges, known words and folder
// rules wait for apply_patch, which has the stored record at hand. A new patch field needs a line
// here and another in apply_patch, or it has no effect.
Result<kelvane::ui_preferences::UiPreferencesPatch, JsonError>
Decoder<kelvane::ui_preferences::UiPreferencesPatch>::decode(const Json& value,
                                                             std::string_view path) {
  using kelvane::ui_preferences::LastModelSelection;
  using kelvane::ui_preferences::LastScene;
  if (!value.is_object()) return Err(invalid_type(path, "an object", value));
  ObjectReader object(value, std::string(path));
  kelvane::ui_preferences::UiPreferencesPatch patch;
  patch.theme = object.optional<std::string>("theme");
  patch.sidebar_width = object.optional<std::uint32_t>("sidebar_width");
  patch.last_model_selection = object.optional<LastModelSelection>("last_model_selection");
  patch.local_storage_migrated = object.optional<bool>("local_storage_migrated");
  patch.notify_on_turn_complete = object.optional<bool>("notify_on_turn_complete");
  patch.notify_popup = object.optional<bool>("notify_popup");
  patch.notify_taskbar_flash = object.optional<bool>("notify_taskbar_flash");
  patch.notify_sound = object.optional<bool>("notify_sound");
  patch.auto_preview_enabled = object.optional<bool>("auto_preview_enabled");
  patch.right_pane_width = object.optional<std::uint32_t>("right_pane_width");
  patch.general_workspace_root = object.optional<std::string>("general_workspace_root");
  patch.worktree_root = object.optional<std::string>("worktree_root");
  patch.worktree_auto_delete = object.optional<bool>("worktree_auto_delete");
  patch.worktree_limit = object.optional<std::uint32_t>("worktree_limit");
  patch.tool_result_cap_kib = object.optional<std::uint32_t>("tool_result_cap_kib");
  patch.developer_options_enabled = object.optional<bool>("developer_options_enabled");
  patch.interface_text_size = object.optional<std::string>("interface_text_size");
  patch.interface_zoom_percent = object.optional<std::uint32_t>("interface_zoom_percent");
  patch.code_font_size = object.optional<std::uint32_t>("code_font_size");
  // Absent leaves the scene, null clears it, an object sets it.
  if (const auto scene = value.find("last_scene"); scene != value.end()) {
    // Fills the outer optional with an empty inner one, which means "clear". Assigning
    // std::nullopt instead would empty the outer optional and so mean "leave as it is".
    patch.last_scene.emplace();
    if (!scene->is_null()) patch.last_scene = object.optional<LastScene>("last_scene");
  }
  patch.sidebar_expanded_projects =
      object.optional<std::vector<std::string>>("sidebar_expanded_projects");
  patch.telemetry_enabled = object.optional<bool>("telemetry_enabled");
  return object.finish(std::move(patch));
}

}  // namespace vintrel::json

namespace kelvane::ui_preferences {

// Has to name an entry of kTextSizes, because normalize falls back to it without checking it
// again.
std::string default_interface_text_size() {
  return "default";
}

stdfs::path path() {
  return app_home::app_data_dir() / kFileName;
}

// Writes every field of the record, set or not. save replaces the whole file, so a field left out
// here, or not read back by parse under the same key, would return to its default after the next
// save. Keys that parse does not know are dropped from the file in the same way.
json::Json to_json(const UiPreferences& p) {
  json::Json out = json::Json::object();
  out["theme"] = p.theme;
  out["sidebar_width"] = p.sidebar_width;
  if (p.last_model_selection) {
    const LastModelSelection& s = *p.last_model_selection;
    out["last_model_selection"] = {{"model", s.model},
                                   {"provider", json::or_null(s.provider)},
                                   {"tier", json::or_null(s.tier)},
                                   {"slot", json::or_null(s.slot)},
                                   {"reasoning_effort", json::or_null(s.reasoning_effort)}};
  } else {
    out["last_model_selection"] = nullptr;
  }
  out["local_storage_migrated"] = p.local_storage_migrated;
  out["notify_on_turn_complete"] = p.notify_on_turn_complete;
  out["notify_popup"] = p.notify_popup;
  out["notify_taskbar_flash"] = p.notify_taskbar_flash;
  out["notify_sound"] = p.notify_sound;
  out["auto_preview_enabled"] = p.auto_preview_enabled;
  out["right_pane_width"] = json::or_null(p.right_pane_width);
  out["general_workspace_root"] = json::or_null(p.general_workspace_root);
  out["worktree_root"] = json::or_null(p.worktree_root);
  out["worktree_auto_delete"] = p.worktree_auto_delete;
  out["worktree_limit"] = p.worktree_limit;
  out["tool_result_cap_kib"] = json::or_null(p.tool_result_cap_kib);
  out["developer_options_enabled"] = p.developer_options_enabled;
  out["interface_text_size"] = p.interface_text_size;
  out["interface_zoom_percent"] = json::or_null(p.interface_zoom_percent);
  out["code_font_size"] = p.code_font_size;
  if (p.last_scene) {
    out["last_scene"] = {{"session_id", p.last_scene->session_id},
                         {"working_dir", p.last_scene->working_dir}};
  } else {
    out["last_scene"] = nullptr;
  }
  out["sidebar_expanded_projects"] = p.sidebar_expanded_projects;
  out["tray_close_hint_shown"] = p.tray_close_hint_shown;
  out["telemetry_enabled"] = p.telemetry_enabled;
  return out;
}

// Starts from a default record and passes each field's current value as its own fallback, so the
// defaults are stated once, in the struct. Out-of-range numbers and unknown words are accepted
// here; load corrects them with normalize.
Result<UiPreferences, std::string> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err(parsed.error().message);
  if (!parsed->is_object()) return Err(std::string("ui_preferences.json is not an object"));
  json::ObjectReader o(*parsed, "$");
  UiPreferences p;
  // Two keys the file always has; one that lost them still keeps the rest of what it holds.
  p.theme = o.value_or("theme", p.theme);
  p.sidebar_width = o.value_or("sidebar_width", p.sidebar_width);
  p.last_model_selection = o.optional<LastModelSelection>("last_model_selection");
  p.local_storage_migrated = o.value_or("local_storage_migrated", p.local_storage_migrated);
  p.notify_on_turn_complete = o.value_or("notify_on_turn_complete", p.notify_on_turn_complete);
  p.notify_popup = o.value_or("notify_popup", p.notify_popup);
  p.notify_taskbar_flash = o.value_or("notify_taskbar_flash", p.notify_taskbar_flash);
  p.notify_sound = o.value_or("notify_sound", p.notify_sound);
  p.auto_preview_enabled = o.value_or("auto_preview_enabled", p.auto_preview_enabled);
  p.right_pane_width = o.optional<std::uint32_t>("right_pane_width");
  p.general_workspace_root = o.optional<std::string>("general_workspace_root");
  p.worktree_root = o.optional<std::string>("worktree_root");
  p.worktree_auto_delete = o.value_or("worktree_auto_delete", p.worktree_auto_delete);
  p.worktree_limit = o.value_or("worktree_limit", p.worktree_limit);
  p.tool_result_cap_kib = o.optional<std::uint32_t>("tool_result_cap_kib");
  p.developer_options_enabled =
      o.value_or("developer_options_enabled", p.developer_options_enabled);
  p.interface_text_size = o.value_or("interface_text_size", p.interface_text_size);
  p.interface_zoom_percent = o.optional<std::uint32_t>("interface_zoom_percent");
  p.code_font_size = o.value_or("code_font_size", p.code_font_size);
  p.last_scene = o.optional<LastScene>("last_scene");
  p.sidebar_expanded_projects =
      o.value_or("sidebar_expanded_projects", p.sidebar_expanded_projects);
  p.tray_close_hint_shown = o.value_or("tray_close_hint_shown", p.tray_close_hint_shown);
  p.telemetry_enabled = o.value_or("telemetry_enabled", p.telemetry_enabled);
  // Must come after the last read, since finish reports the errors those reads met. One mistyped
  // value therefore fails the whole text and not just its field.
  auto finished = o.finish(std::move(p));
  if (!finished) return Err(finished.error().message);
  return std::move(finished).value();
}

// Falls back to the defaults as a whole at three points: no text, text that is not UTF-8, or a
// failed parse. Those defaults skip normalize, so their zoom is absent, whereas a record read from
// the file comes back with one.
UiPreferences load() {
  const std::optional<std::string> text = settings_file::read_text(path());
  if (!text || !vintrel::utf8::is_valid(*text)) return {};
  auto parsed = parse(*text);
  if (!parsed) return {};
  return normalize(std::move(parsed).value());
}

// Case and spaces count: "dark" passes, "Dark" and " dark" do not. apply_patch passes the error on
// to its caller, while normalize only tests the result and falls back to "light".
Result<std::string, RuleError> validate_theme(std::string_view theme) {
  if (theme == "light" || theme == "dark" || theme == "system") return std::string(theme);
  return Err(RuleError{with_value(kInvalidTheme, theme)});
}

// Works on its own copy, so the caller's record stays as it was. The switches and worktree_limit
// have no rule and pass through unchanged.
UiPreferences normalize(UiPreferences p) {
  if (!validate_theme(p.theme)) p.theme = "light";
  p.sidebar_width = clamp(p.sidebar_width, kMinSidebar, kMaxSidebar);
  p.code_font_size = clamp(p.code_font_size, kMinCodeFont, kMaxCodeFont);
  // An absent width stays absent and is not given the minimum. A stored 300 becomes 420, and 2000
  // becomes 1600.
  if (p.right_pane_width) {
    p.right_pane_width = clamp(*p.right_pane_width, kMinRightPane, kMaxRightPane);
  }
  if (p.last_model_selection) p.last_model_selection = or_none(model_rule(*p.last_model_selection));
  // The rule gives an optional and or_none wraps it in another, so value_or(std::nullopt) makes
  // "rule broken" and "not set" the same absent value. The next two fields work alike.
  p.general_workspace_root =
      or_none(general_root_rule(p.general_workspace_root)).value_or(std::nullopt);
  p.worktree_root = or_none(worktree_rule(p.worktree_root)).value_or(std::nullopt);
  p.tool_result_cap_kib = or_none(cap_rule(p.tool_result_cap_kib)).value_or(std::nullopt);
  // Must run before the zoom is filled in, because a missing zoom is taken from this name. With
  // "large" stored and no zoom the result is 110; an unknown word first becomes "default" and then
  // gives 100.
  if (!text_size_rule(p.interface_text_size)) p.interface_text_size = default_interface_text_size();
  p.interface_zoom_percent = p.interface_zoom_percent
                                 ? clamp(*p.interface_zoom_percent, kMinZoom, kMaxZoom)
                                 : zoom_of_size(p.interface_text_size);
  // A stored scene is checked, but kept as it was written.
  if (p.last_scene && !scene_rule(*p.last_scene)) p.last_scene.reset();
  p.sidebar_expanded_projects = projects_rule(p.sidebar_expanded_projects);
  return p;
}

namespace {

// `patch` applied to `p` in the order of the fields; stops at the first rule it breaks.
Result<void, RuleError> apply_patch(UiPreferences& p, const UiPreferencesPatch& patch) {
  if (patch.theme) {
    // A broken rule returns from apply_patch at once, leaving the fields before it already changed
    // in `p`. That does no harm in save, which patches a local record and discards it on an error.
    VINTREL_TRY(p.theme, validate_theme(*patch.theme));
  }
  if (patch.sidebar_width) p.sidebar_width = clamp(*patch.sidebar_width, kMinSidebar, kMaxSidebar);
  if (patch.last_model_selection) {
    VINTREL_TRY(p.last_model_selection, model_rule(*patch.last_model_selection));
  }
  if (patch.local_storage_migrated) p.local_storage_migrated = *patch.local_storage_migrated;
  if (patch.notify_on_turn_complete) p.notify_on_turn_complete = *patch.notify_on_turn_complete;
  if (patch.notify_popup) p.notify_popup = *patch.notify_popup;
  if (patch.notify_taskbar_flash) p.notify_taskbar_flash = *patch.notify_taskbar_flash;
  if (patch.notify_sound) p.notify_sound = *patch.notify_sound;
  if (patch.auto_preview_enabled) p.auto_preview_enabled = *patch.auto_preview_enabled;
  if (patch.right_pane_width) {
    p.right_pane_width = clamp(*patch.right_pane_width, kMinRightPane, kMaxRightPane);
  }
  // The test asks only whether the patch carries the field. Blank text passes it and comes back
  // from the rule as none, which removes the stored folder; worktree_root behaves the same way.
  if (patch.general_workspace_root) {
    VINTREL_TRY(p.general_workspace_root, general_root_rule(patch.general_workspace_root));
  }
  if (patch.worktree_root) {
    VINTREL_TRY(p.worktree_root, worktree_rule(patch.worktree_root));
  }
  if (patch.worktree_auto_delete) p.worktree_auto_delete = *patch.worktree_auto_delete;
  if (patch.worktree_limit) p.worktree_limit = *patch.worktree_limit;
  // A patch value of 0 enters this branch and stores none, removing the cap.
  if (patch.tool_result_cap_kib) {
    VINTREL_TRY(p.tool_result_cap_kib, cap_rule(patch.tool_result_cap_kib));
  }
  if (patch.developer_options_enabled) {
    p.developer_options_enabled = *patch.developer_options_enabled;
  }
  if (patch.interface_text_size) {
    VINTREL_TRY(p.interface_text_size, text_size_rule(*patch.interface_text_size));
  }
  if (patch.code_font_size) {
    p.code_font_size = clamp(*patch.code_font_size, kMinCodeFont, kMaxCodeFont);
  }
  // The zoom decides the text size, over one set by the same patch.
  if (patch.interface_zoom_percent) {
    p.interface_zoom_percent = clamp(*patch.interface_zoom_percent, kMinZoom, kMaxZoom);
    // The size is chosen from the unclamped number, with the same result: a patch of 300 stores
    // zoom 200, and both numbers lie above the last threshold, 115. At the low end 10 is stored as
    // 50, and both give "extra_small".
    p.interface_text_size = size_of_zoom(*patch.interface_zoom_percent);
  }
  if (patch.last_scene) {
    // The outer optional says that the patch mentions the scene, the inner one whether there is a
    // scene to store.
    if (*patch.last_scene) {
      VINTREL_TRY(p.last_scene, scene_rule(**patch.last_scene));
    } else {
      p.last_scene.reset();
    }
  }
  // Replaces the stored list as a whole, without merging; an empty list removes all entries.
  if (patch.sidebar_expanded_projects) {
    p.sidebar_expanded_projects = projects_rule(*patch.sidebar_expanded_projects);
  }
  if (patch.telemetry_enabled) p.telemetry_enabled = *patch.telemetry_enabled;
  return {};
}

}  // namespace

Result<UiPreferences, std::string> save(const UiPreferencesPatch& patch) {
  // One save at a time, from its load to its write: patches sent together are all kept.
  static std::mutex saving;
  std::lock_guard guard(saving);
  // Has to be read under the lock. A record loaded before it could miss a patch that another
  // thread had just written, and the full rewrite below would then undo that patch.
  UiPreferences p = load();
  if (auto applied = apply_patch(p, patch); !applied) return Err(applied.error().message);
  // Takes a copy, so `p` keeps the values as patched for the answer. The two can differ: starting
  // from the defaults with no zoom in the patch, the file receives zoom 100 while the returned
  // record has none.
  const UiPreferences stored = normalize(p);
  // The callback judges the old file with parse alone, so a file that merely holds an out-of-range
  // number or an unknown theme still counts as readable.
  VINTREL_TRY_VOID(
      settings_file::replace(path(), json::dump_pretty(to_json(stored)),
                             [](std::string_view old) { return parse(old).has_value(); }));
  return p;
}

}  // namespace kelvane::ui_preferences
