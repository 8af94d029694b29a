/*
 * The tests drive the recorders for chat events, goal events, hook decisions and approvals, then
 * read the stored rows back over a raw connection. The SELECTs below fold a row into one text, so
 * a single comparison covers its values, its NULLs and the row order. The fixture's clock stamps
 * the rows, which makes the time predictable. The last two tests cover the approval lookup and
 * recorders whose database cannot be opened, set up or written to.
 */
#include "app/kernel_host/telemetry/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;
using kelvane::testing::ScopedEnv;

// In SQL, joining NULL with || makes the whole text NULL, so the nullable columns go through
// COALESCE and show up as the word NULL. That also keeps them apart from an empty text, which
// leaves two bars side by side. is_project and is_new share one field: 10 means a project session
// that is not new.
constexpr sqlite::Sql kChatRows =
    "SELECT id || '|' || kind || '|' || session_id || '|' || is_project || is_new || '|' || "
    "COALESCE(is_empty, 'NULL') || '|' || COALESCE(has_attach, 'NULL') || '|' || "
    "COALESCE(repo_host, 'NULL') || '|' || COALESCE(open_from, 'NULL') || '|' || "
    "COALESCE(model, 'NULL') || '|' || COALESCE(provider, 'NULL') || '|' || "
    "COALESCE(account_id, 'NULL') || '|' || started_at FROM chat_event_telemetry ORDER BY id";

constexpr sqlite::Sql kGoalRows =
    "SELECT kind || '|' || session_id || '|' || generation || '|' || COALESCE(status, 'NULL') || "
    "'|' || budget_window || ',' || iteration || ',' || window_iteration || ',' || "
    "active_elapsed_ms || ',' || main_tokens || ',' || evaluator_tokens || '|' || estimated || "
    "'|' || COALESCE(provider, 'NULL') || '|' || COALESCE(model, 'NULL') || '|' || "
    "COALESCE(reason_code, 'NULL') || '|' || COALESCE(stop_reason, 'NULL') || '|' || "
    "COALESCE(account_id, 'NULL') || '|' || ts FROM goal_telemetry ORDER BY id";

// The columns stand in another order than the fields of the record passed to
// record_approval_audit: there state comes third and wait_ms precedes tool.
constexpr sqlite::Sql kApprovalRows =
    "SELECT session_id || '|' || call_id || '|' || COALESCE(request_id, 'NULL') || '|' || "
    "COALESCE(tool, 'NULL') || '|' || COALESCE(command_name, 'NULL') || '|' || state || '|' || "
    "COALESCE(resolved_by, 'NULL') || '|' || COALESCE(wait_ms, 'NULL') || '|' || ts FROM "
    "approval_audit ORDER BY id";

constexpr sqlite::Sql kHookRows =
    "SELECT session_id || '|' || call_id || '|' || COALESCE(tool, 'NULL') || '|' || decision || "
    "'|' || ts FROM hook_audit ORDER BY id";

class RecordsTest : public TelemetryTest {
 protected:
  // The end of each expected row. It has to be the time that clock_ reports, so a recorder that
  // read the system clock instead would fail the comparison.
  std::string at() const { return std::to_string(kNowMs); }
};

// The two kinds share a table but fill different columns: an open stores is_empty and leaves
// has_attach, model and provider NULL, while a send stores has_attach and leaves is_empty NULL.
TEST_F(RecordsTest, ChatOpensAndSendsAreRecorded) {
  record_chat_open("s1", true, true, false, std::string("github.com"), std::string("sidebar"),
                   std::string("acct-1"), clock_);
  record_chat_open("s2", false, false, true, std::nullopt, std::nullopt, std::nullopt, clock_);
  record_chat_send("s1", true, false, true, "github.com", std::string("composer"),
                   std::string("glm-4.6"), std::string("sorbel"), std::string("acct-1"), clock_);
  // Here the optionals are present but empty, while the s3 call below passes none. Both give NULL
  // for open_from, model and provider; the account id alone tells them apart, as an empty text
  // against NULL.
  record_chat_send("s2", false, true, false, "", std::string(""), std::string(""), std::string(""),
                   std::string(""), clock_);
  record_chat_send("s3", false, false, false, "", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, clock_);
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, kChatRows),
            (Names{
                "1|chat_open|s1|11|0|NULL|github.com|sidebar|NULL|NULL|acct-1|" + at(),
                // An absent repo host is the empty text, not NULL.
                "2|chat_open|s2|00|1|NULL||NULL|NULL|NULL|NULL|" + at(),
                "3|chat_send|s1|10|NULL|1|github.com|composer|glm-4.6|sorbel|acct-1|" + at(),
                // Empty open-from, model and provider say nothing; the account id is kept.
                "4|chat_send|s2|01|NULL|0||NULL|NULL|NULL||" + at(),
                "5|chat_send|s3|00|NULL|0||NULL|NULL|NULL|NULL|" + at(),
            }));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(RecordsTest, GoalEventsAreRecordedWithTheControllersAndTheGoalsFacts) {
  const GoalControllerFacts controller{"s1", 3, "sorbel", "glm-4.6", "acct-1"};
  const GoalCounters goal{5, 12, 2, 90'000, 48'000};
  // Five counters come from the GoalCounters and the sixth from the argument 1'500, which gives
  // 5,12,2,90000,48000,1500; the true after it becomes estimated = 1.
  record_goal_telemetry(controller, "goal_iteration", goal, std::string("active"),
                        std::string("tests_failing"), std::nullopt, 1'500, true, clock_);
  record_goal_telemetry(GoalControllerFacts{"s2", 1, std::nullopt, std::nullopt, std::nullopt},
                        "goal_set", goal, std::nullopt, std::nullopt, std::nullopt, 0, false,
                        clock_);
  record_goal_telemetry(controller, "goal_pause", GoalCounters{}, std::string("paused"),
                        std::nullopt, std::string("user_pause"), 0, false, clock_);
  sqlite::Connection db = raw();
  EXPECT_EQ(
      texts(db, kGoalRows),
      (Names{
          "goal_iteration|s1|3|active|5,12,2,90000,48000,1500|1|sorbel|glm-4.6|"
          "tests_failing|NULL|acct-1|" +
              at(),
          // Without status, reason and stop reason those are NULL; the counters stay.
          "goal_set|s2|1|NULL|5,12,2,90000,48000,0|0|NULL|NULL|NULL|NULL|NULL|" + at(),
          "goal_pause|s1|3|paused|0,0,0,0,0,0|0|sorbel|glm-4.6|NULL|user_pause|acct-1|" + at(),
      }));
}

TEST_F(RecordsTest, HookAndApprovalAuditsAreRecorded) {
  record_hook_audit({"s1", "call-1", "block", "bash"}, clock_);
  record_hook_audit({"s1", "call-2", "post_rewrite", std::nullopt}, clock_);
  record_approval_audit({"s1", "call-1", "pending", 7, std::nullopt, "bash", "git", std::nullopt},
                        clock_);
  // The decision is appended as a second row for call-1, with its wait of 2300 ms, and the pending
  // row stays as it was. Code that reads this table has to expect several rows per call.
  record_approval_audit({"s1", "call-1", "approved_once", 7, 2'300, "bash", "git", "user"}, clock_);
  record_approval_audit({"s1", "call-3", "timed_out", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, "delivery_timeout"},
                        clock_);
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, kHookRows),
            (Names{"s1|call-1|bash|block|" + at(), "s1|call-2|NULL|post_rewrite|" + at()}));
  EXPECT_EQ(texts(db, kApprovalRows),
            (Names{"s1|call-1|7|bash|git|pending|NULL|NULL|" + at(),
                   "s1|call-1|7|bash|git|approved_once|user|2300|" + at(),
                   "s1|call-3|NULL|NULL|NULL|timed_out|delivery_timeout|NULL|" + at()}));
  EXPECT_TRUE(logs_.lines().empty());
}

// The lookup answers true once the pair has approved_once or approved_always on record, even with
// a pending row beside it. The other states tried here count as no approval.
TEST_F(RecordsTest, AnApprovedApprovalIsFoundOnlyForItsSessionAndCall) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> states;  // recorded for session s1, call c1
    bool approved;
  };
  const Case cases[] = {
      {"nothing recorded", {}, false},
      {"approved once", {"pending", "approved_once"}, true},
      {"approved always", {"pending", "approved_always"}, true},
      {"pending then denied", {"pending", "denied"}, false},
      {"timed out", {"pending", "timed_out"}, false},
      {"cancelled", {"pending", "cancelled"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own empty home, since they all use s1 and c1: an approved row left by an
    // earlier case would make the denied one come out true.
    kelvane::testing::TempDir dir;
    ScopedEnv vintrel_home("VINTREL_HOME", dir.path().string());
    for (std::string_view state : c.states) {
      record_approval_audit({"s1", "c1", std::string(state), std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt},
                            clock_);
    }
    EXPECT_EQ(has_approved_approval("s1", "c1"), c.approved);
    // These two checks vary one key at a time, so in the approved cases a lookup that ignored the
    // call or the session would be caught.
    EXPECT_FALSE(has_approved_approval("s1", "c2"));
    EXPECT_FALSE(has_approved_approval("s2", "c1"));
  }
  {
    // An unreadable audit counts as no approval, and says nothing.
    const auto file = dir_.write("not-a-folder", "");
    ScopedEnv vintrel_home("VINTREL_HOME", file.string());
    EXPECT_FALSE(has_approved_approval("s1", "c1"));
  }
  EXPECT_TRUE(logs_.lines().empty());
}

// Each recorder has to return normally from all three failures; an exception that escaped would
// fail the test. The printed line is what tells of the lost row.
TEST_F(RecordsTest, AFailingOpenSchemaOrWriteIsPrintedAndNeverReachesTheCaller) {
  struct Case {
    std::string_view name;
    std::function<void()> call;
    // A trigger that aborts the insert into the recorder's own table. SQLite reports the text
    // given to RAISE as the error message, which is how "refused" ends up in the log line.
    sqlite::Sql refuse_write;
    std::string_view write_failed;
  };
  const Case cases[] = {
      {"chat_open",
       [&] {
         record_chat_open("s1", false, false, false, std::nullopt, std::nullopt, std::nullopt,
                          clock_);
       },
       "CREATE TRIGGER refuse BEFORE INSERT ON chat_event_telemetry BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "[telemetry] chat_open 写入失败：refused"},
      {"chat_send",
       [&] {
         record_chat_send("s1", false, false, false, "", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, clock_);
       },
       "CREATE TRIGGER refuse BEFORE INSERT ON chat_event_telemetry BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "[telemetry] chat_send 写入失败：refused"},
      {"goal_telemetry",
       [&] {
         record_goal_telemetry(GoalControllerFacts{"s1", 0, {}, {}, {}}, "goal_set", GoalCounters{},
                               std::nullopt, std::nullopt, std::nullopt, 0, false, clock_);
       },
       "CREATE TRIGGER refuse BEFORE INSERT ON goal_telemetry BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "[telemetry] goal_telemetry 写入失败：refused"},
      {"hook_audit",
       [&] {
         record_hook_audit({"s1", "c1", "block", {}}, clock_);
       },
       "CREATE TRIGGER refuse BEFORE INSERT ON hook_audit BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "[telemetry] hook_audit 写入失败：refused"},
      {"approval_audit",
       [&] {
         record_approval_audit({"s1", "c1", "pending", {}, {}, {}, {}, {}}, clock_);
       },
       "CREATE TRIGGER refuse BEFORE INSERT ON approval_audit BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "[telemetry] approval_audit 写入失败：refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Names lines =
        failing_calls(c.call, "SELECT 1", c.refuse_write, [](sqlite::Connection& db) {
          // Nothing was written by any of the three calls.
          EXPECT_EQ(number(db,
                           "SELECT (SELECT count(*) FROM chat_event_telemetry) + (SELECT count(*) "
                           "FROM goal_telemetry) + (SELECT count(*) FROM hook_audit) + (SELECT "
                           "count(*) FROM approval_audit)"),
                    0);
        });
    // The order is that of the failures: opening the file, creating the tables, then inserting.
    // Each call stops at its failing step and prints one line, and the first two lines read the
    // same for every recorder.
    EXPECT_EQ(lines, (Names{"[telemetry] 打开库失败：unable to open database file",
                            "[telemetry] 建表失败：no such column: session_id",
                            std::string(c.write_failed)}));
  }
}

}  // namespace
}  // namespace kelvane::telemetry
