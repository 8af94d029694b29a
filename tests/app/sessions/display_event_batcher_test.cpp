/*
 * Pushes display events through a DisplayEventBatcher driven by a manual clock and then reads the
 * session rows back to see which events were written and when. The fixture creates sessions a and
 * b, the batcher writes through the shared service, and the stored helper reloads a row through
 * its own connection. Time moves only when a test advances the clock, so a write seen without an
 * advance was not caused by the window ending.
 */
#include "app/sessions/display_event_batcher.h"

#include <gtest/gtest.h>

#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::sessions {
namespace {

using vintrel::json::Json;
using Types = std::vector<std::string>;

constexpr auto kWindow = std::chrono::milliseconds(100);

// The same number goes into the payload and the record's time.
DisplayEventRecord event(std::string type, std::int64_t at = 1) {
  return {std::move(type), Json{{"at", at}}, at};
}

class DisplayEventBatcherTest : public session_store::StoreTest {
 protected:
  // The rows must exist before any push, since an append to an unknown session fails, as the
  // session named gone shows below.
  void SetUp() override {
    for (const char* id : {"a", "b"}) {
      session_store::SessionRow row = sample_row(id);
      row.body = R"({"messages":[]})";
      sqlite::Connection db = open_store();
      ASSERT_TRUE(session_store::write_row(db, row));
    }
  }

  Types stored(std::string_view id) {
    sqlite::Connection db = open_store();
    auto row = SessionService::load_row(db, id);
    EXPECT_TRUE(row);
    Types types;
    for (const auto& e : session_display::parse_sidecar(*row).events) types.push_back(e.event_type);
    return types;
  }

  vintrel::ManualClock clock_;
  SessionService service_{db_path(), clock_};
};

TEST_F(DisplayEventBatcherTest, AWindowsEventsAreStoredTogetherWhenItEnds) {
  DisplayEventBatcher batcher(service_, clock_, kWindow);
  batcher.push("/w", "a", event("agent-started"));
  batcher.push("/w", "a", event("agent-tool-call-started"));
  clock_.wait_for_sleepers(1);  // the worker waits for the window's end
  // The window counts from its first event: the push at 50 ms does not extend it, so all three
  // events are stored at 100 ms.
  clock_.advance(kWindow / 2);
  batcher.push("/w", "a", event("agent-tool-call-result"));
  EXPECT_TRUE(stored("a").empty());

  clock_.advance(kWindow / 2);
  batcher.wait_idle();
  EXPECT_EQ(stored("a"),
            (Types{"agent-started", "agent-tool-call-started", "agent-tool-call-result"}));

  // The next event opens a new window.
  batcher.push("/w", "a", event("agent-warning"));
  // The clock may move only once the worker is asleep; until then the count stays at 3.
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(stored("a").size(), 3u);
  clock_.advance(kWindow);
  batcher.wait_idle();
  EXPECT_EQ(stored("a").back(), "agent-warning");
}

TEST_F(DisplayEventBatcherTest, EventsAfterWhichASessionWaitsAreStoredAtOnce) {
  struct Case {
    std::string_view name;
    DisplayEventRecord last;
  };
  const Case cases[] = {
      {"turn complete", event("agent-turn-complete")},
      {"turn cancelled", event("agent-turn-cancelled")},
      {"idle phase", {"agent-phase-change", Json{{"phase", "idle"}}, 1}},
      {"approval needed", event("agent-approval-needed")},
      {"error", event("agent-error")},
  };
  // One batcher and one session serve all cases, so the stored total grows 2, 4, 6, 8, 10.
  DisplayEventBatcher batcher(service_, clock_, kWindow);
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batcher.push("/w", "a", event("agent-started"));
    batcher.push("/w", "a", c.last);
    batcher.wait_idle();  // without moving the clock
    expected += 2;
    const Types types = stored("a");
    // This must stop the test on a mismatch, because back() on an empty list is undefined.
    ASSERT_EQ(types.size(), expected);
    EXPECT_EQ(types.back(), c.last.event_type);
  }
}

TEST_F(DisplayEventBatcherTest, SessionsAreKeptApartAndFlushOrDropStoresEverything) {
  {
    DisplayEventBatcher batcher(service_, clock_, kWindow);
    batcher.push("/w", "a", event("a1"));
    batcher.push("/w", "b", event("b1"));
    batcher.push("/w", "a", event("a2"));
    batcher.flush();
    EXPECT_EQ(stored("a"), (Types{"a1", "a2"}));
    EXPECT_EQ(stored("b"), (Types{"b1"}));
    // This push is neither flushed nor given time, so only the batcher's destructor at the end of
    // the scope can store it.
    batcher.push("/w", "b", event("b2"));
  }
  EXPECT_EQ(stored("b"), (Types{"b1", "b2"}));
}

TEST_F(DisplayEventBatcherTest, AFailedAppendIsReportedAndTheOthersAreStored) {
  // Declared before the batcher and so destroyed after it, which keeps the capture in place while
  // the batcher shuts down.
  kelvane::testing::LogCapture logs;
  DisplayEventBatcher batcher(service_, clock_, kWindow);
  batcher.push("/w", "gone", event("x"));
  batcher.push("/w", "a", event("y"));
  batcher.flush();
  EXPECT_EQ(logs.count("[events] 会话 gone display sidecar 落库失败：会话不存在"), 1u);
  EXPECT_EQ(stored("a"), Types{"y"});
}

}  // namespace
}  // namespace kelvane::sessions
