/*
 * Tests two decisions about paths as plain functions, without opening anything: which texts may be
 * passed on to be opened, and which folder to show when the item itself can't be revealed.
 */
#include "app/platform/gtk/opener.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::platform::gtk {
namespace {

TEST(OpenerTest, OptionLikeAndEmptyTextsAreNeverHandedToXdgOpen) {
  struct Case {
    std::string_view name;
    std::string_view path;
    bool openable;
  };
  const Case cases[] = {
      {"absolute path", "/home/a/report.html", true},
      {"URL", "https://example.com/a", true},
      {"relative path", "notes.md", true},
      {"long option", "--help", false},
      {"short option", "-x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(check_openable(c.path)), c.openable);
  }
  EXPECT_EQ(check_openable("--manual").error(),
            "refusing to open a path that begins with \"-\": --manual");
}

TEST(OpenerTest, TheFallbackOfRevealIsTheParentFolder) {
  EXPECT_EQ(reveal_fallback_folder("/home/a/report.html"), "/home/a");
  // The trailing slash is ignored: the item is the folder src, so its parent is /home/a. Plain
  // parent_path() would give /home/a/src.
  EXPECT_EQ(reveal_fallback_folder("/home/a/src/"), "/home/a");
  EXPECT_EQ(reveal_fallback_folder("/home"), "/");
  EXPECT_EQ(reveal_fallback_folder("/"), "/");
}

}  // namespace
}  // namespace kelvane::platform::gtk
