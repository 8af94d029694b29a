/*
 * Checks the names of the "open in" targets in both directions, and the JSON form of a target's
 * menu entry. Two readers are compared on the same texts, because from_str accepts more than the
 * JSON decoder does.
 */
#include "app/workspace_launcher/open_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/toolkit/json.h"

namespace {

using kelvane::workspace_launcher::OpenTargetInfo;
using kelvane::workspace_launcher::WorkspaceOpenTarget;
using vintrel::json::Json;

TEST(OpenTargetTest, TextsReadAsTargetsOnlyWhereEachReaderAcceptsThem) {
  struct Case {
    std::string_view text;
    std::optional<WorkspaceOpenTarget> from_str;
    bool json_accepts;
  };
  // Only "finder" separates the readers: from_str takes it as another name for the file manager,
  // while JSON accepts just the names that to_json writes. Neither reader ignores case or trims
  // blanks.
  const Case cases[] = {
      {"vscode", WorkspaceOpenTarget::Vscode, true},
      {"cursor", WorkspaceOpenTarget::Cursor, true},
      {"trae", WorkspaceOpenTarget::Trae, true},
      {"file_manager", WorkspaceOpenTarget::FileManager, true},
      {"terminal", WorkspaceOpenTarget::Terminal, true},
      {"iterm2", WorkspaceOpenTarget::Iterm2, true},
      {"xcode", WorkspaceOpenTarget::Xcode, true},
      {"finder", WorkspaceOpenTarget::FileManager, false},
      {"VSCode", std::nullopt, false},
      {" vscode", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WorkspaceOpenTarget::from_str(c.text), c.from_str);
    auto decoded = vintrel::json::decode<WorkspaceOpenTarget>(Json(c.text), "target");
    // Has to stop the test on a mismatch, since the lines below read the decoded value.
    ASSERT_EQ(decoded.has_value(), c.json_accepts);
    if (c.json_accepts) {
      EXPECT_EQ(*decoded, *c.from_str);
      EXPECT_EQ(to_json(*decoded), Json(c.text));
    }
  }
  EXPECT_FALSE(vintrel::json::decode<WorkspaceOpenTarget>(Json(3), "target"));
}

TEST(OpenTargetTest, AnInfoKeepsItsKeysInOrderAndANullIcon) {
  const OpenTargetInfo info{WorkspaceOpenTarget::Terminal, "终端", std::nullopt};
  // A missing icon is written as null, so the key is present either way.
  EXPECT_EQ(vintrel::json::dump(to_json(info)),
            R"({"value":"terminal","label":"终端","icon":null})");
}

}  // namespace
