/*
 * Exercises loading, normalising, patching and saving the one preferences file found under HOME.
 * path(), load() and save() are given no location, so HOME is state they share, and a test must
 * point it at its own temporary folder before calling them. A change travels from JSON through the
 * patch decoder into save(), which writes the file that load() reads back. Decoding and saving
 * report errors as results, while load() answers with defaults when the file cannot be used.
 */
#include "app/ui_preferences/ui_preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::ui_preferences {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using vintrel::json::Json;

TEST(UiPreferencesTest, ReadsTheGeneralWorkspaceRootOrFallsBackToDefaults) {
  struct Case {
    std::string_view name;
    // Without a value no file is written, so the case runs against an empty home.
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  // Missing neighbours do not matter: the root is read from a file that holds nothing else but a
  // theme. A repeated key is not settled in favour of either value, and the byte FF, which cannot
  // occur in UTF-8, makes the file unusable. In these cases load() still answers, with no root.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"set, trimmed", R"({"theme": "dark", "general_workspace_root": " /w/base "})", "/w/base"},
      {"null", R"({"general_workspace_root": null})", std::nullopt},
      {"absent", R"({"theme": "dark"})", std::nullopt},
      {"wrong type", R"({"general_workspace_root": 3})", std::nullopt},
      {"repeated key", R"({"general_workspace_root": "/a", "general_workspace_root": "/b"})",
       std::nullopt},
      {"not an object", R"(["/a"])", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not UTF-8", "{\"general_workspace_root\": \"/a\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // Declared after the folder, so it is destroyed first and HOME is no longer held at this value
    // when the folder goes.
    ScopedEnv env("HOME", home.path().string());
    if (c.file) (void)home.write(".config/kelvane/ui_preferences.json", *c.file);
    EXPECT_EQ(path(), home.path() / ".config" / "kelvane" / "ui_preferences.json");
    EXPECT_EQ(load().general_workspace_root, c.expected);
  }
}

TEST(UiPreferencesTest, ReadsWorktreeAutoDeleteOffByDefault) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    bool expected;
  };
  // Only a JSON true turns the switch on. In the last case the text "yes" costs the file its
  // other, well-formed key too, since one value of the wrong type makes the whole file unread.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"on", R"({"worktree_auto_delete": true})", true},
      {"off", R"({"worktree_auto_delete": false})", false},
      {"null", R"({"worktree_auto_delete": null})", false},
      {"wrong type makes the whole file unread",
       R"({"worktree_auto_delete": "yes", "general_workspace_root": "/a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    if (c.file) (void)home.write(".config/kelvane/ui_preferences.json", *c.file);
    EXPECT_EQ(load().worktree_auto_delete, c.expected);
  }
}

// A case's own HOME, and the file in it.
class UiPreferencesFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return path(); }
  // Writes the text directly and not through save(), so a test can plant contents that save()
  // would not produce.
  void store(std::string_view text) const {
    (void)home_.write(".config/kelvane/ui_preferences.json", text);
  }
  // The raw bytes, for checks that a file was left untouched or written in an exact layout;
  // stored_json() is for looking at single keys.
  std::string stored() const { return kelvane::testing::read_file(file()); }
  static Json stored_json() { return Json::parse(kelvane::testing::read_file(path())); }
  // Takes the two steps of a real change, decode and then save, and folds a decoding error into
  // the same text error that save() gives. A test therefore sees one result, whichever step
  // refused.
  static vintrel::Result<UiPreferences, std::string> patch(const Json& value) {
    auto decoded = vintrel::json::decode<UiPreferencesPatch>(value, "patch");
    if (!decoded) return vintrel::Err(decoded.error().message);
    return save(*decoded);
  }
  // The defaults as a readable file gives them: the zoom derived from the text size.
  static UiPreferences read_defaults() {
    // A default record holds no zoom at all, and that is what an unreadable file gives. This
    // helper is for the readable case, where the default text size yields 100.
    UiPreferences preferences;
    preferences.interface_zoom_percent = 100;
    return preferences;
  }

  // Must stay above env_: members are initialised in declaration order, and env_ takes its value
  // from this folder's path.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(UiPreferencesFileTest, AReadableFileIsNormalisedAndABadOneGivesTheDefaults) {
  struct Case {
    std::string_view name;
    std::string file;
    std::function<void(UiPreferences&)> change;  // none: the unnormalised defaults
  };
  // Has no braces, so a case can close it as it is or append one more key and test just that key.
  const std::string base = R"("theme": "dark", "sidebar_width": 300)";
  // Two kinds of outcome are listed. A value of the right type but out of range or not among the
  // known words is corrected on its own: "Dark" gives the default theme, and a cap of 100 is
  // dropped. A value of the wrong type, a repeated key or text after the object costs the whole
  // file, and those cases carry nullptr. 4294967296 is one more than 32 bits can hold, so it
  // belongs to the second kind.
  const Case cases[] = {
      {"only the required keys", "{" + base + "}",
       [](UiPreferences& p) {
         p.theme = "dark";
         p.sidebar_width = 300;
       }},
      {"clamped up",
       R"({"theme": "light", "sidebar_width": 100, "code_font_size": 8, "right_pane_width": 300,)"
       R"( "interface_zoom_percent": 30})",
       [](UiPreferences& p) {
         // This case and the next show both ends of each range: 220 to 420 for the sidebar, 10 to
         // 24 for the code font, 420 to 1600 for the right pane and 50 to 200 for the zoom.
         p.sidebar_width = 220;
         p.code_font_size = 10;
         p.right_pane_width = 420;
         p.interface_zoom_percent = 50;
       }},
      {"clamped down",
       R"({"theme": "light", "sidebar_width": 1000, "code_font_size": 30,)"
       R"( "right_pane_width": 2000, "interface_zoom_percent": 250, "worktree_limit": 99999})",
       [](UiPreferences& p) {
         p.sidebar_width = 420;
         p.code_font_size = 24;
         p.right_pane_width = 1600;
         p.interface_zoom_percent = 200;
         // The worktree limit has no such range; 99999 comes through unchanged.
         p.worktree_limit = 99999;
       }},
      {"unknown words",
       R"({"theme": "Dark", "sidebar_width": 260, "interface_text_size": "medium",)"
       R"( "tool_result_cap_kib": 100, "extra": [1]})",
       [](UiPreferences&) {
       }},
      {"a size without a zoom gives its zoom",
       R"({"theme": "light", "sidebar_width": 260, "interface_text_size": "large"})",
       [](UiPreferences& p) {
         // The zoom is worked out from the size only when the file has none, and large stands for
         // 110.
         p.interface_text_size = "large";
         p.interface_zoom_percent = 110;
       }},
      {"a stored zoom is kept",
       R"({"theme": "light", "sidebar_width": 260, "interface_text_size": "extra_small",)"
       R"( "interface_zoom_percent": 150})",
       [](UiPreferences& p) {
         // A zoom in the file wins even where it does not agree with the size: extra_small stays
         // beside 150.
         p.interface_text_size = "extra_small";
         p.interface_zoom_percent = 150;
       }},
      {"texts",
       R"({"theme": "system", "sidebar_width": 260, "worktree_root": "docs",)"
       R"( "general_workspace_root": " /g ", "tool_result_cap_kib": 0,)"
       R"( "last_model_selection": {"model": " m ", "slot": " "},)"
       R"( "last_scene": {"session_id": " s ", "working_dir": " /w "},)"
       R"( "sidebar_expanded_projects": [" a", "a ", "", "b"]})",
       [](UiPreferences& p) {
         // The relative worktree root and the cap of 0 leave no trace in the expected record;
         // loading drops them without rejecting the file.
         p.theme = "system";
         p.general_workspace_root = "/g";
         // The name is trimmed, and the blank slot counts as not set.
         p.last_model_selection = LastModelSelection{.model = "m"};
         // Loading keeps the spaces of a scene as stored. A patch trims them, as the patch table
         // below shows.
         p.last_scene = LastScene{.session_id = " s ", .working_dir = " /w "};
         // Entries are trimmed before duplicates and blanks are removed, so " a" and "a " end up
         // as a single "a".
         p.sidebar_expanded_projects = {"a", "b"};
       }},
      {"blank model and scene dropped",
       R"({"theme": "light", "sidebar_width": 260, "last_model_selection": {"model": " "},)"
       R"( "last_scene": {"session_id": "s", "working_dir": " "}, "tool_result_cap_kib": 512})",
       [](UiPreferences& p) {
         // A blank model drops the entire selection, and a blank folder the entire scene, while
         // the valid cap beside them is kept.
         p.tool_result_cap_kib = 512;
       }},
      {"no sidebar width", R"({"theme": "dark"})",
       [](UiPreferences& p) {
         // An absent width falls back to its default, and the rest of the file still counts.
         p.theme = "dark";
       }},
      {"no theme", R"({"sidebar_width": 300})",
       [](UiPreferences& p) {
         p.sidebar_width = 300;
       }},
      {"negative", "{" + base + R"(, "code_font_size": -1})", nullptr},
      {"fraction", "{" + base + R"(, "code_font_size": 14.5})", nullptr},
      {"above 32 bits", "{" + base + R"(, "worktree_limit": 4294967296})", nullptr},
      {"null switch", "{" + base + R"(, "notify_popup": null})", nullptr},
      {"text switch", "{" + base + R"(, "notify_popup": "yes"})", nullptr},
      {"repeated theme", R"({"theme": "dark", "theme": "dark", "sidebar_width": 300})", nullptr},
      {"model without model", "{" + base + R"(, "last_model_selection": {"tier": "x"}})", nullptr},
      {"scene without its folder", "{" + base + R"(, "last_scene": {"session_id": "s"}})", nullptr},
      {"repeated nested key",
       "{" + base +
           R"(, "last_scene": {"session_id": "s", "session_id": "t", "working_dir": "/"}})",
       nullptr},
      {"text after the object", "{" + base + "} x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    store(c.file);
    UiPreferences expected;
    // A nullptr in the table makes an empty function, which tests false. Expected then stays a
    // default record with no zoom, which sets an unread file apart from a readable one.
    if (c.change) {
      expected = read_defaults();
      c.change(expected);
    }
    EXPECT_EQ(load(), expected);
    EXPECT_EQ(stored(), c.file);  // loading never writes
  }
}

TEST_F(UiPreferencesFileTest, APatchIsCheckedRuleByRuleAndSavedWhole) {
  const std::string home = home_.path().string();
  struct Case {
    std::string_view name;
    Json patch;
    std::optional<std::string> error;            // the answer when the patch breaks a rule
    std::function<void(UiPreferences&)> change;  // of the stored record, when it is saved
  };
  // Rules the table fixes: text is trimmed before it is judged, widths and zooms out of range are
  // clamped, and unknown words, unlisted caps and relative folders are refused. Null leaves the
  // theme alone but clears the scene. When several rules are broken, the worktree root is reported
  // before the text size, and the theme before the text size as well; a valid theme beside a
  // broken field is not saved either.
  const Case cases[] = {
      {"zoom inside a band",
       {{"interface_zoom_percent", 87}},
       {},
       [](UiPreferences& p) {
         // The exact zoom is kept, and the text size follows from the band it falls in: 87 lies in
         // the band of small.
         p.interface_zoom_percent = 87;
         p.interface_text_size = "small";
       }},
      {"zoom below the range",
       {{"interface_zoom_percent", 30}},
       {},
       [](UiPreferences& p) {
         // Clamped first, then matched to a size: 30 becomes 50, which is extra_small.
         p.interface_zoom_percent = 50;
         p.interface_text_size = "extra_small";
       }},
      {"zoom above the range",
       {{"interface_zoom_percent", 300}},
       {},
       [](UiPreferences& p) {
         p.interface_zoom_percent = 200;
         p.interface_text_size = "extra_large";
       }},
      {"the zoom outranks the size",
       {{"interface_text_size", "small"}, {"interface_zoom_percent", 120}},
       {},
       [](UiPreferences& p) {
         // With both in one patch, the size is taken from the zoom, so the "small" that was sent
         // is lost.
         p.interface_zoom_percent = 120;
         p.interface_text_size = "extra_large";
       }},
      {"a size leaves the zoom",
       {{"interface_text_size", "large"}},
       {},
       [](UiPreferences& p) {
         // The stored record already has a zoom of 100, and that stays. The 110 that belongs to
         // large is used only when a file has no zoom.
         p.interface_text_size = "large";
       }},
      {"theme", {{"theme", "Dark"}}, "无效主题：Dark", nullptr},
      {"text size", {{"interface_text_size", "medium"}}, "无效界面字号：medium", nullptr},
      {"cap",
       {{"tool_result_cap_kib", 100}},
       "无效工具结果上限：100 KiB（可选 64 / 128 / 256 / 512）",
       nullptr},
      {"cap cleared",
       {{"tool_result_cap_kib", 0}},
       {},
       [](UiPreferences& p) {
         // 0 is how a patch clears the cap, although 0 is not among the sizes it may be set to.
         p.tool_result_cap_kib.reset();
       }},
      {"blank general root",
       {{"general_workspace_root", "   "}},
       {},
       [](UiPreferences& p) {
         p.general_workspace_root.reset();
       }},
      {"relative general root",
       {{"general_workspace_root", "docs"}},
       "普通对话文件目录须为绝对路径",
       nullptr},
      {"the home folder",
       {{"general_workspace_root", home}},
       "不能使用用户主目录本身作为普通对话文件目录",
       nullptr},
      {"the home folder with a slash",
       {{"general_workspace_root", " " + home + "/"}},
       "不能使用用户主目录本身作为普通对话文件目录",
       nullptr},
      {"a folder to be made",
       {{"general_workspace_root", " " + home + "/chats "}},
       {},
       [home](UiPreferences& p) {
         // The folder does not exist yet and is accepted. Just the home folder itself is refused,
         // with or without a trailing slash.
         p.general_workspace_root = home + "/chats";
       }},
      {"relative worktree root", {{"worktree_root", "wt"}}, "工作树根目录须为绝对路径", nullptr},
      {"padded worktree root",
       {{"worktree_root", " /w/t "}},
       {},
       [](UiPreferences& p) {
         p.worktree_root = "/w/t";
       }},
      {"scene cleared",
       {{"last_scene", nullptr}},
       {},
       [](UiPreferences& p) {
         p.last_scene.reset();
       }},
      {"scene trimmed",
       {{"last_scene", {{"session_id", " s2 "}, {"working_dir", " /w2 "}}}},
       {},
       [](UiPreferences& p) {
         p.last_scene = LastScene{"s2", "/w2"};
       }},
      {"scene without a session",
       {{"last_scene", {{"session_id", ""}, {"working_dir", "/w"}}}},
       "现场指针的 session_id 与 working_dir 均不能为空",
       nullptr},
      {"blank model", {{"last_model_selection", {{"model", " "}}}}, "model 不能为空", nullptr},
      {"model trimmed",
       {{"last_model_selection", {{"model", " m "}, {"provider", ""}}}},
       {},
       [](UiPreferences& p) {
         // An empty provider is stored as not set, while a blank model is refused.
         p.last_model_selection = LastModelSelection{.model = "m"};
       }},
      {"projects",
       {{"sidebar_expanded_projects", {" a", "a ", "", "b"}}},
       {},
       [](UiPreferences& p) {
         p.sidebar_expanded_projects = {"a", "b"};
       }},
      {"the tray hint is not patched",
       {{"tray_close_hint_shown", true}, {"theme", nullptr}},
       {},
       [](UiPreferences&) {
       }},
      {"the first broken rule wins",
       {{"theme", "light"}, {"interface_text_size", "medium"}, {"worktree_root", "x"}},
       "工作树根目录须为绝对路径",
       nullptr},
      {"theme before text size",
       {{"theme", "x"}, {"interface_text_size", "y"}},
       "无效主题：x",
       nullptr},
      {"widths and switches",
       {{"sidebar_width", 1},
        {"right_pane_width", 5000},
        {"code_font_size", 12},
        {"notify_sound", false},
        {"worktree_auto_delete", true},
        {"worktree_limit", 7}},
       {},
       [](UiPreferences& p) {
         p.sidebar_width = 220;
         p.right_pane_width = 1600;
         p.code_font_size = 12;
         p.notify_sound = false;
         p.worktree_auto_delete = true;
         p.worktree_limit = 7;
       }},
  };
  // Every case starts from the same stored record.
  UiPreferences start = read_defaults();
  // These three fields are filled in so that the clearing cases have something to clear.
  start.last_scene = LastScene{"s", "/w"};
  start.tool_result_cap_kib = 64;
  start.general_workspace_root = "/g";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Rewritten for each case, so a patch saved by one case does not reach the next.
    store(vintrel::json::dump_pretty(to_json(start)));
    const std::string before = stored();
    const auto saved = patch(c.patch);
    if (c.error) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), *c.error);
      // A refused patch must leave the file as it was, byte for byte.
      EXPECT_EQ(stored(), before);
      // The refused cases have no change function, and calling an empty one would throw.
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << saved.error();
    UiPreferences expected = start;
    c.change(expected);
    // The same record is checked in three places: the answer of save(), a fresh load and the exact
    // text on disk. The first two agree here because the starting record already has a zoom.
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(load(), expected);
    EXPECT_EQ(stored(), vintrel::json::dump_pretty(to_json(expected)));
  }
}

TEST_F(UiPreferencesFileTest, TheFirstSaveAnswersThePatchedDefaultsAndStoresThemNormalised) {
  struct Case {
    std::string_view name;
    Json patch;
    std::uint32_t stored_zoom;
  };
  const Case cases[] = {
      {"nothing set", Json::object(), 100},
      {"a size set", {{"interface_text_size", "large"}}, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Puts each case back to having no file. Removing a path that does not exist is not an error,
    // which the first case relies on.
    std::filesystem::remove(file());
    const auto saved = patch(c.patch);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The answer is the patched default record, with its zoom still unset, while the file already
    // holds the derived one: 100 for the default size and 110 for large.
    EXPECT_EQ(saved->interface_zoom_percent, std::nullopt);
    EXPECT_EQ(stored_json()["interface_zoom_percent"], c.stored_zoom);
    // Even an empty patch writes the full record, so adding or removing a stored key changes this
    // number.
    EXPECT_EQ(stored_json().size(), 23U);
  }
  // The operator += extends the file name itself, where / would add a folder level. No file of
  // that name may remain beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file()) += ".tmp"));
}

TEST_F(UiPreferencesFileTest, ADamagedFileIsKeptAsideWhenAPatchReplacesIt) {
  // The text in place of a width makes the file unreadable, so the patch is applied to defaults.
  // The unknown key "mine" would be lost with it, which is why the old text must survive byte for
  // byte beside the new file.
  store(R"({"theme": "dark", "sidebar_width": "wide", "mine": 1})");
  const auto saved = patch({{"notify_popup", false}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(kelvane::testing::read_file(std::filesystem::path(file()) += ".corrupt"),
            R"({"theme": "dark", "sidebar_width": "wide", "mine": 1})");
  EXPECT_FALSE(load().notify_popup);
}

TEST_F(UiPreferencesFileTest, AFolderThatCannotBeMadeIsTheAnswer) {
  (void)home_.write(".config", "a file where the folder must be");
  // A regular file stands where the .config folder should be, so the folder cannot be created. The
  // failure has to come back as an error with a message.
  const auto saved = patch({{"theme", "dark"}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
}

TEST_F(UiPreferencesFileTest, PatchesSentTogetherAreAllKept) {
  {
    // The closing brace joins both threads, so the load below sees both saves finished. Each patch
    // sets a different field but writes the whole record; if one save worked from a record read
    // before the other was written, it would put the old value back.
    std::jthread first([] { ASSERT_TRUE(patch({{"notify_sound", false}}).has_value()); });
    std::jthread second([] { ASSERT_TRUE(patch({{"code_font_size", 20}}).has_value()); });
  }
  const UiPreferences stored_now = load();
  EXPECT_FALSE(stored_now.notify_sound);
  EXPECT_EQ(stored_now.code_font_size, 20U);
}

TEST(UiPreferencesPatchTest, APatchThatDoesNotFitIsRefusedWhole) {
  // A number that does not fit an unsigned 32-bit field is refused at decoding, not clamped: -1,
  // 1.5 and 4294967296 fail here, while a width of 1 decodes and is raised to 220 by save(). A
  // selection must bring its model and a scene its folder.
  const Json cases[] = {
      {{"sidebar_width", -1}},
      {{"sidebar_width", 1.5}},
      {{"sidebar_width", 4294967296}},
      {{"notify_popup", "no"}},
      {{"last_model_selection", {{"provider", "p"}}}},
      {{"last_scene", {{"session_id", "s"}}}},
      {{"sidebar_expanded_projects", {1}}},
      Json::array(),
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(c.dump());
    EXPECT_FALSE(vintrel::json::decode<UiPreferencesPatch>(c, "patch").has_value());
  }
  // Null leaves a field, unknown keys are ignored, and a null scene clears it.
  const auto patch =
      vintrel::json::decode<UiPreferencesPatch>(
          Json{{"theme", nullptr}, {"tray_close_hint_shown", true}, {"last_scene", nullptr}},
          "patch")
          .value();
  EXPECT_EQ(patch.theme, std::nullopt);
  // Two levels of optional: the outer one says the patch mentions the scene, and the empty inner
  // one says to clear it. A theme sent as null has just one level and reads as not mentioned.
  ASSERT_TRUE(patch.last_scene.has_value());
  EXPECT_EQ(*patch.last_scene, std::nullopt);
}

}  // namespace
}  // namespace kelvane::ui_preferences
