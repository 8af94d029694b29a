/*
 * Checks the gate that keeps the path arguments of review tools inside the repository and, when a
 * scope is given, inside the files under review. Lexical normalisation comes first, then
 * `check_path` on single paths with real symbolic links on disk, then how scope entries are
 * cleaned up. The last test sends whole tool calls through `before`, which picks the paths out of
 * the JSON arguments and denies the call with the reason for the path that failed. The fixture
 * builds the same folder tree for each confinement test.
 */
#include "engine/review/confine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/request.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::review {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

// The message quotes the path as the caller wrote it, not as it was resolved, so the tests pass
// the raw argument here.
std::string outside_repo(std::string_view raw) {
  return "path '" + std::string(raw) +
         "' is outside the review repository; review tools may only access files within the repo";
}
std::string outside_scope(std::string_view raw) {
  return "path '" + std::string(raw) +
         "' is outside the review scope; tools may only access the changed/reviewable files (and "
         "their parent directories)";
}
constexpr std::string_view kPathRequired =
    "path is required under review scope confinement; pass a path within the changed/reviewable "
    "files";

// A ".." with nothing left to remove is dropped: "/../etc" stays under the root, and "a/../.."
// ends up empty. A relative path therefore loses the fact that it climbed, as "../x" becomes "x".
TEST(LexicalNormalisationTest, DotsAreResolvedWithoutTheFileSystem) {
  struct Case {
    std::string_view path;
    std::string_view normal;
  };
  const Case cases[] = {
      {"/repo/src/../README.md", "/repo/README.md"},
      {"/repo/./a//b/", "/repo/a/b"},
      {"/../etc", "/etc"},
      {"../x", "x"},
      {"a/../..", ""},
      {".", ""},
      {"/", "/"},
      {"src/a.rs", "src/a.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexically_normalised(fs::path(c.path)).generic_string(), c.normal);
  }
}

// A repository folder with a file, a folder and links inside it pointing in and out.
class ConfineTest : public ::testing::Test {
 protected:
  // `secret` is a sibling of `repo`, so links to it leave the repository while their own names lie
  // inside it. `inside.rs` is the counterpart, a link whose target stays inside.
  ConfineTest() {
    (void)dir_.write("repo/README.md", "# r\n");
    (void)dir_.write("repo/src/a.rs", "fn a() {}\n");
    (void)dir_.write("repo/src/b.rs", "fn b() {}\n");
    (void)dir_.write("secret/key.txt", "k\n");
    fs::create_symlink(dir_.path() / "secret" / "key.txt", repo() / "leak.txt");
    fs::create_directory_symlink(dir_.path() / "secret", repo() / "leakdir");
    fs::create_symlink(repo() / "src" / "a.rs", repo() / "inside.rs");
    fs::create_symlink(dir_.path() / "missing", repo() / "dangling");
  }

  [[nodiscard]] fs::path repo() const { return dir_.path() / "repo"; }

  TempDir dir_;
};

TEST_F(ConfineTest, PathsMustStayInTheRepositoryAlsoThroughLinks) {
  const PathConfineMiddleware confine(repo());
  const std::string inside_absolute = (repo() / "src" / "a.rs").string();
  const std::string outside_absolute = (dir_.path() / "secret" / "key.txt").string();
  struct Case {
    std::string raw;
    bool allowed;
  };
  // A name inside the repository is not enough: "leakdir/key.txt" is refused because its folder is
  // a link leading out, while "inside.rs" passes. A file need not exist yet, and an empty path
  // counts as the repository root.
  const Case cases[] = {
      {"../etc/passwd", false},
      {"src/../README.md", true},
      {outside_absolute, false},
      {inside_absolute, true},
      {"leak.txt", false},
      {"leakdir/key.txt", false},
      {"leakdir", false},
      {"inside.rs", true},
      {"dangling", true},
      {"src/not_yet.rs", true},
      {"", true},
      {".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::optional<std::string> reason = confine.check_path(c.raw);
    if (c.allowed) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      EXPECT_EQ(reason, outside_repo(c.raw));
    }
  }
}

TEST_F(ConfineTest, AScopeAllowsItsFilesAndTheFoldersOnTheWay) {
  const PathConfineMiddleware confine(repo(), {"src/a.rs"});
  struct Case {
    std::string_view raw;
    std::optional<std::string> reason;
  };
  // `src` passes because it leads to `src/a.rs`, but the repository root does not, whether written
  // as "" or ".". Whole path components are compared, so "sr" is no match for "src". The
  // repository check comes before the scope check, which gives "../x" the repository message.
  const Case cases[] = {
      {"src/a.rs", std::nullopt},  {"src", std::nullopt},
      {"./src/", std::nullopt},    {"src/b.rs", outside_scope("src/b.rs")},
      {"", outside_scope("")},     {".", outside_scope(".")},
      {"sr", outside_scope("sr")}, {"../x", outside_repo("../x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(confine.check_path(c.raw), c.reason);
  }
}

TEST_F(ConfineTest, ScopeEntriesThatNameNoFileAreDropped) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::set<std::string>> scope;
  };
  // Entries are trimmed and normalised, and absolute ones are dropped, as are those that normalise
  // to nothing, like "a/..". With no entry left, `scope()` is nullopt, just as for an empty list.
  const Case cases[] = {
      {{"  ", "/abs/x", ".", "a/.."}, std::nullopt},
      {{"../x", " src/a.rs ", "src/./b.rs"}, std::set<std::string>{"x", "src/a.rs", "src/b.rs"}},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.size());
    EXPECT_EQ(PathConfineMiddleware(repo(), c.entries).scope(), c.scope);
  }
}

TEST_F(ConfineTest, TheGateChecksEveryPathArgumentOfACall) {
  PathConfineMiddleware scoped(repo(), {"src/a.rs"});
  PathConfineMiddleware open(repo());
  // The home folder is set to a place beside the repository, so the denial for a "~" pattern has a
  // known path to compare with.
  const kelvane::testing::ScopedEnv home("HOME", (dir_.path() / "home").string());
  const std::string glob_inside = R"({"pattern":")" + (repo() / "src").string() + R"(/a.r?"})";
  struct Case {
    std::string_view name;
    PathConfineMiddleware* confine;
    std::string_view tool;
    std::string_view arguments;
    std::optional<std::string> denial;
  };
  // With a scope, a file tool must name at least one path as a string: an array, a number or a
  // relative glob pattern does not count. `trace_callers` is exempt and may run on a symbol alone.
  // Array elements that are not strings are skipped, and a later key is still checked when an
  // earlier one passes, as with `dir` after `path`.
  const Case cases[] = {
      {"allowed file", &scoped, "read_file", R"({"file_path":"src/a.rs"})", std::nullopt},
      {"paths array", &scoped, "grep", R"({"paths":["src/a.rs","src/b.rs"]})",
       outside_scope("src/b.rs")},
      {"non-string elements", &scoped, "grep", R"({"paths":[1,"src/a.rs",null]})", std::nullopt},
      {"first failing key", &scoped, "glob", R"({"path":"src","dir":"../up"})",
       outside_repo("../up")},
      {"no path under scope", &scoped, "list_directory", R"({})", std::string(kPathRequired)},
      {"only non-string path", &scoped, "read_file", R"({"path":3})", std::string(kPathRequired)},
      {"array arguments", &scoped, "grep", R"([1,2])", std::string(kPathRequired)},
      {"graph tool without path", &scoped, "trace_callers", R"({"symbol":"f"})", std::nullopt},
      {"not JSON", &scoped, "read_file", "{oops", std::nullopt},
      {"no scope, no path", &open, "list_directory", R"({})", std::nullopt},
      {"glob searching outside", &open, "glob", R"({"pattern":"/etc/*.conf"})",
       outside_repo("/etc")},
      {"glob from home", &open, "glob", R"({"pattern":"~/**/*.pem","path":"src"})",
       outside_repo((dir_.path() / "home").string())},
      {"glob inside", &scoped, "glob", glob_inside, std::nullopt},
      {"relative glob under scope", &scoped, "glob", R"({"pattern":"**/*.rs"})",
       std::string(kPathRequired)},
      {"no scope, outside", &open, "read_file", R"({"file":"/etc/passwd"})",
       outside_repo("/etc/passwd")},
  };
  kelvane::testing::ControlledTool tool;
  auto [events, sink] = kelvane::testing::RecordingSink::open();
  const kernel::RequestCtx requests(events, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ToolCall call{"c1", std::string(c.tool), std::string(c.arguments)};
    const kernel::BeforeOutcome outcome = c.confine->before(call, tool, requests);
    if (c.denial) {
      EXPECT_EQ(outcome, kernel::BeforeOutcome::deny(*c.denial));
    } else {
      // A call that passes is handed on to the next check; this gate does not approve it by
      // itself.
      EXPECT_TRUE(outcome.asks_next());
    }
  }
}

}  // namespace
}  // namespace vintrel::review
