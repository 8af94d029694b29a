// The export loop against a loopback collector that checks every signature with the openssl
// program and answers 503 and then 204: positions move only once a batch was accepted, nothing is
// lost and nothing delivered goes twice, and nothing is sent while export is off. The schedule
// runs on the manual clock.
#include "app/kernel_host/telemetry_export/export_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry_export/sources.h"
#include "app/telemetry_env/telemetry_env.h"
#include "app/ui_preferences/ui_preferences.h"
#include "tests/app/kernel_host/telemetry_export/export_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/fake_collector.h"

namespace kelvane::telemetry_export {
namespace {

using kelvane::testing::FakeCollector;

// 0x00..0x1f.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same key as kKey in the form check_signature takes; the two have to change together.
constexpr std::string_view kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The reports of a running loop, waited for one by one.
class Ticks {
 public:
  // The loop calls this through after_tick while the test may be blocked in wait_for. Adding under
  // the mutex keeps the waiting side from missing a report between its check and its sleep.
  void add(const TickReport& report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  // The `n`-th report (from 1), once the loop has made it.
  TickReport wait_for(std::size_t n) {
    // A unique_lock is needed because the condition variable releases the mutex while it waits;
    // otherwise add could never get in.
    std::unique_lock lock(mutex_);
    // The real-time cap only keeps a broken loop from holding the suite; it never paces a test.
    const bool made =
        changed_.wait_for(lock, std::chrono::minutes(2), [&] { return reports_.size() >= n; });
    EXPECT_TRUE(made) << "the loop made no tick " << n;
    // Reports are numbered from 1, so the fourth is reports_[3]. After a timeout a default report
    // is returned instead of reading past the end. The copy is made under the lock, so a later add
    // that moves the vector's storage does not affect it.
    return made ? reports_[n - 1] : TickReport{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TickReport> reports_;
};

// Each test starts with nine rows across seven tables and a collector of its own. state() serves
// tests that call export_once directly, and loop() those that run the scheduled task; both use the
// same key and the fixture's manual clock.
class ExportLoopTest : public ExportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvane::testing::find_program("openssl"))
        << "the openssl program is not installed (scripts/setup)";
    // The base fixture creates app_telemetry, which the inserts below need.
    ExportTest::SetUp();
    sqlite::Connection db = raw();
    // Two turns, two tool calls and one row in each of five other tables. Their times run from 1
    // to 9 in the order of kAllKinds, which the batches are compared with.
    for (const sqlite::Sql insert : {
             sqlite::Sql("INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, "
                         "duration_ms, stop_reason, rounds, used_tokens, context_window, "
                         "new_messages) VALUES ('s', 1, 0, 1, 1, 'Done', 1, 1, 1, 1)"),
             sqlite::Sql("INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, "
                         "duration_ms, stop_reason, rounds, used_tokens, context_window, "
                         "new_messages) VALUES ('s', 2, 0, 2, 1, 'Done', 1, 1, 1, 1)"),
             sqlite::Sql("INSERT INTO tool_telemetry (session_id, call_id, tool, started_at, "
                         "duration_ms, is_error, output_len, sensitive) VALUES ('s', 'c1', 'bash', "
                         "3, 1, 0, 1, 0)"),
             sqlite::Sql("INSERT INTO tool_telemetry (session_id, call_id, tool, started_at, "
                         "duration_ms, is_error, output_len, sensitive) VALUES ('s', 'c2', 'grep', "
                         "4, 1, 0, 1, 0)"),
             sqlite::Sql("INSERT INTO app_telemetry VALUES ('open:l', 'open', 5, NULL, '{}')"),
             sqlite::Sql("INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, "
                         "started_at) VALUES ('chat_send', 's', 0, 0, 6)"),
             sqlite::Sql("INSERT INTO goal_telemetry (kind, session_id, generation, ts) VALUES "
                         "('goal_start', 's', 1, 7)"),
             sqlite::Sql("INSERT INTO approval_audit (session_id, call_id, state, ts) VALUES "
                         "('s', 'c1', 'approved', 8)"),
             sqlite::Sql("INSERT INTO hook_audit (session_id, call_id, decision, ts) VALUES "
                         "('s', 'c2', 'allow', 9)"),
         }) {
      exec(db, insert);
    }
  }

  ExportState state() {
    vintrel::http::HttpClientBuilder builder;
    // Without this, a proxy configured on the machine could catch the requests meant for the
    // loopback collector.
    builder.proxies_off = true;
    auto client = builder.build();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is recorded
    // here and a null client goes into the state.
    EXPECT_TRUE(client);
    // The state holds a pointer to clock_, so it must not outlive the fixture. The fixed device
    // and version let the log checks below compare whole lines.
    return ExportState{.config = {.key_id = "kid", .key_b64 = std::string(kKey)},
                       .envelope = {.device_id = "dev",
                                    .launch_id = "l",
                                    .app_version = "2.4.5",
                                    .os = "linux",
                                    .arch = "x86_64"},
                       .client = client ? *client : nullptr,
                       .db_path = db_path(),
                       .clock = &clock_};
  }

  // The callbacks keep references to the fixture and to ticks, so both must outlive the task. The
  // tests therefore declare Ticks outside the block that holds the task.
  LoopSettings loop(const Environment& env, Ticks& ticks) {
    LoopSettings settings;
    settings.clock = &clock_;
    settings.env = env;
    settings.signing = {.key_id = "kid", .sign_key = std::string(kKey)};
    settings.http.proxies_off = true;
    settings.endpoint_url = [this] {
      return collector_.url();
    };
    settings.check_unclean_shutdown = [this] {
      ++unclean_checks_;
    };
    settings.after_tick = [&ticks](const TickReport& report) {
      ticks.add(report);
    };
    return settings;
  }

  // Reading all positions into one map lets a test compare them in a single check, so an
  // unexpected move in any table shows up.
  std::map<std::string, std::int64_t> cursors() {
    sqlite::Connection db = raw();
    std::map<std::string, std::int64_t> out;
    for (const std::string_view table : kSourceTables)
      out[std::string(table)] = get_cursor(db, table);
    return out;
  }

  std::int64_t queued(sqlite::Sql count) {
    sqlite::Connection db = raw();
    return number(db, count);
  }

  // Returns the event_id of each line in the order sent. These are kinds such as "tool_call", so
  // they repeat within a batch. A line that is not JSON, or lacks the field, throws and fails the
  // test.
  static std::vector<std::string> event_ids(const std::string& body) {
    std::vector<std::string> ids;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      ids.push_back(nlohmann::json::parse(line).at("event_id").get<std::string>());
    }
    return ids;
  }

  FakeCollector collector_;
  // A plain int that the loop's callback increments; the test reads it only after the block
  // holding the task has closed.
  int unclean_checks_ = 0;
};

const std::vector<std::string> kAllKinds = {
    "llm_chat",  "llm_chat",   "tool_call",           "tool_call",    "open",
    "chat_send", "goal_start", "approval_transition", "hook_decision"};

// The first pass is refused and must leave both rows and positions alone; the second sends the
// same nine events and only then moves on. Two further passes check that an empty queue posts
// nothing and that a new row goes alone.
TEST_F(ExportLoopTest, ARefusedBatchIsSentAgainWholeAndPositionsMoveOnlyOnAcceptance) {
  // Answers are used in the order queued. The 2000-character body is longer than what the error
  // and the log keep, so the cut to 500 can be seen.
  collector_.answer(503, std::string(2000, 'x'));
  collector_.answer(204);
  const ExportState exporter = state();
  const vintrel::CancellationToken cancel;
  const auto before = cursors();

  auto refused = export_once(exporter, collector_.url(), cancel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("收集服务返回 503 Service Unavailable（耗时 "))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("ms，响应体：" + std::string(500, 'x') + "）"));
  EXPECT_EQ(classify_export_err(refused.error()), "http_status");
  EXPECT_EQ(cursors(), before);
  // Tool and app rows are deleted once delivered, so for these two tables the row count, not the
  // position, shows that nothing was given up.
  EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 2);
  EXPECT_EQ(queued("SELECT COUNT(*) FROM app_telemetry"), 1);

  auto delivered = export_once(exporter, collector_.url(), cancel);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 9u);

  ASSERT_TRUE(collector_.wait_for_batches(2));
  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& batch : batches) {
    EXPECT_EQ(batch.method, "POST");
    EXPECT_EQ(batch.target, "/api/v1/events");
    EXPECT_EQ(batch.header("content-type"), "application/x-ndjson");
    EXPECT_EQ(batch.header("x-kelvane-schema"), "1");
    EXPECT_EQ(FakeCollector::check_signature(batch, kKeyHex), "");
    EXPECT_EQ(event_ids(batch.body), kAllKinds);
  }
  // The same rows, the same events: the collector can drop the repeat by its event UUIDs.
  EXPECT_EQ(batches[0].body, batches[1].body);
  // The manual clock has not moved and the body is the same, so the nonce is what sets the two
  // signed requests apart.
  EXPECT_NE(batches[0].header("X-Kelvane-Nonce"), batches[1].header("X-Kelvane-Nonce"));

  // The tool and app positions stay at 0 because those tables are emptied on delivery. The others
  // keep their rows and advance, as turn_telemetry does to 2 after its two turns.
  const std::map<std::string, std::int64_t> after = {
      {"turn_telemetry", 2}, {"tool_telemetry", 0},
      {"app_telemetry", 0},  {"chat_event_telemetry", 1},
      {"goal_telemetry", 1}, {"approval_audit", 1},
      {"hook_audit", 1}};
  EXPECT_EQ(cursors(), after);
  EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 0);
  EXPECT_EQ(queued("SELECT COUNT(*) FROM app_telemetry"), 0);
  EXPECT_EQ(queued("SELECT COUNT(*) FROM turn_telemetry"), 2);

  // Nothing new: nothing is posted. One new row: only it goes.
  auto idle = export_once(exporter, collector_.url(), cancel);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 0u);
  EXPECT_EQ(collector_.batches().size(), 2u);
  {
    sqlite::Connection db = raw();
    exec(db, "INSERT INTO hook_audit (session_id, call_id, decision, ts) VALUES ('s', 'c3', "
             "'block', 10)");
  }
  // The idle pass used no answer, so this one is queued just for the new row.
  collector_.answer(204);
  auto one = export_once(exporter, collector_.url(), cancel);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, 1u);
  ASSERT_TRUE(collector_.wait_for_batches(3));
  EXPECT_EQ(event_ids(collector_.batches()[2].body), std::vector<std::string>{"hook_decision"});

  // The expected line is built from the batch really received, so the logged byte count must equal
  // the body size. elapsed_ms is 0 because the manual clock stands still during a request.
  const std::string log = export_log();
  EXPECT_NE(log.find("fail kind=http_status endpoint=" + collector_.url() +
                     " events=9 bytes=" + std::to_string(batches[0].body.size()) +
                     " status=503 Service Unavailable elapsed_ms=0 signed=yes device=dev "
                     "app=2.4.5 sign_runtime=on key_id=yes key_b64=yes body=" +
                     std::string(500, 'x') + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ok endpoint=" + collector_.url() + " events=9 bytes="), std::string::npos);
  // The key must not reach the log, even on the failure lines that describe signing.
  EXPECT_EQ(log.find(std::string(kKey)), std::string::npos);
}

// The kind is worked out from the message text, so rewording an error can change its kind. A key
// that is not base64 counts as "other", while a missing id is "sign_config".
TEST_F(ExportLoopTest, ErrorsAreSortedIntoTheirKinds) {
  struct Case {
    std::string_view error;
    std::string_view kind;
  };
  const Case cases[] = {
      {"收集服务返回 503 Service Unavailable（耗时 1ms，响应体：）", "http_status"},
      {"缺少 KELVANE_TELEMETRY_KEY_ID", "sign_config"},
      {"KELVANE_TELEMETRY_SIGN_KEY 不是合法 base64: bad", "other"},
      {"error sending request: Couldn't connect to server", "network"},
      {"SQLite: database is locked", "sqlite"},
      {"something else", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(classify_export_err(c.error), c.kind);
  }
}

TEST_F(ExportLoopTest, AnUnreachableCollectorIsANetworkFailureAndChangesNothing) {
  const ExportState exporter = state();
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()) + "/api/v1/events";
  auto failed = export_once(exporter, url, vintrel::CancellationToken());
  ASSERT_FALSE(failed);
  EXPECT_EQ(classify_export_err(failed.error()), "network") << failed.error();
  EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 2);
  // events=9 shows that the batch had been built before the connection failed; the tool rows are
  // still there for the next pass.
  EXPECT_NE(export_log().find("fail kind=network endpoint=" + url + " events=9"),
            std::string::npos);
}

// Ticks 1 to 3 are refused, tick 4 delivers and tick 5 finds nothing. The failure count goes 1, 2,
// 3 and then back to 0.
TEST_F(ExportLoopTest, TheLoopRetriesOnItsScheduleAndCountsFailuresInARow) {
  for (int i = 0; i < 3; ++i) collector_.answer(503, "busy");
  collector_.answer(204);
  Ticks ticks;
  {
    vintrel::Task task = spawn_export_loop(loop(env_of({}), ticks));
    for (std::uint32_t failed = 1; failed <= 3; ++failed) {
      SCOPED_TRACE(failed);
      const TickReport report = ticks.wait_for(failed);
      EXPECT_FALSE(report.skipped);
      EXPECT_EQ(report.consecutive_failures, failed);
      EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 2);
      // The loop must already be asleep before the clock moves. If the clock advanced first, the
      // loop would start a full wait from the new time, and the next report would not come until
      // the real-time cap ran out.
      clock_.wait_for_sleepers(1);
      // This matches the default interval of 60 seconds, since the environment given to the loop
      // is empty.
      clock_.advance(std::chrono::seconds(60));
    }
    const TickReport delivered = ticks.wait_for(4);
    EXPECT_EQ(delivered.delivered, 9u);
    EXPECT_EQ(delivered.consecutive_failures, 0u);

    // The next tick finds nothing and sends nothing; the task then stops in its wait.
    clock_.wait_for_sleepers(1);
    clock_.advance(std::chrono::seconds(60));
    EXPECT_EQ(ticks.wait_for(5).delivered, 0u);
    // Makes sure that the task is ended while it waits, not in the middle of a pass.
    clock_.wait_for_sleepers(1);
  }
  // The check ran once for the whole loop, not once for each of the five ticks.
  EXPECT_EQ(unclean_checks_, 1);
  const auto batches = collector_.batches();
  // Five ticks made four requests, because the idle one posted nothing.
  ASSERT_EQ(batches.size(), 4u);
  for (const auto& batch : batches) EXPECT_EQ(batch.body, batches[0].body);
  EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 0);
  const std::string log = export_log();
  // The loop settings do not fix a device id, so the log line is matched in two pieces around it.
  EXPECT_NE(log.find("loop_start device="), std::string::npos);
  EXPECT_NE(log.find(" app=2.4.5 interval_secs=60 batch=500 sign_runtime=on key_id=yes "
                     "key_b64=yes\n"),
            std::string::npos);
  for (const std::string_view count : {"1", "2", "3"}) {
    EXPECT_NE(log.find("retry kind=http_status consec_fail=" + std::string(count) +
                       " endpoint=" + collector_.url() + " device="),
              std::string::npos)
        << count;
  }
  EXPECT_EQ(log.find("consec_fail=4"), std::string::npos);
}

// The same ExportState is used for both passes, so the switch has to be read on each pass and not
// stored with the configuration.
TEST_F(ExportLoopTest, SigningSwitchedOffBetweenPassesSendsTheNextBatchUnsigned) {
  collector_.answer(503);
  collector_.answer(204);
  const ExportState exporter = state();
  ASSERT_FALSE(export_once(exporter, collector_.url(), vintrel::CancellationToken()));
  telemetry_env::set_telemetry_signing_enabled(false);
  auto delivered = export_once(exporter, collector_.url(), vintrel::CancellationToken());
  // Turned back on before the assertions below, because a failed one would leave the test early
  // with signing off for the whole process.
  telemetry_env::set_telemetry_signing_enabled(true);
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_TRUE(collector_.wait_for_batches(2));
  const auto batches = collector_.batches();
  EXPECT_EQ(FakeCollector::check_signature(batches[0], kKeyHex), "");
  EXPECT_EQ(batches[1].header("X-Kelvane-Sign"), std::nullopt);
  EXPECT_NE(export_log().find(" signed=no device=dev app=2.4.5 sign_runtime=off "),
            std::string::npos);
}

// With nothing else to send, the pass succeeds with 0 events and no request, yet the position
// still moves to 2. Otherwise the same unreadable rows would come up again on every pass.
TEST_F(ExportLoopTest, UnreadableTurnRowsAloneAreSteppedOverWithoutARequest) {
  {
    sqlite::Connection db = raw();
    exec(db, "DELETE FROM tool_telemetry");
    exec(db, "DELETE FROM app_telemetry");
    exec(db, "DELETE FROM chat_event_telemetry");
    exec(db, "DELETE FROM goal_telemetry");
    exec(db, "DELETE FROM approval_audit");
    exec(db, "DELETE FROM hook_audit");
    // A blob in a column that should hold text makes both turn rows unreadable.
    exec(db, "UPDATE turn_telemetry SET stop_reason = x'00'");
  }
  auto pass = export_once(state(), collector_.url(), vintrel::CancellationToken());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(*pass, 0u);
  EXPECT_EQ(collector_.batches().size(), 0u);
  EXPECT_EQ(cursors()["turn_telemetry"], 2);
  // One warning covers both rows and gives their number, instead of one warning per row.
  EXPECT_EQ(logs_.count("本批跳过 2 行无法解析的 turn 遥测"), 1u);
}

TEST_F(ExportLoopTest, NothingIsSentWhileExportIsOff) {
  struct Case {
    std::string_view name;
    Vars vars;
    bool user_switch;
  };
  const Case cases[] = {
      {"DO_NOT_TRACK", {{"DO_NOT_TRACK", "1"}}, true},
      {"KELVANE_TELEMETRY=0", {{"KELVANE_TELEMETRY", "0"}}, true},
      {"the user's switch", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved in each case, since a preference left by the case before would otherwise carry over.
    ASSERT_TRUE(ui_preferences::save({.telemetry_enabled = c.user_switch}));
    Ticks ticks;
    {
      vintrel::Task task = spawn_export_loop(loop(env_of(c.vars), ticks));
      EXPECT_TRUE(ticks.wait_for(1).skipped);
      clock_.wait_for_sleepers(1);
      clock_.advance(std::chrono::seconds(60));
      // The loop goes on ticking while export is off and reports each tick as skipped, rather than
      // ending at the first refusal.
      EXPECT_TRUE(ticks.wait_for(2).skipped);
      clock_.wait_for_sleepers(1);
    }
    EXPECT_EQ(collector_.batches().size(), 0u);
    // Skipped ticks do not discard anything: the queued rows are still there.
    EXPECT_EQ(queued("SELECT COUNT(*) FROM tool_telemetry"), 2);
  }
  ASSERT_TRUE(ui_preferences::save({.telemetry_enabled = true}));
  // The start of the loop is logged even when export is off from the beginning.
  EXPECT_NE(export_log().find("loop_start"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::telemetry_export
