#include "app/kernel_host/events/webview_sink.h"

#include <gtest/gtest.h>

#include "app/session_display/display_sidecar.h"
#include "app/session_display/running_text.h"
#include "app/session_store/database.h"
#include "app/sessions/display_event_batcher.h"
#include "app/sessions/session_service.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_emitter.h"

namespace kelvane::events {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::RecordingEmitter;
using session_store::DisplayEventRecord;

class WebviewSinkTest : public session_store::StoreTest {
 protected:
  void SetUp() override {
    session_store::SessionRow row = sample_row("s1");
    row.body = R"({"messages":[]})";
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }

  std::vector<DisplayEventRecord> recorded(std::string_view id) {
    batcher_.flush();
    sqlite::Connection db = open_store();
    auto row = sessions::SessionService::load_row(db, id);
    EXPECT_TRUE(row) << row.error().display();
    return row ? session_display::parse_sidecar(*row).events : std::vector<DisplayEventRecord>{};
  }

  std::optional<running_text::StoredRunningText> running(std::string_view id) {
    sqlite::Connection db = open_store();
    return running_text::load_running_text(db, id).value();
  }

  vintrel::ManualClock clock_;
  sessions::DisplayEventBatcher batcher_{sessions::SessionService(db_path(), clock_), clock_};
  running_text::RunningTextStore text_{db_path(), clock_};
  RecordingEmitter windows_;
  WebviewEventSink sink_{windows_, text_, batcher_, clock_};
};

TEST_F(WebviewSinkTest, EveryEventIsEmittedAndOnlyTheRecordableOnesRecorded) {
  struct Case {
    std::string_view name;
    bool recorded;
  };
  const Case cases[] = {
      {"agent-text-delta", false},         {"agent-stream-opened", false},
      {"agent-reasoning-delta", false},    {"agent-turn-diff-updated", false},
      {"agent-compaction-started", false}, {"agent-tool-call-streaming", false},
      {"agent-tool-call-result", true},    {"agent-started", true},
      {"agent-phase-change", true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    sink_.frontend_event({std::string(c.name), Json{{"text", "x"}}}, "s1", "/work/app");
    if (c.recorded) expected.emplace_back(c.name);
  }
  std::vector<std::string> stored;
  for (const DisplayEventRecord& record : recorded("s1")) {
    stored.push_back(record.event_type);
    EXPECT_EQ(record.data, (Json{{"text", "x"}}));
    EXPECT_EQ(record.created_at, session_store::ms_since_epoch(clock_.wall_now()));
  }
  EXPECT_EQ(stored, expected);

  const auto sent = windows_.events();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sent[i].name, cases[i].name);
    EXPECT_EQ(vintrel::json::dump(sent[i].payload),
              R"({"type":")" + std::string(cases[i].name) +
                  R"(","session_id":"s1","working_dir":"/work/app","text":"x"})");
  }
}

TEST_F(WebviewSinkTest, TextDeltasKeepTheRunningTextOfARunningTurn) {
  sink_.frontend_event({"agent-text-delta", Json{{"text", std::string(1000, 'a')}}}, "s1", "/w");
  text_.begin("s1", 77);
  sink_.frontend_event({"agent-text-delta", Json{{"text", std::string(1000, 'b')}}}, "s1", "/w");
  sink_.frontend_event({"agent-text-delta", Json{{"text", 5}}}, "s1", "/w");
  EXPECT_EQ(running("s1"), std::nullopt);
  sink_.frontend_event({"agent-text-delta", Json{{"text", std::string(500, 'c')}}}, "s1", "/w");
  EXPECT_EQ(running("s1"),
            (running_text::StoredRunningText{77, std::string(1000, 'b') + std::string(500, 'c')}));
  EXPECT_EQ(windows_.events().size(), 4u);  // the delta before the turn was still emitted
}

TEST_F(WebviewSinkTest, AFailedWriteIsPrintedAndTheEventStillEmitted) {
  LogCapture logs;
  running_text::RunningTextStore broken(dir_.path() / "missing" / "kelvane.db", clock_);
  WebviewEventSink sink(windows_, broken, batcher_, clock_);
  broken.begin("s1", 1);
  sink.frontend_event({"agent-text-delta", Json{{"text", std::string(1500, 'a')}}}, "s1", "/w");
  EXPECT_EQ(logs.count("[events] 会话 s1 在途正文快照落库失败："), 1u) << logs.lines().size();

  // A session without a row: its display record cannot be stored.
  sink.frontend_event({"agent-error", Json{{"message", "boom"}}}, "no-such-session", "/w");
  batcher_.flush();
  EXPECT_EQ(logs.count("no-such-session"), 1u);
  ASSERT_EQ(windows_.events().size(), 2u);
  EXPECT_EQ(windows_.events()[1].name, "agent-error");
}

TEST_F(WebviewSinkTest, ADisplayRecordTheDatabaseRefusesIsPrintedAndTheEventStillEmitted) {
  {
    sqlite::Connection db = open_store();
    ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN "
                           "SELECT RAISE(ABORT, 'disk refused'); END"));
  }
  LogCapture logs;
  sink_.frontend_event({"agent-tool-call-result", Json{{"output", "ok"}}}, "s1", "/w");
  batcher_.flush();
  const std::vector<std::string> lines = logs.matching("s1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[events] 会话 s1 display sidecar 落库失败："));
  EXPECT_NE(lines[0].find("disk refused"), std::string::npos) << lines[0];
  ASSERT_EQ(windows_.events().size(), 1u);
  EXPECT_EQ(windows_.events()[0].name, "agent-tool-call-result");
}

TEST_F(WebviewSinkTest, AgentEventsAreEmittedWithoutARecord) {
  windows_.refuse();
  sink_.agent_event("agent-context-stats", "s1", "/w", Json{{"ctx_window", 8192}});
  EXPECT_TRUE(recorded("s1").empty());
  ASSERT_EQ(windows_.events().size(), 1u);
  EXPECT_EQ(
      vintrel::json::dump(windows_.events()[0].payload),
      R"({"type":"agent-context-stats","session_id":"s1","working_dir":"/w","ctx_window":8192})");
}

}  // namespace
}  // namespace kelvane::events
