// The session store at the size of a long-used installation: 10,000 sessions whose bodies have a
// median of 50 KB, 5 % of them 2 MB and one 20 MB, each with a 200 KB display sidecar, plus one
// session of 10 MB for the tail load. Measured: the folder listing (and the same query on a table
// that holds only the list columns, the floor a listing can reach), search for a common and a rare
// term of three or more characters and for one and two CJK characters, the tail load of the 10 MB
// session, one turn save, the first open of the file in a process, and the search-index rebuild
// with its peak memory.
//
//   kelvane_sessions_bench --benchmark_filter=Scale
//   KELVANE_BENCH_SESSIONS=2500 kelvane_sessions_bench --benchmark_filter=Scale  # a quarter
//   KELVANE_BENCH_DIR=/dev/shm kelvane_sessions_bench --benchmark_filter=Scale   # on a tmpfs
//   KELVANE_BENCH_STORE=/tmp/store kelvane_sessions_bench --benchmark_filter=Scale  # kept
//
// The fixture is built once per process in a fresh temporary folder (several GB at full size) and
// removed at exit. With KELVANE_BENCH_STORE it is built in that folder instead and kept there, and
// a later run that finds it there uses it as it stands (so that two builds can be timed on one
// store; the turn save and the index rebuild write to it). Bodies are mostly tool output, which is
// stored but not indexed, as in real use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/session_store/rows.h"
#include "app/session_store/search_text.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/conversation_load.h"
#include "app/sessions/session_service.h"
#include "bench/spread.h"
#include "engine/kernel/message.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::session_store::SessionRow;
using kelvane::session_store::StoredSession;
using vintrel::kernel::Message;

constexpr std::size_t kMedianBody = 50 * 1024;
constexpr std::size_t kLargeBody = 2 * 1024 * 1024;
constexpr std::size_t kHugeBody = 20 * 1024 * 1024;
constexpr std::size_t kTailBody = 10 * 1024 * 1024;
constexpr std::size_t kSidecarBytes = 200 * 1024;
constexpr int kLargeEvery = 20;  // 5 %
constexpr int kRowsPerCommit = 50;
constexpr std::string_view kFolder = "/work/app";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "scale bench: %s\n", message.c_str());
  std::exit(1);
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// A conversation of about `bytes`: a few indexed lines (the common term in every session, the rare
// one in session 7, CJK text in every tenth) and tool output for the rest.
std::vector<Message> conversation(int index, std::size_t bytes) {
  std::vector<Message> messages;
  std::string prompt = "please fix the build of module " + std::to_string(index);
  if (index == 7) prompt += " zqxjvk";
  if (index % 10 == 0) prompt += " 修复登录页面的崩溃";
  messages.push_back(Message::user(prompt));
  messages.push_back(Message::assistant("I looked at the build log and changed the flags.", {}));
  const std::string output(16 * 1024, 'o');
  std::size_t size = 1024;
  for (int call = 0; size < bytes; ++call) {
    messages.push_back(Message::tool_result("call-" + std::to_string(call), output, false));
    size += output.size() + 64;
  }
  messages.push_back(Message::assistant("The build passes now.", {}));
  return messages;
}

std::string sidecar_text(std::size_t bytes) {
  std::string events = R"({"version":1,"events":[)";
  const std::string event = R"({"event_type":"agent-tool-call-result","data":{"output":")" +
                            std::string(400, 'd') + R"("},"created_at":1})";
  bool first = true;
  while (events.size() + event.size() + 2 < bytes) {
    if (!first) events += ',';
    events += event;
    first = false;
  }
  return events + "]}";
}

class Fixture {
 public:
  Fixture() {
    sessions_ = static_cast<int>(env_size("KELVANE_BENCH_SESSIONS", 10000));
    save_messages_ = conversation(1, kMedianBody);
    const char* kept = std::getenv("KELVANE_BENCH_STORE");
    keep_ = kept != nullptr && *kept != '\0';
    if (keep_) {
      root_ = kept;
      std::error_code failed;
      stdfs::create_directories(root_, failed);
      if (failed) fail("cannot create " + root_.string() + ": " + failed.message());
      if (stdfs::exists(root_ / kReadyMark)) {
        std::fprintf(stderr, "fixture: the store in %s, %.1f MB file\n", root_.c_str(),
                     static_cast<double>(stdfs::file_size(db_path())) / 1e6);
        return;
      }
      stdfs::remove(db_path(), failed);
    } else {
      // KELVANE_BENCH_DIR puts the fixture elsewhere (a tmpfs when the disk is short).
      const char* base = std::getenv("KELVANE_BENCH_DIR");
      std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/kelvane-scale-bench-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
      root_ = pattern;
    }
    const auto started = std::chrono::steady_clock::now();
    build();
    if (keep_) std::ofstream(root_ / kReadyMark) << sessions_ << '\n';
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "fixture: %d sessions, %.1f MB file, built in %.1f s\n", sessions_,
                 static_cast<double>(stdfs::file_size(db_path())) / 1e6, seconds);
  }
  ~Fixture() {
    if (!keep_) stdfs::remove_all(root_);
  }

  stdfs::path db_path() const { return root_ / "kelvane.db"; }
  const stdfs::path& root() const { return root_; }
  const std::vector<Message>& save_messages() const { return save_messages_; }

 private:
  void build() {
    auto db = kelvane::session_store::open(db_path());
    if (!db) fail(db.error().message);
    const std::string sidecar = sidecar_text(env_size("KELVANE_BENCH_SIDECAR", kSidecarBytes));
    const int total = sessions_ + 1;  // and the tail session
    for (int first = 0; first < total; first += kRowsPerCommit) {
      auto tx = kelvane::sqlite::Transaction::begin(*db);
      if (!tx) fail(tx.error().message);
      for (int i = first; i < std::min(total, first + kRowsPerCommit); ++i) {
        std::size_t bytes = kMedianBody;
        if (i == sessions_)
          bytes = kTailBody;
        else if (i == 0)
          bytes = kHugeBody;
        else if (i % kLargeEvery == 1)
          bytes = kLargeBody;
        write(*db, i, i == sessions_ ? "tail" : "s" + std::to_string(i), bytes, sidecar);
      }
      if (auto done = tx->commit(); !done) fail(done.error().message);
    }
    // The floor for the listing: the same columns and index, without body and sidecar.
    const std::string copy =
        "CREATE TABLE list_only AS SELECT " KELVANE_SESSION_META_COLUMNS " FROM sessions";
    if (auto made = db->execute(kelvane::sqlite::Sql::trusted(copy)); !made) {
      fail(made.error().message);
    }
    if (auto index =
            db->execute("CREATE INDEX list_only_wd ON list_only(working_dir, updated_at DESC)");
        !index) {
      fail(index.error().message);
    }
  }

  void write(kelvane::sqlite::Connection& db, int index, const std::string& id, std::size_t bytes,
             const std::string& sidecar) {
    StoredSession session;
    session.id = id;
    session.name = "session " + std::to_string(index);
    session.working_dir = std::string(kFolder);
    session.messages = conversation(index, bytes);
    SessionRow row;
    row.id = id;
    row.kind = "project";
    row.working_dir = session.working_dir;
    row.name = session.name;
    row.created_at = 1'700'000'000'000 + index;
    row.updated_at = row.created_at;
    row.message_count = static_cast<std::int64_t>(session.messages.size());
    row.permission = "accept_edits";
    row.body = kelvane::session_store::to_body(session);
    row.display = sidecar;
    const std::string text = kelvane::session_store::build_search_text(row.name, session.messages);
    if (auto written = kelvane::session_store::write_session(db, row, text); !written) {
      fail(written.error().message);
    }
  }

  // Written once a kept store is complete, so that an interrupted build is not taken for one.
  static constexpr std::string_view kReadyMark = "complete";

  stdfs::path root_;
  bool keep_ = false;
  int sessions_ = 0;
  std::vector<Message> save_messages_;
};

Fixture& fixture() {
  static const std::unique_ptr<Fixture> instance = std::make_unique<Fixture>();
  return *instance;
}

void BM_ScaleListFolder(benchmark::State& state) {
  const kelvane::sessions::SessionService service(fixture().db_path());
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = service.list_by_working_dir(kFolder);
    if (!list) fail(list.error().display());
    listed = list->size();
  }
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScaleListFolder)->Unit(benchmark::kMillisecond);

// The folder list query itself on `sessions` (arg 0), on the table of list columns only (arg 1),
// and on `sessions` without its list index (arg 2: how listing fared before that index).
void BM_ScaleListQuery(benchmark::State& state) {
  auto db = kelvane::session_store::open(fixture().db_path());
  if (!db) fail(db.error().message);
  static const std::vector<std::string> kTables = {"sessions", "list_only", "sessions NOT INDEXED"};
  const std::string& table = kTables[static_cast<std::size_t>(state.range(0))];
  const std::string sql =
      "SELECT " KELVANE_SESSION_META_COLUMNS " FROM " + table +
      " WHERE COALESCE(group_dir, working_dir) = ?1 ORDER BY " KELVANE_SESSION_LIST_ORDER;
  for (auto _ : state) {
    auto select = db->prepare(kelvane::sqlite::Sql::trusted(sql));
    if (!select) fail(select.error().message);
    if (!select->bind_text(1, kFolder)) fail("bind");
    std::int64_t rows = 0;
    while (*select->step()) {
      auto row = kelvane::session_store::row_meta_from(*select);
      if (!row) fail(row.error().message);
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(table);
}
BENCHMARK(BM_ScaleListQuery)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The service's folder listing and the bare query on the table of list columns (as
// BM_ScaleListQuery/1 runs it), taken in turns so that a loaded machine slows both alike; prints
// the medians, ranges and their ratio (goal: at most 1.2).
void BM_ScaleListBesideQuery(benchmark::State& state) {
  const kelvane::sessions::SessionService service(fixture().db_path());
  auto db = kelvane::session_store::open(fixture().db_path());
  if (!db) fail(db.error().message);
  const std::string sql = "SELECT " KELVANE_SESSION_META_COLUMNS
                          " FROM list_only WHERE COALESCE(group_dir, working_dir) = ?1 ORDER BY "
                          KELVANE_SESSION_LIST_ORDER;
  const auto bare = [&] {
    auto select = db->prepare(kelvane::sqlite::Sql::trusted(sql));
    if (!select || !select->bind_text(1, kFolder)) fail("prepare");
    std::int64_t rows = 0;
    while (*select->step()) {
      auto row = kelvane::session_store::row_meta_from(*select);
      if (!row) fail(row.error().message);
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  };
  const auto listing = [&] {
    auto list = service.list_by_working_dir(kFolder);
    if (!list) fail(list.error().display());
    benchmark::DoNotOptimize(list->data());
  };
  const auto timed = [](const auto& body) {
    const auto started = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  };
  constexpr int kRounds = 21;
  std::vector<double> ours;
  std::vector<double> floor;
  for (auto _ : state) {
    listing();  // warm both
    bare();
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(timed(listing));
      floor.push_back(timed(bare));
    }
  }
  const kelvane::bench::Spread listed = kelvane::bench::spread_of(ours);
  const kelvane::bench::Spread queried = kelvane::bench::spread_of(floor);
  std::printf("folder listing ms: %s, bare query ms: %s, ratio %.2f\n",
              kelvane::bench::format_spread(listed).c_str(),
              kelvane::bench::format_spread(queried).c_str(), listed.median / queried.median);
  state.counters["ratio"] = listed.median / queried.median;
}
BENCHMARK(BM_ScaleListBesideQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScaleSearch(benchmark::State& state) {
  static const std::vector<std::string> kQueries = {"build", "zqxjvk", "登", "登录"};
  const std::string& query = kQueries[static_cast<std::size_t>(state.range(0))];
  const kelvane::sessions::SessionService service(fixture().db_path());
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = service.search(query, 50, std::nullopt);
    if (!found) fail(found.error().display());
    hits = found->size();
  }
  state.SetLabel(query);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_ScaleSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ScaleTailLoad10MB(benchmark::State& state) {
  const kelvane::sessions::SessionService service(fixture().db_path());
  for (auto _ : state) {
    auto tail = service.load_kernel_display_tail("tail", 50);
    if (!tail) fail(tail.error().display());
    benchmark::DoNotOptimize(tail->total);
  }
}
BENCHMARK(BM_ScaleTailLoad10MB)->Unit(benchmark::kMillisecond);

void BM_ScaleTurnSave(benchmark::State& state) {
  const kelvane::sessions::SessionService service(fixture().db_path());
  std::vector<Message> messages = fixture().save_messages();
  for (auto _ : state) {
    messages.push_back(Message::user("next question"));
    messages.push_back(Message::assistant("next answer", {}));
    auto saved = service.save_kernel_messages("s1", kFolder, messages);
    if (!saved) fail(saved.error().display());
  }
}
BENCHMARK(BM_ScaleTurnSave)->Unit(benchmark::kMillisecond);

// The first open of a path in a process runs the schema set-up; every spelling of the path counts
// as a new one, so each iteration opens the file under a new spelling.
void BM_ScaleFirstOpen(benchmark::State& state) {
  const stdfs::path root = fixture().root();
  static int spelling = 0;  // across repetitions too: a spelling opened before is no first open
  for (auto _ : state) {
    stdfs::path path = root;
    for (int i = 0; i <= spelling; ++i) path /= ".";
    ++spelling;
    auto db = kelvane::session_store::open(path / "kelvane.db");
    if (!db) fail(db.error().message);
  }
}
BENCHMARK(BM_ScaleFirstOpen)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

std::int64_t status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtoll(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

void BM_ScaleRebuildSearchIndex(benchmark::State& state) {
  const kelvane::sessions::SessionService service(fixture().db_path());
  std::int64_t peak_growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = kelvane::session_store::open(fixture().db_path());
      if (!db || !kelvane::session_store::set_user_version(*db, 0)) fail("level");
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const std::int64_t before = status_kb("VmRSS:");
    std::fflush(stdout);
    state.ResumeTiming();
    if (auto rebuilt = service.rebuild_search_index(); !rebuilt) fail(rebuilt.error().display());
    state.PauseTiming();
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024.0;
}
BENCHMARK(BM_ScaleRebuildSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
