#include "app/workspace/open_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// A canonical temporary root with the folders "app", "my app" and a link "app-link" to "app".
class OpenLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected values are built from root_, so it must already be canonical. If the temporary
    // directory were itself reached through a link, a resolved result would be compared with an
    // unresolved text.
    root_ = stdfs::canonical(dir_.path()).string();
    stdfs::create_directories(root_ + "/app");
    stdfs::create_directories(root_ + "/my app");
    stdfs::create_directory_symlink(root_ + "/app", root_ + "/app-link");
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(OpenLinkTest, ResolveOpenPathTakesPathsQuotesUrlsAndRelativePaths) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> working_dir;
    std::optional<std::string> expected;
  };
  // The folder need not exist: root_ + "/gone" comes back unchanged. Quotes with nothing between
  // them count as empty input, so even a working directory does not turn them into a result.
  const Case cases[] = {
      {"absolute", root_ + "/app", std::nullopt, root_ + "/app"},
      {"blanks then quotes", "  \"" + root_ + "/app\"\n", std::nullopt, root_ + "/app"},
      {"made canonical", root_ + "/app-link/", std::nullopt, root_ + "/app"},
      {"file URL decoded", "file://" + root_ + "/my%20app", std::nullopt, root_ + "/my app"},
      {"relative joined", "app", root_, root_ + "/app"},
      {"relative without a working dir", "app", std::nullopt, std::nullopt},
      {"missing folder kept as written", root_ + "/gone", std::nullopt, root_ + "/gone"},
      {"empty", "", root_, std::nullopt},
      {"only quotes", " \"\" ", root_, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_open_path(c.text, c.working_dir), c.expected);
  }
}

TEST_F(OpenLinkTest, ParseOpenWorkspaceArgsReadsOnlyTheOpenLinkWithAnAbsolutePath) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Pairs are read from left to right. With path=<root>/app&path=/tmp the first value is taken,
  // but a pair without =, such as x, gives nullopt even though a good path follows it.
  const Case cases[] = {
      {"encoded path", "kelvane://open?path=" + root_ + "/my%20app", root_ + "/my app"},
      {"plus is a space", "kelvane://open?path=" + root_ + "/my+app", root_ + "/my app"},
      {"path after another pair", "kelvane://open?from=mail&path=" + root_ + "/app",
       root_ + "/app"},
      {"first path pair wins", "kelvane://open?path=" + root_ + "/app&path=/tmp", root_ + "/app"},
      {"pair without = before it", "kelvane://open?x&path=" + root_ + "/app", std::nullopt},
      {"relative path", "kelvane://open?path=app", std::nullopt},
      {"empty path", "kelvane://open?path=", std::nullopt},
      {"no path pair", "kelvane://open?tab=1", std::nullopt},
      {"bare prefix", "kelvane://open?", std::nullopt},
      {"other link", "kelvane://auth/callback?sid=1", std::nullopt},
      {"plain path", root_ + "/app", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_open_workspace_args(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::workspace
