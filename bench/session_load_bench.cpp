// Opening a long session: the display load (`SessionService::load_kernel_display`) of a session
// of 4,000 and 16,000 tool turns with the display sidecar its turns recorded, beside the body
// decode alone (the row read and `parse_stored_session`), with the ratio of the medians.
//
//   kelvane_session_load_bench      # the database and HOME go to a fresh temporary folder
//
// Each turn is a user message, an assistant message with one bash call, the call's result and a
// closing answer; its recorded events are the start, the call's start, one output chunk, the
// result, the token usage and the completion. The load adds to the decode the display built from
// the body, the sidecar's parse and reconciliation and the replay of its events; all of them are
// linear in the turns, so the ratio stays the same at both sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "bench/spread.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/json.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::bench::format_spread;
using kelvane::bench::Spread;
using kelvane::bench::spread_of;
using kelvane::session_display::DisplaySessionSidecar;
using kelvane::session_store::DisplayEventRecord;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

constexpr std::int64_t kFirstTurnMs = 1'750'000'000'000;
constexpr std::size_t kOutputBytes = 200;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "session load bench: %s\n", message.c_str());
  std::exit(1);
}

std::string call_id(int turn) {
  return "call_" + std::to_string(turn);
}

std::string arguments(int turn) {
  return R"({"command":"make -j6 target-)" + std::to_string(turn) + R"("})";
}

std::string output(int turn) {
  std::string text = "built target-" + std::to_string(turn) + "\n";
  text.resize(kOutputBytes, 'o');
  return text;
}

kelvane::session_store::StoredSession session_of(int turns) {
  kelvane::session_store::StoredSession session;
  session.id = "long";
  session.name = "long";
  session.working_dir = "/w";
  for (int i = 0; i < turns; ++i) {
    session.messages.push_back(Message::user("build target " + std::to_string(i)));
    session.messages.push_back(
        Message::assistant("", std::vector<ToolCall>{{call_id(i), "bash", arguments(i)}}));
    session.messages.push_back(Message::tool_result(call_id(i), output(i), false));
    session.messages.push_back(
        Message::assistant("target " + std::to_string(i) + " is built", std::vector<ToolCall>{}));
    const auto started = static_cast<std::uint64_t>(kFirstTurnMs + i * 1000);
    session.turn_started_at.push_back(started);
    session.turn_completed_at.push_back(started + 900);
  }
  return session;
}

DisplaySessionSidecar sidecar_of(int turns) {
  DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  for (int i = 0; i < turns; ++i) {
    const std::int64_t at = kFirstTurnMs + i * 1000;
    const std::string id = call_id(i);
    sidecar.events.push_back({"agent-started", Json::object(), at});
    sidecar.events.push_back({"agent-tool-call-started",
                              Json{{"arguments", arguments(i)}, {"call_id", id}, {"name", "bash"}},
                              at + 100});
    sidecar.events.push_back(
        {"agent-tool-output-chunk", Json{{"call_id", id}, {"chunk", output(i)}}, at + 200});
    sidecar.events.push_back({"agent-tool-call-result",
                              Json{{"call_id", id},
                                   {"duration_ms", 300},
                                   {"name", "bash"},
                                   {"output", output(i)},
                                   {"success", true}},
                              at + 400});
    sidecar.events.push_back(
        {"agent-token-usage", Json{{"input", 1000 + i}, {"output", 50}}, at + 800});
    sidecar.events.push_back({"agent-turn-complete", Json::object(), at + 900});
  }
  return sidecar;
}

class Store {
 public:
  Store() {
    char pattern[] = "/tmp/kelvane-session-load-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    root_ = pattern;
    // The load writes its reconciliation log under HOME.
    if (::setenv("HOME", root_.c_str(), 1) != 0) fail("HOME not set");
  }
  ~Store() { stdfs::remove_all(root_); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  stdfs::path db_path() const { return root_ / "kelvane.db"; }

  // The session of `turns` tool turns, written once per size.
  std::string session_id(int turns) {
    const std::string id = "long-" + std::to_string(turns);
    if (!written_.try_emplace(turns, true).second) return id;
    const kelvane::session_store::StoredSession session = session_of(turns);
    kelvane::session_store::SessionRow row;
    row.id = id;
    row.kind = "project";
    row.working_dir = session.working_dir;
    row.name = session.name;
    row.permission = "accept_edits";
    row.message_count = static_cast<std::int64_t>(session.messages.size());
    row.body = kelvane::session_store::to_body(session);
    row.display = kelvane::session_display::sidecar_to_text(sidecar_of(turns));
    auto db = kelvane::session_store::open(db_path());
    if (!db) fail(db.error().message);
    if (auto stored = kelvane::session_store::write_row(*db, row); !stored) {
      fail(stored.error().message);
    }
    std::fprintf(stderr, "%d tool turns: body %zu bytes, sidecar %zu bytes\n", turns,
                 row.body.size(), row.display->size());
    return id;
  }

 private:
  stdfs::path root_;
  std::map<int, bool> written_;
};

Store* store = nullptr;

void BM_Load(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const std::string id = store->session_id(turns);
  const kelvane::sessions::SessionService service(store->db_path());
  for (auto _ : state) {
    auto display = service.load_kernel_display(id);
    if (!display) fail(display.error().display());
    // Every turn's call carries its result: the replay found each one.
    const auto* last = display->back().get_if<kelvane::session_store::DisplayMessage::Assistant>();
    if (display->size() != static_cast<std::size_t>(2 * turns) || last == nullptr ||
        last->tool_calls.size() != 1 || last->tool_calls[0].output != output(turns - 1) ||
        !last->token_usage) {
      fail("the load gave another display");
    }
  }
}

void BM_BodyDecode(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const std::string id = store->session_id(turns);
  for (auto _ : state) {
    auto db = kelvane::session_store::open(store->db_path());
    if (!db) fail(db.error().message);
    auto row = kelvane::session_store::get_row(*db, id);
    if (!row || !*row) fail("no row");
    const auto read = kelvane::session_store::parse_stored_session(**row);
    if (read.session.messages.size() != static_cast<std::size_t>(4 * turns)) fail("short body");
    benchmark::DoNotOptimize(read.session.messages.data());
  }
}

BENCHMARK(BM_Load)->ArgName("turns")->Arg(4000)->Arg(16000)->Repetitions(5)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_BodyDecode)
    ->ArgName("turns")
    ->Arg(4000)
    ->Arg(16000)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

// CPU times of the finished repetitions by row, and the load/decode ratio of their medians. Both
// sides run on one thread, and on a shared machine their CPU time moves less than the wall time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // "BM_Load/turns:16000/..." gives side "BM_Load" and size "turns:16000".
      const std::string name = run.run_name.str();
      const std::size_t side_end = name.find('/');
      const std::size_t size_end = name.find('/', side_end + 1);
      times_[name.substr(side_end + 1, size_end - side_end - 1)][name.substr(0, side_end)]
          .push_back(run.GetAdjustedCPUTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %24s %24s %7s\n", "session", "load (CPU ms)", "body decode (CPU ms)",
                "ratio");
    for (const auto& [size, sides] : times_) {
      const auto load = sides.find("BM_Load");
      const auto decode = sides.find("BM_BodyDecode");
      if (load == sides.end() || decode == sides.end()) continue;
      const Spread a = spread_of(load->second);
      const Spread b = spread_of(decode->second);
      std::printf("%-14s %24s %24s %7.2f\n", size.c_str(), format_spread(a).c_str(),
                  format_spread(b).c_str(), a.median / b.median);
    }
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Store temporary;
  store = &temporary;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
