// Live display appends (`SessionService::append_display_events`) on sessions whose body is
// 10 KB, 1 MB and 10 MB, each with a 200 KB display sidecar: events per second, one event per
// call as the event sink sends them, and sixteen per call for comparison.
//
//   kelvane_sessions_bench      # the database goes to a fresh temporary folder
//
// Every append is one immediate transaction that reads the row, parses and rewrites the whole
// sidecar and writes the row back, so its cost grows with the body and the sidecar. The sidecar
// is put back to 200 KB every 64 appends (outside the timing) so that it stays near that size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::session_display::DisplaySessionSidecar;
using kelvane::session_store::DisplayEventRecord;
using vintrel::json::Json;

constexpr std::size_t kSidecarBytes = 200 * 1024;
constexpr int kResetEvery = 64;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "sessions bench: %s\n", message.c_str());
  std::exit(1);
}

DisplayEventRecord live_event(int i) {
  return {"agent-tool-call-result",
          Json{{"call_id", "call-" + std::to_string(i)},
               {"name", "bash"},
               {"output", std::string(200, 'o')},
               {"success", true},
               {"duration_ms", 12}},
          1'750'000'000'000 + i};
}

std::string sidecar_of(std::size_t bytes) {
  DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  const std::size_t event_bytes = vintrel::json::dump(to_json(live_event(0))).size() + 1;
  for (int i = 0; static_cast<std::size_t>(i) * event_bytes < bytes; ++i) {
    sidecar.events.push_back(live_event(i));
  }
  return kelvane::session_display::sidecar_to_text(sidecar);
}

std::string body_of(std::size_t bytes) {
  kelvane::session_store::StoredSession session;
  session.id = "bench";
  session.name = "bench";
  session.working_dir = "/w";
  // Messages of 1 KB until the body is just under the size.
  const std::string chunk(1024, 'x');
  const std::size_t empty_bytes = kelvane::session_store::to_body(session).size();
  session.messages.push_back(vintrel::kernel::Message::user(chunk));
  const std::size_t message_bytes = kelvane::session_store::to_body(session).size() - empty_bytes;
  while (empty_bytes + (session.messages.size() + 1) * message_bytes <= bytes) {
    session.messages.push_back(vintrel::kernel::Message::user(chunk));
  }
  return kelvane::session_store::to_body(session);
}

class Store {
 public:
  explicit Store(std::size_t body_bytes) {
    char pattern[] = "/tmp/kelvane-sessions-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    root_ = pattern;
    row_.id = "bench";
    row_.kind = "project";
    row_.working_dir = "/w";
    row_.name = "bench";
    row_.permission = "accept_edits";
    row_.body = body_of(body_bytes);
    row_.display = sidecar_of(kSidecarBytes);
    reset();
    std::fprintf(stderr, "body %zu bytes, sidecar %zu bytes\n", row_.body.size(),
                 row_.display->size());
  }
  ~Store() { stdfs::remove_all(root_); }

  stdfs::path db_path() const { return root_ / "kelvane.db"; }

  void reset() {
    auto db = kelvane::session_store::open(db_path());
    if (!db) fail(db.error().message);
    if (auto written = kelvane::session_store::write_row(*db, row_); !written) {
      fail(written.error().message);
    }
  }

 private:
  stdfs::path root_;
  kelvane::session_store::SessionRow row_;
};

void BM_AppendDisplayEvents(benchmark::State& state) {
  const auto body_bytes = static_cast<std::size_t>(state.range(0));
  const auto per_call = static_cast<int>(state.range(1));
  Store store(body_bytes);
  const kelvane::sessions::SessionService service(store.db_path());
  int appended = 0;
  for (auto _ : state) {
    std::vector<DisplayEventRecord> events;
    for (int i = 0; i < per_call; ++i) events.push_back(live_event(appended + i));
    auto done = service.append_display_events("/w", "bench", std::move(events));
    if (!done) fail(done.error().display());
    appended += per_call;
    if (appended % (kResetEvery * per_call) == 0) {
      state.PauseTiming();
      store.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(appended));
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}

BENCHMARK(BM_AppendDisplayEvents)
    ->ArgNames({"body", "events_per_call"})
    ->Args({10 * 1024, 1})
    ->Args({1024 * 1024, 1})
    ->Args({10 * 1024 * 1024, 1})
    ->Args({10 * 1024, 16})
    ->Args({1024 * 1024, 16})
    ->Args({10 * 1024 * 1024, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
