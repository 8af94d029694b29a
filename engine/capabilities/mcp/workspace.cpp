#include "engine/capabilities/mcp/workspace.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <variant>

#include "engine/toolkit/channel.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/task.h"

namespace vintrel::mcp {
namespace {

// What a worker reports to the loop; the worker has ended after Tools and GaveUp.
struct WorkerMsg {
  enum class Kind { Tools, GaveUp, Settled };
  Kind kind = Kind::Settled;
  std::string server;
  std::vector<McpToolInfo> tools;
  std::string error;
};
struct RefreshMsg {};

using LoopMsg = std::variant<McpConnectEvent, WorkerMsg, RefreshMsg>;

}  // namespace

Duration ExponentialBackoff::next_delay(std::uint32_t attempt) const {
  // Attempt 0 and attempts past 6 use the longest step, so a counter that wrapped or was never
  // advanced does not hammer a failing server.
  const std::uint32_t shift = (attempt == 0 || attempt > 6) ? 6 : attempt - 1;
  return std::min(base_ * (std::int64_t{1} << shift), max_);
}

struct McpWorkspace::Core {
  Core(const Clock& clock, std::shared_ptr<const BackoffPolicy> backoff, McpConnectSink sink)
      : clock(clock), backoff(std::move(backoff)), sink(std::move(sink)) {
    auto [sender, receiver] = Channel<LoopMsg>::open();
    to_loop.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
  }

  const Clock& clock;
  std::shared_ptr<const BackoffPolicy> backoff;
  McpConnectSink sink;
  std::shared_ptr<McpRegistry> registry;
  CancellationToken shutdown;
  std::optional<Sender<LoopMsg>> to_loop;
  std::optional<Receiver<LoopMsg>> inbox;
  std::atomic<bool> refresh_queued{false};

  std::mutex initial_mutex;
  std::vector<McpConnectEvent> initial_events;

  mutable std::mutex catalog_mutex;
  mutable std::condition_variable catalog_changed;
  CatalogVersion published{0, std::make_shared<const McpCatalog>()};
  bool catalog_closed = false;

  std::mutex settle_mutex;
  std::condition_variable settle_changed;
  std::uint64_t pending_settle = 0;

  // A worker's thread and whether its body has returned, so that ended ones are joined and let go
  // when the next one starts.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    Task task;
  };
  std::mutex workers_mutex;
  std::list<Worker> workers;
  bool workers_closed = false;
  Task loop;

  // --- Loop state, touched by the loop task alone (and by `spawn_with` before it starts) ---
  std::set<std::string> seen_servers;
  std::set<std::string> active_workers;
  McpCatalog catalog_map;
  std::uint64_t version = 0;

  void report(WorkerMsg msg) const { (void)to_loop->send(LoopMsg(std::move(msg))); }

  void spawn_worker(const std::string& server, bool initially_connected) {
    std::lock_guard lock(workers_mutex);
    if (workers_closed) return;
    workers.remove_if([](Worker& worker) { return worker.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task = Task::spawn("mcp-worker",
                            [this, server, initially_connected, done](const CancellationToken&) {
                              run_worker(server, initially_connected);
                              done->store(true);
                            });
    workers.push_back({std::move(done), std::move(task)});
  }

  // False when the shutdown came first.
  bool sleep(std::uint32_t attempt) const {
    return clock.sleep_for(backoff->next_delay(attempt), shutdown);
  }

  void run_worker(const std::string& server, bool initially_connected) const {
    if (!initially_connected) {
      for (std::uint32_t attempt = 1;; ++attempt) {
        if (!sleep(attempt)) return;
        const McpRegistry::Reconnect reconnect = registry->reconnect_server(server);
        if (shutdown.is_cancelled()) return;
        if (reconnect.outcome == McpRegistry::ReconnectOutcome::Connected) break;
        if (reconnect.outcome == McpRegistry::ReconnectOutcome::NotConfigured) {
          const std::string text = "server " + server + " is not in the gated config snapshot";
          log::line(kLogTag, "giving up on server '" + server + "': " + text);
          report({WorkerMsg::Kind::GaveUp, server, {}, text});
          return;
        }
        if (attempt == kReconnectAttempts) {
          log::line(kLogTag, "giving up on server '" + server + "' after " +
                                 std::to_string(kReconnectAttempts) +
                                 " retries: " + reconnect.error);
          report({WorkerMsg::Kind::GaveUp, server, {}, reconnect.error});
          return;
        }
      }
    }
    std::string last_error;
    for (std::uint32_t attempt = 0; attempt <= kListingRetries; ++attempt) {
      if (attempt > 0 && !sleep(attempt)) return;
      auto listed = registry->try_list_tools_for_server(server);
      if (shutdown.is_cancelled()) return;
      if (listed) {
        if (initially_connected) report({WorkerMsg::Kind::Settled, server, {}, ""});
        report({WorkerMsg::Kind::Tools, server, std::move(*listed), ""});
        return;
      }
      if (attempt == 0 && initially_connected) report({WorkerMsg::Kind::Settled, server, {}, ""});
      last_error = std::move(listed).error();
    }
    log::line(kLogTag, "tools/list exhausted for server '" + server + "' after " +
                           std::to_string(kListingRetries) + " retries: " + last_error);
    report({WorkerMsg::Kind::GaveUp, server, {}, last_error});
  }

  void add_pending_settle() {
    std::lock_guard lock(settle_mutex);
    ++pending_settle;
  }

  void settle_one() {
    {
      std::lock_guard lock(settle_mutex);
      if (pending_settle > 0) --pending_settle;
    }
    settle_changed.notify_all();
  }

  void publish() {
    ++version;
    auto catalog = std::make_shared<const McpCatalog>(catalog_map);
    {
      std::lock_guard lock(catalog_mutex);
      published = {version, std::move(catalog)};
    }
    catalog_changed.notify_all();
  }

  void close_catalog() {
    {
      std::lock_guard lock(catalog_mutex);
      catalog_closed = true;
    }
    catalog_changed.notify_all();
  }

  // A connection event seen by the loop, after the sink has had it.
  void on_event(const McpConnectEvent& event) {
    if (event.kind != McpConnectEvent::Kind::Connected &&
        event.kind != McpConnectEvent::Kind::Failed) {
      return;
    }
    if (!seen_servers.insert(event.server).second) return;
    active_workers.insert(event.server);
    const bool connected = event.kind == McpConnectEvent::Kind::Connected;
    if (connected) add_pending_settle();
    spawn_worker(event.server, connected);
  }

  void on_refresh() {
    refresh_queued = false;
    for (const auto& [server, status] : registry->server_statuses()) {
      if (status.state != ServerStatus::State::Connected) continue;
      if (!active_workers.insert(server).second) continue;
      spawn_worker(server, true);
    }
  }

  void on_worker(WorkerMsg& msg) {
    switch (msg.kind) {
    case WorkerMsg::Kind::Settled: settle_one(); return;
    case WorkerMsg::Kind::Tools:
      active_workers.erase(msg.server);
      catalog_map.insert_or_assign(msg.server, std::move(msg.tools));
      break;
    case WorkerMsg::Kind::GaveUp:
      active_workers.erase(msg.server);
      catalog_map.erase(msg.server);
      break;
    }
    publish();
  }

  void run_loop() {
    while (true) {
      auto next = inbox->receive(shutdown);
      if (!next) return;
      if (auto* event = std::get_if<McpConnectEvent>(&*next)) {
        if (sink) sink(*event);
        on_event(*event);
      } else if (auto* msg = std::get_if<WorkerMsg>(&*next)) {
        on_worker(*msg);
      } else {
        on_refresh();
      }
    }
  }
};

McpWorkspace::McpWorkspace(std::unique_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<McpWorkspace> McpWorkspace::spawn_with(const std::filesystem::path& folder,
                                                       const std::filesystem::path& engine_home,
                                                       Duration ready_timeout,
                                                       std::shared_ptr<const BackoffPolicy> backoff,
                                                       McpConnectSink sink, const Clock& clock,
                                                       McpClientFactory factory) {
  auto core = std::make_unique<Core>(clock, std::move(backoff), std::move(sink));
  Core& c = *core;
  c.registry = McpRegistry::from_config_background(
      folder, engine_home,
      [to_loop = *c.to_loop](McpConnectEvent event) { (void)to_loop.send(std::move(event)); },
      clock, std::move(factory));
  const TimePoint start = clock.now();
  if (!c.registry->is_ready()) (void)c.registry->wait_ready(start + ready_timeout);

  // What arrived during the first wait: handed to the sink now, and remembered for the sessions.
  std::vector<std::pair<std::string, bool>> noted;
  while (auto queued = c.inbox->try_receive()) {
    auto* event = std::get_if<McpConnectEvent>(&*queued);
    if (event == nullptr) continue;
    if (c.sink) c.sink(*event);
    if (event->kind == McpConnectEvent::Kind::Connected) noted.emplace_back(event->server, true);
    if (event->kind == McpConnectEvent::Kind::Failed) noted.emplace_back(event->server, false);
    c.initial_events.push_back(std::move(*event));
  }
  for (const auto& [server, connected] : noted) {
    if (!c.seen_servers.insert(server).second) continue;
    c.active_workers.insert(server);
    if (connected) c.add_pending_settle();
    c.spawn_worker(server, connected);
  }
  c.loop = Task::spawn("mcp-loop", [&c](const CancellationToken&) { c.run_loop(); });
  auto workspace = std::make_shared<McpWorkspace>(std::move(core));

  std::unique_lock lock(c.settle_mutex);
  (void)clock.wait_until(lock, c.settle_changed, start + ready_timeout,
                         [&c] { return c.pending_settle == 0; });
  return workspace;
}

McpWorkspace::~McpWorkspace() {
  stop();
  core_->loop.stop();
  std::list<Core::Worker> workers;
  {
    std::lock_guard lock(core_->workers_mutex);
    core_->workers_closed = true;
    workers = std::move(core_->workers);
  }
  for (Core::Worker& worker : workers) worker.task.join();
  core_->close_catalog();
}

void McpWorkspace::stop() {
  core_->shutdown.cancel();
  core_->registry->shutdown();
}

std::vector<McpConnectEvent> McpWorkspace::take_initial_events() {
  std::lock_guard lock(core_->initial_mutex);
  return std::exchange(core_->initial_events, {});
}

CatalogVersion McpWorkspace::catalog() const {
  std::lock_guard lock(core_->catalog_mutex);
  return core_->published;
}

std::optional<CatalogVersion>
McpWorkspace::wait_catalog_after(std::uint64_t seen, const Clock& clock, TimePoint deadline,
                                 const CancellationToken& cancel) const {
  return wait_catalog(seen, &clock, deadline, cancel);
}

std::optional<CatalogVersion>
McpWorkspace::wait_catalog_after(std::uint64_t seen, const CancellationToken& cancel) const {
  return wait_catalog(seen, nullptr, TimePoint{}, cancel);
}

std::optional<CatalogVersion> McpWorkspace::wait_catalog(std::uint64_t seen, const Clock* clock,
                                                         TimePoint deadline,
                                                         const CancellationToken& cancel) const {
  Core& c = *core_;
  auto wake = cancel.on_cancel([&c] {
    std::lock_guard lock(c.catalog_mutex);
    c.catalog_changed.notify_all();
  });
  std::unique_lock lock(c.catalog_mutex);
  const auto ready = [&] {
    return c.published.version > seen || c.catalog_closed || cancel.is_cancelled();
  };
  if (clock != nullptr) {
    (void)clock->wait_until(lock, c.catalog_changed, deadline, ready);
  } else {
    c.catalog_changed.wait(lock, ready);
  }
  if (!ready() || c.catalog_closed || cancel.is_cancelled()) return std::nullopt;
  return c.published;
}

void McpWorkspace::refresh() {
  if (core_->refresh_queued.exchange(true)) return;
  (void)core_->to_loop->send(LoopMsg(RefreshMsg{}));
}

const std::shared_ptr<McpRegistry>& McpWorkspace::registry() const {
  return core_->registry;
}

}  // namespace vintrel::mcp
