/*
 * Checks how permission modes and session kinds are turned into text and back. There are two
 * readers with opposite manners: the column reader accepts whatever is stored and falls back to a
 * default, while the JSON reader refuses unknown input with an error. Both accept the same aliases
 * for a mode, and writing uses one text for each value, so an alias does not survive a round trip.
 */
#include "app/session_settings/session_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/toolkit/json.h"

namespace kelvane::session_settings {
namespace {

using vintrel::json::Json;

// Matching is exact, with no trimming or case folding, so "Plan" and " plan" fall back to
// AcceptEdits instead of becoming Plan. For kinds the fallback is Project, which is why "General"
// with a capital is read as a project.
TEST(SessionSettingsTest, ColumnTextsReadWithAliasesAndFallBacks) {
  struct Case {
    std::string_view text;
    PermissionMode mode;
  };
  const Case cases[] = {
      {"plan", PermissionMode::Plan},
      {"manual", PermissionMode::Manual},
      {"accept_edits", PermissionMode::AcceptEdits},
      {"auto_edit", PermissionMode::AcceptEdits},
      {"default", PermissionMode::AcceptEdits},
      {"auto", PermissionMode::Auto},
      {"bypass", PermissionMode::Auto},
      {"Plan", PermissionMode::AcceptEdits},
      {" plan", PermissionMode::AcceptEdits},
      {"", PermissionMode::AcceptEdits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(permission_mode_from_text(c.text), c.mode);
  }
  EXPECT_EQ(session_kind_from_text("project"), SessionKind::Project);
  EXPECT_EQ(session_kind_from_text("general"), SessionKind::General);
  EXPECT_EQ(session_kind_from_text("General"), SessionKind::Project);
  EXPECT_EQ(session_kind_from_text("worktree"), SessionKind::Project);
}

TEST(SessionSettingsTest, ValuesAreWrittenWithTheirOwnTextsOnly) {
  EXPECT_EQ(permission_mode_text(PermissionMode::Plan), "plan");
  EXPECT_EQ(permission_mode_text(PermissionMode::Manual), "manual");
  EXPECT_EQ(permission_mode_text(PermissionMode::AcceptEdits), "accept_edits");
  EXPECT_EQ(permission_mode_text(PermissionMode::Auto), "auto");
  EXPECT_EQ(session_kind_text(SessionKind::Project), "project");
  EXPECT_EQ(session_kind_text(SessionKind::General), "general");
  // An alias that arrives is stored as the value's own text.
  EXPECT_EQ(permission_mode_text(permission_mode_from_text("bypass")), "auto");
  EXPECT_EQ(vintrel::json::dump(to_json(PermissionMode::AcceptEdits)), "\"accept_edits\"");
  EXPECT_EQ(vintrel::json::dump(to_json(SessionKind::General)), "\"general\"");
}

// Besides a plain string, a mode may come as an object with one key and a null value, so
// {"plan":null} equals "plan". A second key, no key or a value other than null is refused. Unknown
// text is an error here, where the column reader would have answered AcceptEdits.
TEST(SessionSettingsTest, JsonReaderTakesStringsAndTheOneKeyObjectForm) {
  struct Case {
    std::string_view name;
    std::string json;
    std::optional<PermissionMode> mode;  // none: refused
    std::string_view error_part;
  };
  const Case cases[] = {
      {"string", R"("manual")", PermissionMode::Manual, ""},
      {"alias", R"("bypass")", PermissionMode::Auto, ""},
      {"object form", R"({"plan":null})", PermissionMode::Plan, ""},
      {"object with two keys", R"({"plan":null,"auto":null})", std::nullopt, "single key"},
      {"object with a value", R"({"plan":1})", std::nullopt, "invalid type"},
      {"empty object", R"({})", std::nullopt, "single key"},
      {"unknown text", R"("yolo")", std::nullopt,
       "unknown variant `yolo` at $, expected one of `plan`, `manual`, `accept_edits`, "
       "`auto_edit`, `default`, `auto`, `bypass`"},
      {"number", "3", std::nullopt, "invalid type"},
      {"null", "null", std::nullopt, "invalid type"},
      {"array", R"(["plan"])", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the path of the value in its document. It is repeated in the error,
    // as "at $" here and "at kind" below.
    auto read = vintrel::json::decode<PermissionMode>(Json::parse(c.json), "$");
    if (c.mode) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.mode);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
  }
  // With two accepted texts the error joins them with "or", instead of the "one of" list used for
  // the modes.
  auto kind = vintrel::json::decode<SessionKind>(Json("other"), "kind");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message,
            "unknown variant `other` at kind, expected `project` or `general`");
  EXPECT_EQ(*vintrel::json::decode<SessionKind>(Json::parse(R"({"general":null})"), "$"),
            SessionKind::General);
}

}  // namespace
}  // namespace kelvane::session_settings
