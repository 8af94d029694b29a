// `session_register_user_message` runs on the IPC dispatcher's thread, so its latency is how long
// the front end's other synchronous commands wait behind it. This measures the store call the
// command makes (`SessionService::register_user_message`) on a session whose body is 10 MB, alone
// and beside a running turn that saves the same session after every round, as the driver does.
//
//   kelvane_register_user_message_bench   # the database goes to a fresh temporary folder
//
// Each registration is one immediate transaction that reads the row, rewrites its display record
// and writes the whole row back, so it pays for the body it carries and waits for a turn's save
// that holds the write lock. "max_ms" is the slowest registration of the run.
//
// The command therefore runs on the dispatcher's ordered lane: `BM_DispatcherHold` measures how
// long `command_dispatcher` holds the dispatcher's thread for one such call through the real
// handler (HOME points at the fixture's folder), and "answer_ms" how long the answer then takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/session_settings/session_settings.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/oneshot.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::kernel::Message;

// The commands' application events are not what is measured.
class NoUiEvents final : public kelvane::telemetry_commands::UiEventRecorder {
 public:
  void record_ui_event_with_payload(const std::string&, const vintrel::json::Json&,
                                    const std::optional<std::string>&) override {}
};

constexpr std::size_t kBodyBytes = 10 * 1024 * 1024;
constexpr std::size_t kMessageBytes = 1024;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "register_user_message bench: %s\n", message.c_str());
  std::exit(1);
}

// A temporary HOME with one project session whose stored conversation is about 10 MB.
class Fixture {
 public:
  Fixture() {
    stdfs::create_directories(root_ / ".config" / "kelvane");
    stdfs::create_directories(root_ / "work");
    const auto meta =
        service_.create((root_ / "work").string(), std::nullopt,
                        kelvane::session_settings::PermissionMode::AcceptEdits, std::nullopt);
    if (!meta) fail(meta.error().display());
    id_ = meta->id;
    working_dir_ = meta->working_dir;
    const std::string chunk(kMessageBytes, 'x');
    for (std::size_t bytes = 0; bytes < kBodyBytes; bytes += 2 * kMessageBytes) {
      messages_.push_back(Message::user(chunk));
      messages_.push_back(Message::assistant(chunk, {}));
    }
    save(messages_);
  }
  ~Fixture() { stdfs::remove_all(root_); }

  void save(const std::vector<Message>& messages) const {
    if (auto saved = service_.save_kernel_messages(id_, working_dir_, messages); !saved) {
      fail(saved.error().display());
    }
  }

  const kelvane::sessions::SessionService& service() const { return service_; }
  const stdfs::path& root() const { return root_; }
  const std::string& id() const { return id_; }
  const std::vector<Message>& messages() const { return messages_; }

 private:
  static stdfs::path temporary_root() {
    char pattern[] = "/tmp/kelvane-register-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    return pattern;
  }

  stdfs::path root_ = temporary_root();
  // Where the session store of a HOME at `root_` keeps its database.
  kelvane::sessions::SessionService service_{root_ / ".config" / "kelvane" / "kelvane.db"};
  std::string id_;
  std::string working_dir_;
  std::vector<Message> messages_;
};

// The running turn: one save of the whole conversation per round, with a growing reply.
class RunningTurn {
 public:
  RunningTurn(const Fixture& fixture, bool running) {
    if (!running) return;
    thread_ = std::thread([this, &fixture] {
      std::vector<Message> messages = fixture.messages();
      messages.push_back(Message::assistant("", {}));
      while (!stop_.load()) {
        messages.back() = Message::assistant(std::string(saves_.load() % 4096, 'r'), {});
        fixture.save(messages);
        saves_.fetch_add(1);
      }
    });
  }
  ~RunningTurn() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int saves() const { return saves_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::thread thread_;
};

void BM_RegisterUserMessage(benchmark::State& state) {
  Fixture fixture;
  RunningTurn turn(fixture, state.range(0) != 0);
  double max_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto done = fixture.service().register_user_message("/unused", fixture.id(),
                                                        "c-" + std::to_string(n++), "prompt");
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    if (!done) fail(done.error().display());
    max_ms = std::max(max_ms, elapsed.count());
  }
  state.counters["max_ms"] = max_ms;
  state.counters["turn_saves"] = turn.saves();
}

BENCHMARK(BM_RegisterUserMessage)
    ->ArgNames({"beside_turn"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DispatcherHold(benchmark::State& state) {
  Fixture fixture;
  // Set before any thread of the run exists; the handler's store follows HOME.
  ::setenv("HOME", fixture.root().c_str(), 1);
  RunningTurn turn(fixture, state.range(0) != 0);
  kelvane::ipc::HandlerRegistry handlers;
  kelvane::session_commands::register_session_commands(handlers, std::make_shared<NoUiEvents>());
  kelvane::ipc::NoManagedState managed;
  vintrel::BlockingPool pool(2);
  kelvane::ipc::PoolRuntime runtime(pool);
  vintrel::BlockingPool lane_pool(1);
  kelvane::ipc::PoolRuntime lane(lane_pool);
  const kelvane::ipc::DispatchContext context{handlers, managed, runtime, &lane};
  double max_hold_ms = 0;
  double answer_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto [sender, answered] = vintrel::OneShot<kelvane::ipc::Answer>::open();
    kelvane::ipc::Invocation call;
    call.command = "session_register_user_message";
    call.payload = vintrel::json::Json{{"workingDir", "/unused"},
                                       {"sessionId", fixture.id()},
                                       {"clientMessageId", "c-" + std::to_string(n++)},
                                       {"content", "prompt"}};
    call.resolver =
        kelvane::ipc::Resolver([sender = std::move(sender)](kelvane::ipc::Answer answer) mutable {
          (void)std::move(sender).send(std::move(answer));
        });
    const auto started = std::chrono::steady_clock::now();
    if (!kelvane::ipc::command_dispatcher(context, std::move(call))) fail("not dispatched");
    const auto held = std::chrono::steady_clock::now();
    state.PauseTiming();
    auto answer = answered.receive();
    const auto done = std::chrono::steady_clock::now();
    if (!answer || !answer->ok) fail("the registration failed");
    max_hold_ms =
        std::max(max_hold_ms, std::chrono::duration<double, std::milli>(held - started).count());
    answer_ms += std::chrono::duration<double, std::milli>(done - started).count();
    state.ResumeTiming();
  }
  state.counters["max_hold_ms"] = max_hold_ms;
  state.counters["answer_ms"] = answer_ms / static_cast<double>(std::max(n, 1));
  state.counters["turn_saves"] = turn.saves();
}

// A fixed count: the timed part is short, and each call's answer takes the whole registration.
BENCHMARK(BM_DispatcherHold)
    ->ArgNames({"beside_turn"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
