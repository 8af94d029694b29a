/*
 * Checks how SessionService finds and orders sessions: text search, listings by folder, kind,
 * project and pin, and the counting and moving of project folders. Each test seeds rows with
 * chosen update times, calls the service and compares the returned ids in order, so a wrong sort
 * fails as surely as a wrong match. Several seeds are there to be left out, as near misses that a
 * looser query would return.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sessions/session_service.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

using vintrel::kernel::Message;
using namespace std::string_view_literals;

std::vector<std::string> ids_of(const std::vector<SessionMeta>& metas) {
  std::vector<std::string> ids;
  for (const SessionMeta& meta : metas) ids.push_back(meta.id);
  return ids;
}

// A hit wraps the session's meta together with its snippet, hence the extra step; the order of the
// hits is kept.
std::vector<std::string> ids_of(const std::vector<SessionSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SessionSearchHit& hit : hits) ids.push_back(hit.meta.id);
  return ids;
}

class ListingsTest : public ServiceTest {};

TEST_F(ListingsTest, SearchFindsLiteralTextOnBothPathsNewestFirst) {
  seed({.id = "ascii",
        .name = "构建",
        .messages = {Message::user("Fix the Build script"), Message::assistant("done", {})},
        .updated_at = 100});
  seed({.id = "cjk",
        .name = "贪吃蛇",
        .messages = {Message::user("帮我做一个贪吃蛇游戏")},
        .updated_at = 300});
  seed({.id = "percent",
        .name = "折扣",
        .messages = {Message::user("打 5% 的折")},
        .updated_at = 200});
  // Near miss for the query "5%": with % as a wildcard, the 5 in 512 would match as well.
  seed({.id = "digits",
        .name = "编号",
        .messages = {Message::user("第 512 号")},
        .updated_at = 250});
  seed({.id = "under",
        .name = "names",
        .messages = {Message::user("rename a_b to c")},
        .updated_at = 150});
  // Near miss for "a_b": with _ as a wildcard, axb would match too.
  seed({.id = "axb",
        .name = "other",
        .messages = {Message::user("rename axb to c")},
        .updated_at = 160});
  seed({.id = "quote",
        .name = "引号",
        .messages = {Message::user(R"(say "hi" now)")},
        .updated_at = 50});
  // Contains 贪吃蛇 like the session cjk but is newer, 400 against 300, so the shared queries show
  // the order.
  seed({.id = "snake2",
        .name = "蛇",
        .messages = {Message::user("蛇游戏和贪吃蛇")},
        .updated_at = 400});

  struct Case {
    std::string_view name;
    std::string_view query;
    std::vector<std::string> expected;
  };
  // Query length picks the path: three characters such as 贪吃蛇 go to MATCH, while 吃蛇 goes to LIKE.
  // Length is counted after cleaning, so 吃, NUL, 蛇 counts as two. The sv suffix keeps those NUL
  // bytes, where a plain literal would end at the first. Read as an operator, OR would have
  // returned ascii, cjk and snake2; as text it matches nothing.
  const Case cases[] = {
      {"ASCII, any letter case, MATCH path", "build SCRIPT", {"ascii"}},
      {"three CJK characters, MATCH path", "贪吃蛇", {"snake2", "cjk"}},
      {"two CJK characters, LIKE path", "吃蛇", {"snake2", "cjk"}},
      {"one CJK character, LIKE path", "蛇", {"snake2", "cjk"}},
      {"percent taken literally", "5%", {"percent"}},
      {"underscore taken literally, MATCH path", "a_b", {"under"}},
      {"underscore taken literally, LIKE path", "_", {"under"}},
      {"embedded quote, MATCH path", R"("hi")", {"quote"}},
      {"lone quote, LIKE path", R"(")", {"quote"}},
      {"FTS operators are text", "build OR 贪吃蛇", {}},
      {"white space around is trimmed", "  吃蛇 \n", {"snake2", "cjk"}},
      {"white space only finds nothing", " \t ", {}},
      {"a NUL byte is left out, MATCH path", "build\0 SCRIPT"sv, {"ascii"}},
      {"a NUL byte is not counted, LIKE path", "吃\0蛇"sv, {"snake2", "cjk"}},
      {"NUL bytes only find nothing", "\0\0\0"sv, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 50 is above the number of seeded sessions, so here a missing id means a missed
    // match and not a cut.
    auto hits = service_.search(c.query, 50, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), c.expected);
  }
}

TEST_F(ListingsTest, SearchCutsAtTheLimitAndFiltersByTheSessionsOwnFolder) {
  // Even numbers go to /work/a and odd ones to /work/b, with update times from 1000 to 1004, so s4
  // is the newest of the five.
  for (int i = 0; i < 5; ++i) {
    seed({.id = "s" + std::to_string(i),
          .working_dir = i % 2 == 0 ? "/work/a" : "/work/b",
          .messages = {Message::user("部署脚本 " + std::to_string(i))},
          .updated_at = 1000 + i});
  }
  // Newest of all and grouped under /work/a, but working in /wt/a. It leads the unfiltered search
  // and is absent from the one filtered by /work/a, since the filter compares the session's own
  // folder and not its group.
  seed({.id = "tree",
        .working_dir = "/wt/a",
        .messages = {Message::user("部署脚本 wt")},
        .updated_at = 2000,
        .group_dir = "/work/a"});

  auto limited = service_.search("部署脚本", 2, std::nullopt);
  ASSERT_TRUE(limited);
  EXPECT_EQ(ids_of(*limited), (std::vector<std::string>{"tree", "s4"}));

  // Two characters, so the folder filter is tried on the LIKE path, while the limit above was
  // tried with a longer query on MATCH.
  auto in_folder = service_.search("部署", 50, "/work/a");
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(ids_of(*in_folder), (std::vector<std::string>{"s4", "s2", "s0"}));

  // A limit of 0 means no hits, not an unlimited search.
  auto none = service_.search("部署脚本", 0, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ListingsTest, SearchHitsCarryASnippetWithEllipses) {
  const std::string before(40, 'a');
  const std::string after(40, 'b');
  seed({.id = "long", .name = "n", .messages = {Message::user(before + "需要修复" + after)}});
  auto hits = service_.search("需要修复", 10, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // Of the 40 characters on either side of the match 20 are kept, and an ellipsis marks each end
  // where text was cut off.
  EXPECT_EQ(hits->front().match_snippet,
            "…" + std::string(20, 'a') + "需要修复" + std::string(20, 'b') + "…");
  EXPECT_EQ(hits->front().meta.name, "n");
}

TEST_F(ListingsTest, ListsPutPinnedFirstLatestPinFirstThenNewest) {
  seed({.id = "old", .updated_at = 100});
  seed({.id = "new", .updated_at = 900});
  seed({.id = "pin-early", .updated_at = 50, .pinned_at = 500});
  seed({.id = "pin-late", .updated_at = 10, .pinned_at = 700});
  // Pinned latest of all but in another folder: missing from the folder listing, first in
  // list_pinned, which spans folders.
  seed({.id = "elsewhere", .working_dir = "/other", .updated_at = 999, .pinned_at = 999});

  auto listed = service_.list_by_working_dir("/work/app");
  ASSERT_TRUE(listed);
  // pin-late comes first although its update time, 10, is the lowest here: among pins the pin time
  // decides, and the update time orders the rest.
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"pin-late", "pin-early", "new", "old"}));

  auto pinned = service_.list_pinned();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(ids_of(*pinned), (std::vector<std::string>{"elsewhere", "pin-late", "pin-early"}));
}

// A pin time of 0 or less is stored as a pin, so the query puts it before the unpinned
// sessions; the list orders by the pin time with no pin counting as 0, so a pin at 0 sits among
// the unpinned sessions by its update time and one below 0 after them all.
TEST_F(ListingsTest, APinTimeThatIsNotPositiveIsOrderedAsANumber) {
  seed({.id = "old", .updated_at = 100});
  seed({.id = "zero-pin", .updated_at = 50, .pinned_at = 0});
  seed({.id = "new", .updated_at = 900});
  seed({.id = "negative-pin", .updated_at = 500, .pinned_at = -5});
  seed({.id = "pinned", .updated_at = 10, .pinned_at = 700});
  auto listed = service_.list_by_working_dir("/work/app");
  ASSERT_TRUE(listed);
  // The sort keys are 700 for pinned, 0 for new, old and zero-pin, and -5 for negative-pin. The
  // three at 0 fall back on their update times of 900, 100 and 50.
  EXPECT_EQ(ids_of(*listed),
            (std::vector<std::string>{"pinned", "new", "old", "zero-pin", "negative-pin"}));
}

TEST_F(ListingsTest, PinningMovesOnlyThePinNeverTheUpdateTime) {
  seed({.id = "a", .updated_at = 100});
  seed({.id = "b", .updated_at = 200});
  auto pinned = service_.set_pinned("a", true);
  ASSERT_TRUE(pinned) << pinned.error().display();
  // The pin time comes from the fixture's clock, while updated_at keeps its seeded 100. That is
  // why a returns to its place behind b once it is unpinned.
  EXPECT_EQ(pinned->pinned_at, static_cast<std::uint64_t>(kFixtureNowMs));
  EXPECT_EQ(pinned->updated_at, 100u);
  EXPECT_EQ(ids_of(*service_.list_by_working_dir("/work/app")),
            (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(service_.set_pinned("a", false));
  // Unpinning stores no value rather than 0, because a stored 0 would still count as a pin.
  EXPECT_EQ(stored("a").pinned_at, std::nullopt);
  EXPECT_EQ(stored("a").updated_at, 100);
  EXPECT_EQ(ids_of(*service_.list_by_working_dir("/work/app")),
            (std::vector<std::string>{"b", "a"}));

  auto missing = service_.set_pinned("gone", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);
}

TEST_F(ListingsTest, FolderListingFollowsLinksAndWorktreesButNotOtherFolders) {
  const std::filesystem::path real = dir_.path() / "real";
  const std::filesystem::path link = dir_.path() / "link";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, link);
  seed({.id = "by-target", .working_dir = real.string(), .updated_at = 300});
  seed({.id = "by-link", .working_dir = link.string(), .updated_at = 200});
  seed({.id = "worktree", .working_dir = "/wt/x", .updated_at = 100, .group_dir = real.string()});
  // Shares the leading text "real" with the listed folder and is the newest row, so matching by
  // bare string prefix would put it first.
  seed({.id = "beside", .working_dir = (dir_.path() / "realx").string(), .updated_at = 400});

  // Asking by the link finds rows stored under either spelling, and the worktree through its group
  // folder.
  auto through_link = service_.list_by_working_dir(link.string());
  ASSERT_TRUE(through_link);
  EXPECT_EQ(ids_of(*through_link), (std::vector<std::string>{"by-target", "by-link", "worktree"}));

  // A worktree session is listed under its group folder only, so asking for the folder it works in
  // gives nothing.
  auto worktree_folder = service_.list_by_working_dir("/wt/x");
  ASSERT_TRUE(worktree_folder);
  EXPECT_TRUE(worktree_folder->empty());

  // A folder that does not exist is an empty listing, not an error.
  auto gone = service_.list_by_working_dir("/no/such/folder");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

TEST_F(ListingsTest, ListsByKindAndProject) {
  seed({.id = "p1", .updated_at = 100, .project_id = "proj"});
  seed({.id = "p2", .updated_at = 200, .project_id = "other"});
  seed({.id = "g", .updated_at = 300, .kind = session_settings::SessionKind::General});
  EXPECT_EQ(ids_of(*service_.list_by_kind(SessionKind::General)), (std::vector<std::string>{"g"}));
  EXPECT_EQ(ids_of(*service_.list_by_kind(SessionKind::Project)),
            (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(ids_of(*service_.list_by_project("proj")), (std::vector<std::string>{"p1"}));
}

TEST_F(ListingsTest, CountsAndRelocatesAProjectsFolders) {
  seed({.id = "main", .working_dir = "/old", .project_id = "p"});
  // Linked to /old by its group folder alone. It counts as using that folder, and a move must
  // change its group while leaving its working folder at /wt/1.
  seed({.id = "tree", .working_dir = "/wt/1", .group_dir = "/old", .project_id = "p"});
  seed({.id = "foreign", .working_dir = "/old", .project_id = "q"});

  // All three rows, whatever their project; the count below leaves out foreign, which belongs to
  // q.
  EXPECT_EQ(*service_.count_sessions_using_dir("/old"), 3);
  EXPECT_EQ(*service_.count_project_sessions_using_dir("p", "/old"), 2);
  EXPECT_EQ(*service_.count_sessions_using_dir("/old/"), 0);  // taken as passed

  // Kept to show that a move changes folder columns without rewriting the body or making the
  // session look recently used.
  const std::string body_before = stored("main").body;
  const std::int64_t updated_before = stored("main").updated_at;
  auto moved = service_.relocate_project_dir("p", "/old", "/new");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(stored("main").working_dir, "/new");
  EXPECT_EQ(stored("main").body, body_before);
  EXPECT_EQ(stored("main").updated_at, updated_before);
  EXPECT_EQ(stored("tree").working_dir, "/wt/1");
  EXPECT_EQ(stored("tree").group_dir, "/new");
  EXPECT_EQ(stored("foreign").working_dir, "/old");
  // Nothing in the project refers to /old any more, so repeating the move succeeds and reports 0
  // rows.
  EXPECT_EQ(*service_.relocate_project_dir("p", "/old", "/new"), 0);
}

}  // namespace
}  // namespace kelvane::sessions
