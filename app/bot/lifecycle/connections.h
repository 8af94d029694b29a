// The connection bookkeeping of the chat bots: per channel, the running connection task of each
// bot (`tasks`) and its last connection status (`statuses`), and the operations that start, stop
// and bring a bot's task in line with its record.
//
// One implementation serves the seven channels: a `ChannelConnections` is made for one channel
// and differs from another only where the channel does (WeChat keeps no statuses and may run once
// it is enabled and bound; the others once they are enabled and configured). `BotHost` holds the
// seven of them together with what their tasks share: the bridge registry, the workspaces a bot's
// runtime is built from, the clock and the table of run loops.
//
// The seam of the channels: a channel's connection is its `RunLoop`, registered in the host's
// `RunLoops` table. `start_task` runs the loop on a thread of its own with a copy of the bot's
// record and a `RunContext`, through which the loop reports its status (`set_status`, and the
// `mark_connected` callback it hands to its connection), takes its bot's bridge once
// (`bridge`), waits on the clock (`pause`, `clock`) and learns that it must end (`stop`). A loop
// returns when `stop` is cancelled or when it meets an error it cannot recover from (after it has
// written `Error`). A WebSocket channel keeps its reply worker in an `AbortOnDrop` made with
// `AbortOnDrop::spawn(name, run.stop(), ...)`, so the worker ends with the loop; a loop takes its
// bridge once and keeps it for its whole life. A channel's loop is listed in `channel_run_loops`
// (app/bot/channels/run_loops.h), which `gui::built_run_loops` (app/lib/gui/chat_bots.h) hands to
// the process's host. A channel without a registered loop has the stand-in loop, which
// records `Error` with `kNoRunLoop` and ends: the bot shows that it cannot connect in this build.
//
// clang-format off
//   RunLoops loops;
//   loops[Channel::Telegram] = [](const BotRecord& bot, RunContext& run) {
//     while (!run.stop().is_cancelled()) {
//       run.set_status(ConnStatus{.kind = ConnStatus::Kind::Connecting, .error = {}});
//       ... connect; on success run.mark_connected()(); serve until it ends ...
//       if (!run.pause(std::chrono::seconds(2))) return;
//     }
//   };
//   auto host = std::make_shared<BotHost>(BotHostServices{.loops = std::move(loops)});
//   host->channel(Channel::Telegram).ensure(bot);     // starts an enabled, configured bot
//   host->channel(Channel::Telegram).stop_task(bot.id);
// clang-format on
//
// `stop_task` cancels the task and returns without waiting for it; the task's thread stays owned
// by its channel, which joins it once it has ended (at a later operation, at the latest when the
// channel goes). A task `start_task` replaces is stopped the same way, so one bot never has two
// loops running. Once a task is stopped, its writes of a status are dropped: a stopped bot shows
// no status until it starts again.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/conn_status.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/task.h"

namespace kelvane::workspace {
class WorkspaceService;
}  // namespace kelvane::workspace

namespace kelvane::bot {

class BridgeRegistry;
struct BotRuntime;
struct LockedBridge;
class BotHost;

// The status texts below are shown in the settings, in the interface language of the moment.
// The status text of a bot whose channel has no run loop in this build ({} is the channel word).
inline constexpr vintrel::i18n::UiText kNoRunLoop{vintrel::i18n::TextKey::BotNoRunLoop};
// The status text of a run loop that ended by an exception ({} is its text).
inline constexpr vintrel::i18n::UiText kRunLoopFailed{vintrel::i18n::TextKey::BotRunLoopFailed};
// The status text of a run loop that found no bridge to hand its messages to.
inline constexpr vintrel::i18n::UiText kNoBridges{vintrel::i18n::TextKey::BotNoBridges};

// The owner of one task: releasing it cancels the task and waits for it to end. A run loop keeps
// its reply worker in one, so that the worker ends with the loop.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(vintrel::Task task) : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&&) noexcept = default;
  ~AbortOnDrop() { task_.stop(); }

  // A worker on a thread of its own whose token is also cancelled with `parent` (the loop's
  // `stop`).
  [[nodiscard]] static AbortOnDrop
  spawn(std::string_view name, const vintrel::CancellationToken& parent,
        std::function<void(const vintrel::CancellationToken&)> body);

  [[nodiscard]] bool running() const { return task_.joinable(); }

 private:
  vintrel::Task task_;
};

class ChannelConnections;

// What a run loop works with; made by `start_task` for one run of one bot.
class RunContext {
 public:
  RunContext(ChannelConnections& owner, BotRecord config, vintrel::CancellationToken stop);

  [[nodiscard]] Channel channel() const;
  [[nodiscard]] const std::string& bot_id() const { return config_.id; }
  // The bot's record as it was when the task started.
  [[nodiscard]] const BotRecord& config() const { return config_; }
  // Cancelled when the bot is stopped; every wait of the loop ends with it.
  [[nodiscard]] const vintrel::CancellationToken& stop() const { return stop_; }
  [[nodiscard]] const vintrel::Clock& clock() const;

  // Records the bot's status (the channels with statuses; nothing for WeChat). Dropped once the
  // task is stopped.
  void set_status(ConnStatus status);
  // A callback owning a copy of the bot id that records `Connected` at every call.
  [[nodiscard]] std::function<void()> mark_connected();
  // Waits `pause` on the clock; false when the bot was stopped first.
  [[nodiscard]] bool pause(vintrel::Duration pause) const;

  // The bot's runtime settings, built from its record when the task started.
  [[nodiscard]] const BotRuntime& runtime() const { return *runtime_; }
  // The bot's bridge, made on first use and shared with its later runs; null when the host has no
  // bridge registry (a process whose set-up made none).
  [[nodiscard]] std::shared_ptr<LockedBridge> bridge();

 private:
  ChannelConnections& owner_;
  BotRecord config_;
  vintrel::CancellationToken stop_;
  std::shared_ptr<const BotRuntime> runtime_;
};

// A channel's connection: runs until `context.stop()` is cancelled or an error ends it for good.
using RunLoop = std::function<void(const BotRecord& config, RunContext& context)>;

// The run loop of each channel; an empty slot has the stand-in loop.
class RunLoops {
 public:
  [[nodiscard]] RunLoop& operator[](Channel channel) {
    return loops_[static_cast<std::size_t>(channel)];
  }
  [[nodiscard]] const RunLoop& operator[](Channel channel) const {
    return loops_[static_cast<std::size_t>(channel)];
  }

 private:
  std::array<RunLoop, kAllChannels.size()> loops_{};
};

class ChannelConnections final : public ConnectionBook {
 public:
  ChannelConnections(BotHost& host, Channel channel);
  ~ChannelConnections() override;
  ChannelConnections(const ChannelConnections&) = delete;
  ChannelConnections& operator=(const ChannelConnections&) = delete;

  [[nodiscard]] Channel channel() const { return channel_; }

  // `tasks` holds a record of the bot whose task has not finished.
  [[nodiscard]] bool is_running(std::string_view id) const override;
  // The bot's recorded status; always none for WeChat.
  [[nodiscard]] std::optional<ConnStatus> status(std::string_view id) const override;
  // Records the status under the id, replacing an earlier one (nothing for WeChat).
  void set_status(std::string_view id, ConnStatus status);

  // Whether the record lets its bot run: enabled and configured; WeChat enabled and bound.
  [[nodiscard]] bool may_run(const BotRecord& bot) const;
  // Starts the bot's task: for WeChat when it is bound (its callers test `enabled`), for the other
  // channels when it is enabled and configured, recording `Connecting` first. A task it replaces
  // is stopped.
  void start_task(const BotRecord& bot);
  // Cancels the bot's task without waiting for it and forgets its status.
  void stop_task(std::string_view id);
  // Starts a bot that may run and is not running; stops a running one that may not run.
  void ensure(const BotRecord& bot);
  // Restarts the bot after its credentials changed: `stop_task`, then `start_task` when it may
  // run (Feishu/Lark's login and WeChat's binding call it).
  void reconcile(const BotRecord& bot);
  // `ensure` for every stored bot of the channel, in file order.
  void start_bots();

 private:
  friend class RunContext;
  struct TaskRecord {
    vintrel::Task task;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Records `status` unless `stop` (the writing task's token) is cancelled.
  void write_status(std::string_view id, ConnStatus status, const vintrel::CancellationToken& stop);
  [[nodiscard]] TaskRecord spawn(const BotRecord& bot);
  // Cancels `record` and keeps it until it has ended; joins the retired tasks that have.
  void retire(std::optional<TaskRecord> record);
  [[nodiscard]] std::vector<TaskRecord> take_finished_locked();

  BotHost& host_;
  Channel channel_;
  mutable std::mutex tasks_mutex_;
  std::map<std::string, TaskRecord, std::less<>> tasks_;
  std::vector<TaskRecord> retired_;  // stopped, not yet joined; under `tasks_mutex_`
  mutable std::mutex statuses_mutex_;
  std::map<std::string, ConnStatus, std::less<>> statuses_;
};

// What the bots' tasks share. Absent values: no bridge registry, no projects to offer, the real
// clock, the stand-in loop for every channel.
struct BotHostServices {
  std::shared_ptr<BridgeRegistry> bridges{};
  std::shared_ptr<workspace::WorkspaceService> workspace{};
  std::shared_ptr<const vintrel::Clock> clock{};
  RunLoops loops{};
  // The WeChat stop notice for a bound bot that is deleted; absent: none is sent.
  std::function<void(const Auth&)> wechat_stop_notice{};
  // Told of every status recorded for a bot, in the order of the writes, under the channel's
  // status lock (so it never calls back into the channel); absent: nobody is told.
  std::function<void(Channel, std::string_view id, const ConnStatus&)> status_recorded{};
};

// Where the commands and the binding find the host, asked at every call.
using HostSource = std::function<std::shared_ptr<BotHost>()>;

// The order in which the channels' bots start with the application.
inline constexpr std::array<Channel, kAllChannels.size()> kStartOrder{
    Channel::WeChat,  Channel::Qq,       Channel::Feishu, Channel::Telegram,
    Channel::Discord, Channel::DingTalk, Channel::WeCom,
};

class BotHost {
 public:
  explicit BotHost(BotHostServices services);
  // Stops every task and waits for them.
  ~BotHost();
  BotHost(const BotHost&) = delete;
  BotHost& operator=(const BotHost&) = delete;

  [[nodiscard]] ChannelConnections& channel(Channel channel);
  // Null when the host has no bridge registry.
  [[nodiscard]] BridgeRegistry* bridges() const { return services_.bridges.get(); }
  [[nodiscard]] const vintrel::Clock& clock() const { return *clock_; }
  [[nodiscard]] const BotHostServices& services() const { return services_; }
  // `runtime_from` of the record with the host's workspaces.
  [[nodiscard]] BotRuntime runtime_of(const BotRecord& bot, Channel channel) const;

  // `start_<channel>_bots` of every channel in `kStartOrder`; nothing is awaited.
  void start_all();

 private:
  BotHostServices services_;
  std::shared_ptr<const vintrel::Clock> clock_;
  std::array<std::unique_ptr<ChannelConnections>, kAllChannels.size()> channels_;
};

// The process's host: the one `install_bot_host` gave, else one made on first use with no
// services (no bridges, stand-in loops).
[[nodiscard]] std::shared_ptr<BotHost> bot_host();
// Makes `host` the process's host unless one is in use already (then false and `host` is
// unused). The set-up calls it before the bots start.
bool install_bot_host(std::shared_ptr<BotHost> host);

}  // namespace kelvane::bot
