// The reads of the rewind-point ledger and the records of the rewind list, on a real database in
// the case's temporary HOME, with rows written by the ledger's own writer.
#include "app/sessions/rewind_listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/sessions/rewind_ledger.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

// Writes rows with the ledger's own writer and reads them back through the listing, lookup and
// retention queries, on one connection that lives as long as the case. Because the writer applies
// the caps while it records, a case that writes many rows also tests which of them survive. Times
// and turn ids are chosen by hand, so that order, ties and bounds can be told apart.
class RewindListingTest : public ServiceTest {
 protected:
  // The defaults describe a conversation-only row of session s1, so a case names just the fields
  // it is about.
  struct Row {
    std::int64_t turn;
    std::int64_t prompt;
    std::int64_t created_at;
    std::optional<std::string> before{};
    std::optional<std::string> after{};
    std::string files = "[]";
    std::string session = "s1";
  };

  // The preview is built from the turn id ("prompt 7" for turn 7), which lets a lookup test tell
  // which row it got. A failed ASSERT leaves this helper but not the calling test.
  void record(sqlite::Connection& db, const Row& row) {
    auto recorded = record_point_with_trees(db, row.session, row.turn, row.prompt,
                                            "prompt " + std::to_string(row.turn), row.created_at,
                                            row.before, row.after, row.files);
    ASSERT_TRUE(recorded) << recorded.error().message;
  }

  // Opened while the fixture is constructed, after its base class, so the temporary folder of the
  // base must already be usable by then.
  sqlite::Connection db_ = open_store();
};

TEST_F(RewindListingTest, ListsNewestFirstWithCodeFlagsAndFiles) {
  // The extra key "x" is accepted and dropped: it is absent from the JSON that this row gives
  // further down.
  record(db_, {.turn = 1,
               .prompt = 1,
               .created_at = 100,
               .before = "aaaa",
               .files = R"([{"path":"a.txt","additions":2,"deletions":1,"binary":false,"x":1}])"});
  record(db_, {.turn = 2, .prompt = 2, .created_at = 200, .after = "bbbb"});
  record(db_, {.turn = 4, .prompt = 3, .created_at = 300, .files = "not json"});
  // Turn 3 is recorded after turn 4 with the same time, so neither insertion order nor time can
  // explain why 4 is listed first.
  record(db_, {.turn = 3,
               .prompt = 3,
               .created_at = 300,
               .files = R"([{"path":"a.txt","additions":2,"deletions":1}])"});
  // The newest row of the whole table, in another session: without the session filter it would
  // head the list.
  record(db_, {.turn = 9, .prompt = 9, .created_at = 999, .session = "other"});

  auto points = list_points(db_, "s1");
  ASSERT_TRUE(points) << points.error().message;
  ASSERT_EQ(points->size(), 4u);
  // Equal creation times: the greater turn id first.
  EXPECT_EQ((*points)[0].turn_id, 4);
  EXPECT_EQ((*points)[1].turn_id, 3);
  EXPECT_EQ((*points)[2].turn_id, 2);
  EXPECT_EQ((*points)[3].turn_id, 1);
  EXPECT_FALSE((*points)[0].has_code);
  EXPECT_TRUE((*points)[0].files.empty());  // not JSON
  EXPECT_TRUE((*points)[1].files.empty());  // a file without "binary" fails the whole array
  EXPECT_TRUE((*points)[2].has_code);       // only an after tree
  EXPECT_TRUE((*points)[3].has_code);       // only a before tree
  EXPECT_EQ((*points)[3].files,
            (std::vector<RewindFileView>{{.path = "a.txt", .additions = 2, .deletions = 1}}));

  // Compares whole dumped strings, so key names, key order and the explicit null for an absent
  // reason are all fixed here.
  const RewindPointsResult result{{(*points)[3]}, std::nullopt};
  EXPECT_EQ(vintrel::json::dump(to_json(result)),
            R"({"points":[{"turn_id":1,"prompt_number":1,"prompt_preview":"prompt 1",)"
            R"("has_code":true,"files":[{"path":"a.txt","additions":2,"deletions":1,)"
            R"("binary":false}]}],"code_unavailable":null})");
  EXPECT_EQ(vintrel::json::dump(to_json(RewindPointsResult{{}, "原因"})),
            R"({"points":[],"code_unavailable":"原因"})");
}

TEST_F(RewindListingTest, LookupsByOrdinalAndByTime) {
  record(db_, {.turn = 5, .prompt = 2, .created_at = 100, .before = "b5", .after = "a5"});
  // Turns 5 and 7 share prompt number 2. The lookup by ordinal returns the later one, turn 7 at
  // time 150.
  record(db_, {.turn = 7, .prompt = 2, .created_at = 150, .before = "b7"});
  record(db_, {.turn = 8, .prompt = 3, .created_at = 200, .after = "a8"});
  record(db_, {.turn = 9, .prompt = 4, .created_at = 300});

  auto shared = find_point_by_ordinal(db_, "s1", 2);
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ(**shared, (RewindPointRecord{.prompt_preview = "prompt 7",
                                         .before_tree = "b7",
                                         .after_tree = std::nullopt,
                                         .turn_id = 7,
                                         .prompt_number = 2,
                                         .created_at = 150}));
  // An unknown ordinal is a success that holds an empty optional, which callers must tell apart
  // from a failed query.
  auto missing = find_point_by_ordinal(db_, "s1", 42);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string_view name;
    std::int64_t since;
    std::optional<std::string> expected;
  };
  // After trees exist at times 100 (a5) and 200 (a8). The bound is inclusive, so 200 still finds
  // a8; with 201 just turn 9 is in range, and it has no after tree, so the result is empty.
  for (const Case& c :
       {Case{"newest after tree", 0, "a8"}, Case{"row exactly at the bound", 200, "a8"},
        Case{"rows without after tree are skipped", 201, std::nullopt},
        Case{"older bound", 101, "a8"}}) {
    SCOPED_TRACE(c.name);
    auto latest = latest_after_tree_since(db_, "s1", c.since);
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(*latest, c.expected);
  }

  auto kept = load_tree_points_for_retain(db_, "s1");
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->size(), 3u);  // oldest first, only rows with a tree
  EXPECT_EQ((*kept)[0].turn_id, 5u);
  EXPECT_EQ((*kept)[0].before_tree, "b5");
  EXPECT_EQ((*kept)[0].after_tree, "a5");
  EXPECT_EQ((*kept)[1].turn_id, 7u);
  EXPECT_EQ((*kept)[1].after_tree, std::nullopt);
  EXPECT_EQ((*kept)[2].prompt_preview, "prompt 8");
  EXPECT_TRUE((*kept)[2].files.empty());

  // One tree row with a negative turn id makes the whole load fail. It is not skipped, so the
  // caller cannot mistake a partial list for the full set of points to retain.
  record(db_, {.turn = -1, .prompt = 1, .created_at = 50, .before = "bad"});
  EXPECT_FALSE(load_tree_points_for_retain(db_, "s1"));
}

TEST_F(RewindListingTest, CapsDeleteTheOldestWholeRowsAndKeepOlderConversationRows) {
  // Ten conversation-only rows, then 21 with trees: the tree cap removes the oldest tree row
  // entirely and leaves the older conversation rows.
  for (std::int64_t turn = 1; turn <= 10; ++turn) {
    record(db_, {.turn = turn, .prompt = turn, .created_at = turn});
  }
  for (std::int64_t turn = 100; turn <= 120; ++turn) {
    record(db_, {.turn = turn, .prompt = turn, .created_at = turn, .before = "b", .after = "a"});
  }
  auto points = list_points(db_, "s1");
  ASSERT_TRUE(points);
  // 10 + 21 rows, less turn 100, which the tree cap removed: 30.
  ASSERT_EQ(points->size(), 30u);
  EXPECT_EQ(points->back().turn_id, 1);
  std::int64_t with_code = 0;
  for (const RewindPointView& point : *points) {
    if (point.has_code) ++with_code;
    EXPECT_NE(point.turn_id, 100);
  }
  EXPECT_EQ(with_code, kMaxPointsWithTrees);

  // Recording a turn again replaces its row and changes no count.
  record(db_, {.turn = 120, .prompt = 120, .created_at = 500, .before = "c"});
  ASSERT_EQ(list_points(db_, "s1")->size(), 30u);

  // The 101st row takes exactly the oldest one.
  for (std::int64_t turn = 200; turn < 271; ++turn) {
    record(db_, {.turn = turn, .prompt = turn, .created_at = turn});
  }
  auto full = list_points(db_, "s1");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 100u);
  EXPECT_EQ(full->back().turn_id, 2);
  // Turn 120 was recorded again with time 500, so it comes before turn 270, whose time is 270: the
  // order follows the time and not the turn id.
  EXPECT_EQ(full->front().turn_id, 120);
}

}  // namespace
}  // namespace kelvane::sessions
