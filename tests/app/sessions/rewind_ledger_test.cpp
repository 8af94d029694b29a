// The rewind-point ledger's caps and the start-up sweep of the rewind store, on a real database
// and real folders in the case's temporary HOME.
#include "app/sessions/rewind_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;

// Drives the ledger through SessionService, and the sweep both through the service and by calling
// sweep_snapshot_dirs directly. Rows are written by the service and store folders by hand; the
// checks then read the database and the disk, so they see the effect and not just the return
// value. Sessions are seeded before the sweep, because a store folder whose id has no session row
// counts as an orphan.
class RewindLedgerTest : public ServiceTest {
 protected:
  SessionService service() const { return SessionService(db_path()); }
  // Opens its own connection for each query, so it reads what the service has committed.
  std::int64_t count(sqlite::Sql sql) {
    sqlite::Connection db = open_store();
    return number(db, sql);
  }
  stdfs::path store() const { return dir_.path() / ".config" / "kelvane" / "rewind-store"; }
};

TEST_F(RewindLedgerTest, CapsKeepTheNewestPointsAndTheNewestWithTrees) {
  // Turn 0 and 1 share a creation time: the smaller turn id goes first.
  for (std::int64_t turn = 0; turn <= kMaxRewindPoints; ++turn) {
    // One row more than the cap is recorded. Turns 0 and 1 both get time 1, so time alone cannot
    // decide which of them goes.
    ASSERT_TRUE(service().record_rewind_point("/w", "s1", turn, turn, "p", turn == 0 ? 1 : turn));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_rewind_points"), kMaxRewindPoints);
  EXPECT_EQ(count("SELECT MIN(turn_id) FROM session_rewind_points"), 1);

  // One row past the tree cap: 200 goes and 201 becomes the smallest turn that still has a tree.
  for (std::int64_t turn = 200; turn <= 200 + kMaxPointsWithTrees; ++turn) {
    ASSERT_TRUE(service().record_rewind_point_with_trees("/w", "s1", turn, turn, "p", turn, "aaaa",
                                                         std::nullopt, R"(["a"])"));
  }
  ASSERT_TRUE(service().record_rewind_point("/w", "s1", 500, 500, "p", 500));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_rewind_points WHERE before_tree IS NOT NULL"),
            kMaxPointsWithTrees);
  EXPECT_EQ(count("SELECT MIN(turn_id) FROM session_rewind_points WHERE before_tree IS NOT NULL"),
            201);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_rewind_points"), kMaxRewindPoints);
}

TEST_F(RewindLedgerTest, SweepRemovesOrphansOversizedAndAbandonedAndClearsTheirTrees) {
  seed({.id = "big"});
  seed({.id = "gone"});
  seed({.id = "kept"});
  ASSERT_TRUE(service().record_rewind_point_with_trees("/w", "big", 1, 4, "prompt", 1, "aaaa",
                                                       "bbbb", R"(["x"])"));
  // 1,572,864 bytes are 1.5 MiB, and the report line gives 1 MB: the freed size is rounded down.
  dir_.write(".config/kelvane/rewind-store/ws1/orphan/data", std::string(1'572'864, 'x'));
  dir_.write(".config/kelvane/rewind-store/ws1/kept/data", "x");
  dir_.write(".config/kelvane/rewind-store/ws2/gone/kelvane-abandoned", "");
  dir_.write(".config/kelvane/rewind-store/ws2/not an id/data", "x");
  const stdfs::path outside = dir_.path() / "outside";
  dir_.write("outside/keep", "x");
  stdfs::create_directory_symlink(outside, store() / "ws1" / "linked");

  auto line = service().sweep_rewind_stores();
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(*line, "孤儿 1 个，超大 0 个，超时遗留 1 个，释放 1 MB");
  EXPECT_FALSE(stdfs::exists(store() / "ws1" / "orphan"));
  EXPECT_FALSE(stdfs::exists(store() / "ws2" / "gone"));
  EXPECT_TRUE(stdfs::exists(store() / "ws1" / "kept" / "data"));
  EXPECT_TRUE(stdfs::exists(store() / "ws2" / "not an id" / "data"));
  EXPECT_TRUE(stdfs::exists(outside / "keep"));

  dir_.write(".config/kelvane/rewind-store/ws3/big/data", std::string(2048, 'x'));
  sqlite::Connection db = open_store();
  // The id big is in the live list, yet its 2048 bytes exceed the limit of 1024: being live does
  // not protect a store from the size rule.
  const SweepReport report = sweep_snapshot_dirs(store(), {"big", "kept"}, 1024);
  EXPECT_EQ(report.oversized, std::vector<std::string>{"big"});
  EXPECT_FALSE(stdfs::exists(store() / "ws3"));  // emptied workspace folder
  // The direct sweep got no database, so the ledger row still names trees of the deleted store
  // until this call clears them. The row itself stays, with its prompt.
  ASSERT_TRUE(clear_rewind_point_trees(db, "big"));
  EXPECT_EQ(texts(db, "SELECT prompt_number || ' ' || prompt_preview || ' ' || files_json || ' ' "
                      "|| (before_tree IS NULL) FROM session_rewind_points"),
            std::vector<std::string>{"4 prompt [] 1"});

  EXPECT_EQ(sweep_report_line({}), "孤儿 0 个，超大 0 个，超时遗留 0 个，释放 0 MB");
  // With an empty id list kept would be an orphan; the callback that claims it holds the folder
  // back.
  const SweepReport held =
      sweep_snapshot_dirs(store(), {}, 1024, [](std::string_view id) { return id == "kept"; });
  EXPECT_EQ(held.orphans, 0u);
  EXPECT_TRUE(stdfs::exists(store() / "ws1" / "kept"));
}

}  // namespace
}  // namespace kelvane::sessions
